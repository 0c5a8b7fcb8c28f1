// SPDX-License-Identifier: GPL-3.0-or-later
// The device's side of file transfers, driven by the link's own block
// operations playing the PC on the simulated machine: the memory report,
// reorganising, the decision on each header, storing what arrives, sending
// its own files, and every fault a script can inject.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/comm_device.h"
#include "link/link.h"
#include "platform/machine.h"
#include "platform/sim/sim_machine.h"

namespace {

using vdev::CommScript;
using vdev::CommStepKind;
using vdev::DeviceFile;
using vdev::Transfer;

// Plays the PC against the virtual device over a simulated serial line and checks both the bytes
// exchanged and what the device stores. The fixture's connect() builds the machine, starts the
// device with a script and brings up the link; it has to come before the other helpers. Tests then
// send and receive blocks through the link's global buffers and compare the answers as short hex
// strings. The receive buffer is shared, so its contents must be read before the next receive.
// Times are those of the simulated machine.
std::string hex2(const uint8_t* b) {
    char s[8];
    std::snprintf(s, sizeof s, "%02X %02X", b[0], b[1]);
    return s;
}

// The top byte is widened to unsigned before the shift, because shifting a value of 0x80 or more
// by 24 would run into the sign bit of an int.
uint32_t le32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

CommScript script(const std::string& text) {
    CommScript s;
    std::string error;
    EXPECT_TRUE(vdev::parse_comm_script(text, s, error)) << error;
    return s;
}

// A PC with the link of tivoxcom on COM1, and the virtual device at the far end.
class Pc : public ::testing::Test {
   protected:
    // Takes things down in the reverse of their building: the task runs inside the device, and the
    // device holds an end of the machine's line. The machine is withdrawn from the platform while
    // it still exists, since mp is destroyed after this body.
    ~Pc() override {
        task.reset();
        dev.reset();
        plat::use_machine(nullptr);
    }

    // Starts the device with `s` and sets the link up in the handshake `sw`.
    void connect(CommScript s, bool sw = false) {
        // A test may connect several times. The old task and device have to go before the
        // assignment to mp destroys the machine they work on.
        task.reset();
        dev.reset();
        mp = std::make_unique<plat::SimMachine>(1);
        plat::use_machine(mp.get());
        tivox::switch_comx = 1;
        tivox::switch_swhs = sw;
        tivox::baudrate = 11;
        dev = std::make_unique<vdev::CommDevice>(mp->device_end(0), std::move(s));
        // A hook, when set, sees the device after it is built and before its task runs its first
        // step.
        if (setup) setup(*dev);
        task.emplace(dev->run());
        task->start();
        reconnect();
    }
    void reconnect() {
        int16_t c = 0;
        // Tries up to 20 times, since a single attempt may come before the other side is ready; 1
        // means connected. The assertion below ends this helper, not the test that called it.
        for (int i = 0; i < 20 && c != 1; ++i) c = tivox::sci_sync();
        ASSERT_EQ(c, 1) << "no connection";
    }

    // What the PC received, as "00 01" (the first two bytes), or "fail"/"crc".
    std::string recv(uint32_t ms) {
        // The block's other bytes stay in tivox::in, where the tests read lengths and memory
        // figures after checking this result. A failed receive is reported before a bad checksum.
        uint8_t r = tivox::block_empf(tivox::in, ms);
        if (r & tivox::BLK_FAIL) return "fail";
        if (r & tivox::BLK_CRC) return "crc";
        return hex2(tivox::in);
    }
    bool send_short(uint8_t code) {
        // A short block is a code and its complement, such as F1 0E or FA 05. Clearing the buffer
        // first keeps bytes of an earlier long block from going along.
        std::memset(tivox::out, 0, sizeof tivox::out);
        tivox::out[0] = code;
        tivox::out[1] = static_cast<uint8_t>(~code);
        return tivox::block_send(tivox::out, 500) == 0;
    }
    bool send_long(const std::vector<uint8_t>& bytes) {
        // Shorter input is padded with zeros, which is why a query can be given as two bytes. The
        // copy has no bound of its own, so bytes must not be longer than tivox::out.
        std::memset(tivox::out, 0, sizeof tivox::out);
        std::copy(bytes.begin(), bytes.end(), tivox::out);
        return tivox::block_send(tivox::out, 500) == 0;
    }
    uint64_t now_ms() const { return mp->now_ns() / 1000000; }

    // The PC's side of a key command: takes the key event and acknowledges it.
    void take_key() {
        // Each cmd+13 in a script leads to one such event, and the tests hold their exchanges
        // between this and close_command().
        ASSERT_EQ(recv(2000), "00 0B");
        ASSERT_TRUE(send_short(0xF1));
    }
    // Ends the key command: the closing block and the device's acknowledgement.
    void close_command() {
        ASSERT_TRUE(send_short(0xFA));
        EXPECT_EQ(recv(500), "F1 0E");
    }

    // The PC sends one file as tivoxcom does, and lists each answer it got
    // until the first that fails or is not the expected one.
    std::vector<std::string> pc_sends(uint32_t length, const std::vector<uint8_t>& hyp,
                                      const std::vector<uint8_t>& stream, bool flash,
                                      const std::string& name = "BRIEF   .TXT") {
        std::vector<std::string> seen;
        // A long block is 66 bytes: two for its kind and 64 of content. In the header, the length
        // is at 2 to 5 and the record count at 6 and 7, both low byte first; the file's
        // information is at 8 to 19 and its name from 20.
        std::vector<uint8_t> h(66);
        h[1] = 0x01;
        for (int i = 0; i < 4; ++i) h[2 + i] = static_cast<uint8_t>(length >> (8 * i));
        uint16_t records = static_cast<uint16_t>(hyp.size() / 8);
        h[6] = static_cast<uint8_t>(records);
        h[7] = static_cast<uint8_t>(records >> 8);
        // Byte 8 gets 0x38 and byte 18 gets 0x42, distinct values that show whether the
        // information arrives in place.
        for (int i = 8; i < 19; ++i) h[i] = static_cast<uint8_t>(0x30 + i);
        h[19] = flash;
        std::copy(name.begin(), name.end(), h.begin() + 20);
        if (!send_long(h)) return {"header not sent"};
        seen.push_back(recv(500));
        if (seen.back() != "F1 0E") return seen;
        // The wait for the decision depends on the memory: 3 s for the Fixspeicher, 10 s for the
        // working memory. The late faults below are chosen around these limits.
        seen.push_back(recv(flash ? 3000 : 10000));
        if (seen.back() != "F2 0D") return seen;
        // Records go out before the data, 64 bytes to a block with zeros behind the rest: 72 bytes
        // make two blocks, the second holding 8. Without records no such block is sent.
        for (std::size_t at = 0; at < hyp.size(); at += 64) {
            std::vector<uint8_t> b(66);
            b[1] = 0x02;
            for (std::size_t i = 0; i < 64 && at + i < hyp.size(); ++i) b[2 + i] = hyp[at + i];
            if (!send_long(b)) return seen;
            seen.push_back(recv(500));
            if (seen.back() != "F1 0E") return seen;
        }
        std::size_t at = 0;
        // A length of 0 skips this loop, so an empty file is finished with the decision and its
        // records.
        while (at < length) {
            std::vector<uint8_t> b(66);
            for (std::size_t i = 0; i < 64 && at < length; ++i, ++at)
                b[2 + i] = at < stream.size() ? stream[at] : 0;
            // Decided after the block is filled, when at already counts its bytes. For 130 bytes
            // the kinds are 03, 03 and 04 with 2 bytes in the last; for 128 they are 03 and then a
            // full 04.
            b[1] = at < length ? 0x03 : 0x04;
            if (!send_long(b)) return seen;
            seen.push_back(recv(500));
            if (seen.back() != "F1 0E") return seen;
        }
        return seen;
    }

    // The PC receives one file as tivoxcom does (go-ahead, or refusal with
    // `refuse`), and lists each block it got; `blocks` collects their bytes.
    std::vector<std::string> pc_receives(bool refuse = false, uint32_t first_ms = 2000) {
        std::vector<std::string> seen;
        blocks.clear();
        seen.push_back(recv(first_ms));
        if (seen.back() != "00 01") return seen;
        // Copied whole, since the next receive overwrites the shared buffer.
        blocks.emplace_back(tivox::in, tivox::in + 66);
        send_short(0xF1);
        // The header gets two answers: first that it arrived, then whether the file is wanted.
        // After F3 no block is waited for.
        send_short(refuse ? 0xF3 : 0xF2);
        if (refuse) return seen;
        for (;;) {
            seen.push_back(recv(1000));
            if (seen.back() == "fail" || seen.back() == "crc") return seen;
            blocks.emplace_back(tivox::in, tivox::in + 66);
            send_short(0xF1);
            // Kind 04 is the last block of a file. An unknown kind also ends the loop, after its
            // acknowledgement, so an injected wrong block is listed and nothing is awaited behind
            // it.
            if (tivox::in[1] == 0x04 || (tivox::in[1] != 0x02 && tivox::in[1] != 0x03)) return seen;
        }
    }

    // Declared first so that it is destroyed last, after the device and the task that depend on
    // it.
    std::unique_ptr<plat::SimMachine> mp;
    std::unique_ptr<vdev::CommDevice> dev;
    std::optional<vdev::Task<void>> task;
    std::function<void(vdev::CommDevice&)> setup;
    std::vector<std::vector<uint8_t>> blocks;
};

TEST_F(Pc, MemoryReportAndReorganisingInBothHandshakes) {
    for (bool sw : {false, true}) {
        SCOPED_TRACE(sw ? "software handshake" : "hardware handshake");
        connect(script("memory 100000 30000 7000\nreorganise-time 3000\ncmd+13\n"), sw);
        take_key();
        // The query 00 0C is answered twice: with an acknowledgement, then with the report 00 0D.
        // The report carries three 32-bit numbers from byte 2 on, in the order of the script's
        // memory line.
        ASSERT_TRUE(send_long({0x00, 0x0C}));
        EXPECT_EQ(recv(500), "F1 0E");
        ASSERT_EQ(recv(1000), "00 0D");
        EXPECT_EQ(le32(&tivox::in[2]), 100000u);
        EXPECT_EQ(le32(&tivox::in[6]), 30000u);
        EXPECT_EQ(le32(&tivox::in[10]), 7000u);

        ASSERT_TRUE(send_short(0xF7));
        EXPECT_EQ(recv(500), "F1 0E");
        uint64_t t0 = now_ms();
        // The same two bytes as the acknowledgement just before, but sent when the work is over.
        // The time between them must match the script's 3000 ms, with less than 100 ms on top.
        EXPECT_EQ(recv(240000), "F1 0E");  // the reorganising is done
        EXPECT_GE(now_ms() - t0, 3000u);
        EXPECT_LT(now_ms() - t0, 3100u);

        // What reorganising gained is now free at once.
        ASSERT_TRUE(send_long({0x00, 0x0C}));
        EXPECT_EQ(recv(500), "F1 0E");
        ASSERT_EQ(recv(1000), "00 0D");
        // The 7000 bytes that could be gained have moved over: 30000 + 7000 = 37000, and nothing
        // is left to gain.
        EXPECT_EQ(le32(&tivox::in[6]), 37000u);
        EXPECT_EQ(le32(&tivox::in[10]), 0u);
        close_command();
        EXPECT_EQ(dev->memory_queries, 2u);
        EXPECT_EQ(dev->reorganisations, 1u);
        task.reset();
        dev.reset();
    }
}

TEST_F(Pc, TheDeviceDecidesOnEachHeaderByItsMemory) {
    // Working memory: length + 16 + 12 per record; Fixspeicher: length + 16.
    struct Case {
        // The limits are met exactly and then missed by one: 960 + 16 + 2 * 12 = 1000 fits, 961
        // does not. The length 0xFFFFFFF8 plus 16 would be 8 in 32 bits and seem to fit, so the
        // sum must be made in a wider type.
        const char* what;
        uint32_t length;
        unsigned records;
        bool flash;
        const char* decision;
    } cases[] = {
        {"fits the working memory exactly", 1000 - 16 - 24, 2, false, "F2 0D"},
        {"one byte too many for the working memory", 1000 - 16 - 24 + 1, 2, false, "F3 0C"},
        {"fits the Fixspeicher exactly", 500 - 16, 0, true, "F2 0D"},
        {"records cost nothing in the Fixspeicher", 500 - 16, 5, true, "F2 0D"},
        {"one byte too many for the Fixspeicher", 500 - 16 + 1, 0, true, "F3 0C"},
        {"a length near 4 GiB does not wrap", 0xFFFFFFF8u, 0, false, "F3 0C"},
        {"refused on request", 10, 0, false, "F3 0C"},
    };
    std::string text = "memory 1000 500 0\n";
    for (const Case& c : cases) {
        // The refusal has to stand before the key command during which its header arrives.
        if (std::strcmp(c.what, "refused on request") == 0) text += "refuse\n";
        text += "cmd+13\n";
    }
    connect(script(text));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        take_key();
        // A file that will be refused needs no contents. This avoids allocating almost 4 GiB for
        // the huge length, while the header still announces it.
        uint32_t send_len = std::string(c.decision) == "F2 0D" ? c.length : 0;
        std::vector<uint8_t> hyp(8 * c.records, 0x11);
        auto seen = pc_sends(c.length, hyp, std::vector<uint8_t>(send_len, 'x'), c.flash);
        ASSERT_GE(seen.size(), 2u);
        EXPECT_EQ(seen[0], "F1 0E");
        EXPECT_EQ(seen[1], c.decision);
        close_command();
        // Memory taken by a kept file comes back only with a new script.
        dev->store.memory = {1000, 500, 0};
    }
    unsigned kept = 0, refused = 0;
    for (const Transfer& t : dev->transfers) {
        kept += t.result == Transfer::Result::done;
        refused += t.result == Transfer::Result::refused;
    }
    // Three of the cases expect F2 0D and four F3 0C; the device's own record must agree with its
    // answers.
    EXPECT_EQ(kept, 3u);
    EXPECT_EQ(refused, 4u);
}

TEST_F(Pc, AKeptFileTakesItsCostFromItsMemory) {
    connect(script("memory 1000 500 0\ncmd+13\n"));
    take_key();
    auto seen = pc_sends(100, std::vector<uint8_t>(16, 1), std::vector<uint8_t>(100, 'a'), false);
    EXPECT_EQ(seen.size(), 5u);  // header, decision, one hypertext and two data blocks
    // A second file within the same key command, this time for the other memory, so each cost must
    // show up in its own figure.
    auto again = pc_sends(84, {}, std::vector<uint8_t>(84, 'b'), true);
    EXPECT_EQ(again.size(), 4u);
    ASSERT_TRUE(send_long({0x00, 0x0C}));
    EXPECT_EQ(recv(500), "F1 0E");
    ASSERT_EQ(recv(1000), "00 0D");
    // The working memory pays 100 + 16 + 2 * 12 = 140 and keeps 860; the Fixspeicher pays 84 + 16
    // = 100 and keeps 400.
    EXPECT_EQ(le32(&tivox::in[2]), 1000u - (100 + 16 + 24));
    EXPECT_EQ(le32(&tivox::in[6]), 500u - (84 + 16));
    close_command();
}

TEST_F(Pc, WhatArrivesIsKeptAsItCameEscapesIncluded) {
    // Hypertext records over two blocks; data with a zero (00 01), position
    // marks (00 05 at the start, 00 07 beside line ends, 00 09 at the end),
    // line ends and an empty line, over three blocks of which the last is
    // short and padded.
    std::vector<uint8_t> hyp(72);
    for (std::size_t i = 0; i < hyp.size(); ++i) hyp[i] = static_cast<uint8_t>(i + 1);
    // The literal is broken after \xE1 because the e that follows is a hex digit and would join
    // the escape. The length 11 is given because the text contains a zero byte, at which the
    // string would otherwise end.
    std::vector<uint8_t> stream = vdev::make_stream(std::string("Gr\x81\xE1"
                                                                "e\r\x0B"
                                                                "A\0B\r",
                                                                11) +
                                                        std::string(109, 'z'),
                                                    {{0, 0x05}, {7, 0x07}, {120, 0x09}});
    // 120 characters, one byte more for the escaped zero and two for each of three marks make 127.
    // They travel as 64 and 63 bytes, so one byte of padding must be cut off again.
    ASSERT_EQ(stream.size(), 127u);
    struct Case {
        const char* what;
        std::vector<uint8_t> hyp, stream;
        // Two answers for the header and its decision, then one for each block of records and of
        // data.
        std::size_t answers;
    } cases[] = {
        {"records and escapes", hyp, stream, 2 + 2 + 2},
        {"length 0: no data block", {}, {}, 2},
        {"records only", std::vector<uint8_t>(8, 7), {}, 3},
        {"a multiple of 64 ends with a full 04 block", {}, std::vector<uint8_t>(128, 'q'), 4},
    };
    std::string text;
    for (std::size_t i = 0; i < std::size(cases); ++i) text += "cmd+13\n";
    connect(script(text));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        take_key();
        std::size_t before = dev->store.files.size();
        auto seen = pc_sends(static_cast<uint32_t>(c.stream.size()), c.hyp, c.stream, true);
        EXPECT_EQ(seen.size(), c.answers);
        for (const std::string& s : seen) EXPECT_TRUE(s == "F1 0E" || s == "F2 0D") << s;
        close_command();
        ASSERT_EQ(dev->store.files.size(), before + 1);
        const DeviceFile& f = dev->store.files.back();
        // The header's name is padded with blanks to eight places before the dot; they are gone in
        // the stored name.
        EXPECT_EQ(f.name, "BRIEF.TXT");
        EXPECT_TRUE(f.flash);
        EXPECT_EQ(f.hypertext, c.hyp);
        // Equality includes the size, so padding from the last block must not be kept, and escapes
        // must not be resolved.
        EXPECT_EQ(f.data, c.stream);
        for (int i = 0; i < 11; ++i) EXPECT_EQ(f.info[i], 0x38 + i);
        EXPECT_EQ(f.info[11], 1);  // byte 19: the Fixspeicher
    }
}

TEST_F(Pc, AFileThatBreaksOffIsDroppedAndANamelessOneGetsANumber) {
    connect(script("cmd+13\ncmd+13\n"));
    take_key();
    // The PC announces 200 bytes and closes the command after one block.
    std::vector<uint8_t> h(66);
    h[1] = 0x01;
    // 200 fits the lowest length byte, and the other three stay 0.
    h[2] = 200;
    std::string name = "TEIL    .TXT";
    std::copy(name.begin(), name.end(), h.begin() + 20);
    ASSERT_TRUE(send_long(h));
    EXPECT_EQ(recv(500), "F1 0E");
    EXPECT_EQ(recv(10000), "F2 0D");
    std::vector<uint8_t> b(66, 'x');
    b[0] = 0x00;
    b[1] = 0x03;
    ASSERT_TRUE(send_long(b));
    EXPECT_EQ(recv(500), "F1 0E");
    // Only 64 of the 200 bytes have come when the command closes, so the file counts as failed and
    // is not stored.
    close_command();
    EXPECT_TRUE(dev->store.files.empty());
    ASSERT_EQ(dev->transfers.size(), 1u);
    EXPECT_EQ(dev->transfers[0].result, Transfer::Result::failed);

    // A file with no name in its header (as the PC sends a file it received).
    take_key();
    // Twelve zero bytes in place of a name. The three answers are the header's, the decision and
    // that of one data block.
    auto seen = pc_sends(3, {}, {'a', 'b', 'c'}, false, std::string(12, '\0'));
    EXPECT_EQ(seen.size(), 3u);
    close_command();
    ASSERT_EQ(dev->store.files.size(), 1u);
    EXPECT_EQ(dev->store.files[0].name, "DATEI001");
}

DeviceFile letter() {
    DeviceFile f;
    f.name = "BRIEF.TXT";
    f.info = {1, 2, 3, 4, 0xE1, 0x07, 0x0C, 0x16, 0x20, 0x02, 0x00, 0x00};
    // 24 bytes are 3 records, which fill part of a single block and so show its padding.
    f.hypertext.assign(24, 0);
    for (std::size_t i = 0; i < 24; ++i) f.hypertext[i] = static_cast<uint8_t>(0xA0 + i);
    // 72 characters and three marks of two bytes each make 78 bytes: one full data block and a
    // last one with 14. Several tests below rely on these sizes.
    f.data = vdev::make_stream(
        "Liebe Gr\x81\xE1"
        "e\r\x0B"
        "aus K\x94ln\r" +
            std::string(50, '.'),
        {{0, 0x02}, {12, 0x03}, {69, 0x04}});
    return f;
}

TEST_F(Pc, TheDeviceSendsAFileWithRecordsAndPositionMarks) {
    for (bool sw : {false, true}) {
        SCOPED_TRACE(sw ? "software handshake" : "hardware handshake");
        CommScript s;
        // The step carries the file itself, so no file on disk is needed.
        s.steps.push_back(vdev::make_send_step(letter()));
        s.steps.push_back(script("cmd+13").steps[0]);
        connect(s, sw);
        DeviceFile f = letter();
        ASSERT_EQ(f.data.size(), 78u);
        auto seen = pc_receives();
        EXPECT_EQ(seen, (std::vector<std::string>{"00 01", "00 02", "00 03", "00 04"}));
        ASSERT_EQ(blocks.size(), 4u);
        const auto& h = blocks[0];
        EXPECT_EQ(le32(&h[2]), 78u);
        EXPECT_EQ(h[6] | (h[7] << 8), 3);
        EXPECT_TRUE(std::equal(f.info.begin(), f.info.end(), h.begin() + 8));
        EXPECT_EQ(std::string(h.begin() + 20, h.begin() + 32), "BRIEF   .TXT");
        EXPECT_TRUE(std::equal(f.hypertext.begin(), f.hypertext.end(), blocks[1].begin() + 2));
        // The 24 record bytes fill positions 2 to 25 of the block; from 26 on it must be zero.
        EXPECT_TRUE(
            std::all_of(blocks[1].begin() + 26, blocks[1].end(), [](uint8_t x) { return x == 0; }));
        std::vector<uint8_t> data(blocks[2].begin() + 2, blocks[2].end());
        // Takes just 14 bytes, 78 less the 64 of the first block, because the rest of the last
        // block is padding.
        data.insert(data.end(), blocks[3].begin() + 2, blocks[3].begin() + 2 + 14);
        EXPECT_EQ(data, f.data);
        // The device goes on with its script: the next key event.
        take_key();
        close_command();
        ASSERT_EQ(dev->transfers.size(), 1u);
        EXPECT_EQ(dev->transfers[0].result, Transfer::Result::done);
        EXPECT_EQ(dev->transfers[0].bytes, 78u);
        task.reset();
        dev.reset();
    }
}

TEST_F(Pc, ARefusalEndsTheFileAndAnEmptyFileSendsOneEmptyLastBlock) {
    DeviceFile empty;
    empty.name = "LEER";
    CommScript s;
    s.steps.push_back(vdev::make_send_step(letter()));
    s.steps.push_back(vdev::make_send_step(empty));
    connect(s);
    EXPECT_EQ(pc_receives(true), (std::vector<std::string>{"00 01"}));
    auto seen = pc_receives();
    // The device closes an empty file with one block of kind 04 that holds nothing, whereas
    // pc_sends() sends no data block for a length of 0.
    EXPECT_EQ(seen, (std::vector<std::string>{"00 01", "00 04"}));
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(le32(&blocks[0][2]), 0u);
    EXPECT_EQ(std::string(blocks[0].begin() + 20, blocks[0].begin() + 32), "LEER    .   ");
    EXPECT_TRUE(
        std::all_of(blocks[1].begin() + 2, blocks[1].end(), [](uint8_t x) { return x == 0; }));
    // The last acknowledgement has been sent but the device may not have handled it yet. A little
    // simulated time lets it record the result before it is checked.
    mp->run_for_ms(10);
    ASSERT_EQ(dev->transfers.size(), 2u);
    EXPECT_EQ(dev->transfers[0].result, Transfer::Result::refused);
    EXPECT_EQ(dev->transfers[1].result, Transfer::Result::done);
}

TEST_F(Pc, AFileThatTheLinkBrokeOffGoesOutAgainWhole) {
    CommScript s = script("fault data:1 damaged\n");
    s.steps.push_back(vdev::make_send_step(letter()));
    connect(s);
    // The damaged block is not acknowledged, since pc_receives() returns at once on a bad
    // checksum. That missing answer is what makes the device give the attempt up.
    EXPECT_EQ(pc_receives(), (std::vector<std::string>{"00 01", "00 02", "crc"}));
    // The PC drops the link; the device waits for its acknowledgement in vain
    // and sends the file again once the link is up again.
    mp->run_for_ms(3000);
    reconnect();
    // The file starts again from its header, not from the block that failed, and the fault is used
    // up: the same block now arrives intact.
    EXPECT_EQ(pc_receives(), (std::vector<std::string>{"00 01", "00 02", "00 03", "00 04"}));
    mp->run_for_ms(10);
    ASSERT_EQ(dev->transfers.size(), 2u);
    EXPECT_EQ(dev->transfers[0].result, Transfer::Result::failed);
    EXPECT_EQ(dev->transfers[1].result, Transfer::Result::done);
}

TEST_F(Pc, SendBackSendsAKeptFileAsItCame) {
    connect(script("cmd+13\nsend-back BRIEF.TXT\nsend-back NIX.TXT\ncmd+13\n"));
    take_key();
    DeviceFile f = letter();
    auto seen = pc_sends(static_cast<uint32_t>(f.data.size()), f.hypertext, f.data, false);
    // Header, decision, one block of records and two of data.
    EXPECT_EQ(seen.size(), 5u);
    close_command();
    EXPECT_EQ(pc_receives(), (std::vector<std::string>{"00 01", "00 02", "00 03", "00 04"}));
    std::vector<uint8_t> data(blocks[2].begin() + 2, blocks[2].end());
    data.insert(data.end(), blocks[3].begin() + 2, blocks[3].begin() + 2 + 14);
    // Escapes and marks must survive both directions unchanged, so the bytes sent back equal those
    // first sent.
    EXPECT_EQ(data, f.data);
    // A name the device does not keep is skipped: the next step follows.
    take_key();
    close_command();
}

// Faults at each step, as the PC sees them.
TEST_F(Pc, FaultsAtEachStepOfAFileFromTheDevice) {
    struct Case {
        // The delays lie on either side of what pc_receives() waits: 2000 ms for the header, so
        // 2500 fails, and 1000 ms for later blocks, so 1500 fails and 900 passes. The number after
        // data counts from 1.
        const char* fault;
        std::vector<std::string> seen;
    } cases[] = {
        {"fault header silent", {"fail"}},
        {"fault header damaged", {"crc"}},
        {"fault damaged", {"crc"}},  // the next block the device sends: the header
        {"fault header late 2500", {"fail"}},
        {"fault header wrong 00 05", {"00 05"}},
        {"fault hypertext silent", {"00 01", "fail"}},
        {"fault hypertext damaged", {"00 01", "crc"}},
        {"fault data:2 silent 100", {"00 01", "00 02", "00 03", "fail"}},
        {"fault data:2 damaged", {"00 01", "00 02", "00 03", "crc"}},
        {"fault data:2 late 1500", {"00 01", "00 02", "00 03", "fail"}},
        {"fault data:2 late 900", {"00 01", "00 02", "00 03", "00 04"}},
        {"fault data:2 wrong 00 07", {"00 01", "00 02", "00 03", "00 07"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        CommScript s = script(c.fault);
        // The file's step comes after the fault, so the fault is in force when the header goes
        // out.
        s.steps.push_back(vdev::make_send_step(letter()));
        connect(s);
        EXPECT_EQ(pc_receives(), c.seen);
        task.reset();
        dev.reset();
    }
}

TEST_F(Pc, FaultsAtEachStepOfAFileFromThePc) {
    struct Case {
        // A damaged short answer shows as F1 0F, a wrong complement, and not as a bad checksum.
        // The decision that is 3500 ms late fails for the Fixspeicher with its 3 s and passes for
        // the working memory with its 10 s. An acknowledgement is awaited for 500 ms, so 600 is
        // too late.
        const char* fault;
        bool flash;
        std::vector<std::string> seen;
    } cases[] = {
        {"fault header-ack silent", false, {"fail"}},
        {"fault header-ack wrong F3 0C", false, {"F3 0C"}},
        {"fault header-ack damaged", false, {"F1 0F"}},
        {"fault decision late 3500", true, {"F1 0E", "fail"}},
        {"fault decision late 3500", false, {"F1 0E", "F2 0D", "F1 0E", "F1 0E", "F1 0E", "F1 0E"}},
        {"fault decision late 10500", false, {"F1 0E", "fail"}},
        {"fault decision wrong F6 09", false, {"F1 0E", "F6 09"}},
        {"fault decision silent", false, {"F1 0E", "fail"}},
        {"fault hypertext-ack wrong F3 0C", false, {"F1 0E", "F2 0D", "F3 0C"}},
        {"fault data-ack:2 damaged", false, {"F1 0E", "F2 0D", "F1 0E", "F1 0E", "F1 0F"}},
        {"fault data-ack:2 silent", false, {"F1 0E", "F2 0D", "F1 0E", "F1 0E", "fail"}},
        {"fault data-ack late 600", false, {"F1 0E", "F2 0D", "F1 0E", "fail"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault + std::string(c.flash ? " (Fixspeicher)" : ""));
        connect(script(std::string(c.fault) + "\ncmd+13\n"));
        take_key();
        EXPECT_EQ(
            pc_sends(130, std::vector<uint8_t>(8, 1), std::vector<uint8_t>(130, 'x'), c.flash),
            c.seen);
        task.reset();
        dev.reset();
    }
}

TEST_F(Pc, FaultsInTheMemoryQueryAndTheReorganising) {
    struct Case {
        // The empty fault leaves a blank line in the script and shows the undisturbed exchange for
        // comparison. A report 1200 ms late misses the wait of 1000 ms.
        const char* fault;
        std::vector<std::string> seen;
    } cases[] = {
        {"", {"F1 0E", "00 0D", "F1 0E", "F1 0E"}},
        {"fault query-ack silent", {"fail"}},
        {"fault query-ack wrong F3 0C", {"F3 0C"}},
        {"fault report damaged", {"F1 0E", "crc"}},
        {"fault report late 1200", {"F1 0E", "fail"}},
        {"fault report wrong 00 0E", {"F1 0E", "00 0E"}},
        {"fault reorganise-ack silent", {"F1 0E", "00 0D", "fail"}},
        {"fault reorganise late 240000", {"F1 0E", "00 0D", "F1 0E", "fail"}},
        {"fault reorganise wrong 00 0D", {"F1 0E", "00 0D", "F1 0E", "00 0D"}},
        {"fault reorganise damaged", {"F1 0E", "00 0D", "F1 0E", "F1 0F"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        connect(script(std::string(c.fault) + "\ncmd+13\n"));
        take_key();
        std::vector<std::string> seen;
        auto step = [&](uint32_t ms, const char* want) {
            seen.push_back(recv(ms));
            return seen.back() == want;
        };
        // The chain stops at the first answer that is not the expected one, which has by then been
        // added to seen. The list therefore ends with the effect of the fault.
        bool ok = send_long({0x00, 0x0C}) && step(500, "F1 0E") && step(1000, "00 0D") &&
                  send_short(0xF7) && step(500, "F1 0E");
        if (ok) step(240000, "F1 0E");
        EXPECT_EQ(seen, c.seen);
        task.reset();
        dev.reset();
    }
}

// Garbage from the PC at any step of a transfer: the device answers what it
// can, keeps nothing it should not, and the conversation goes on.
TEST_F(Pc, GarbageFromThePcNeverStopsTheDevice) {
    connect(script("memory 5000 5000 100\nreorganise-time 10\ndecision-time 0\ncmd+13\n"));
    take_key();
    // A fixed start value gives the same garbage on each run, so a failure can be repeated.
    uint32_t seed = 12345;
    auto rnd = [&seed] {
        seed = seed * 1103515245u + 12345u;
        // Takes bits 16 to 23, because the lowest bits of such a generator repeat after short
        // cycles.
        return static_cast<uint8_t>(seed >> 16);
    };
    const uint8_t shorts[] = {0xF1, 0xF2, 0xF3, 0xF5, 0xF6, 0xF7, 0x10, 0x7F, 0xFF};
    for (int i = 0; i < 250; ++i) {
        std::vector<uint8_t> b(66);
        // About one block in four is a short one, with a correct complement about half the time;
        // the others are long ones with a random kind and content.
        uint8_t kind = rnd() % 4;
        if (kind == 0) {
            b[0] = shorts[rnd() % std::size(shorts)];
            b[1] = rnd() % 2 ? static_cast<uint8_t>(~b[0]) : rnd();
        } else {
            b[1] = static_cast<uint8_t>(rnd() % 16);  // header, records, data, speech, ...
            for (int k = 2; k < 66; ++k) b[k] = rnd();
            // Random lengths would nearly always be refused. These stay below 2048 bytes with at
            // most 3 records, so the cost is at most 2047 + 16 + 36 = 2099 and some files get past
            // the decision while memory lasts.
            if (b[1] == 0x01 && rnd() % 2) {  // a header that fits now and then
                b[2] = rnd();
                b[3] = rnd() % 8;
                b[4] = b[5] = 0;
                b[6] = rnd() % 4;
                b[7] = 0;
            }
        }
        if (b[0] == 0x00 && rnd() % 8 == 0) b[0] = rnd() % 16;  // another long frame
        if (!send_long(b)) {
            // The device may still be busy with answers: take them, go on.
            while (recv(300) != "fail") {
            }
            continue;
        }
        // Takes answers until 300 ms pass without one, so that the next block does not meet a
        // device that is still sending.
        while (recv(300) != "fail") {
        }
    }
    // The connection is still up and the device answers as before.
    ASSERT_TRUE(send_long({0x00, 0x0C}));
    EXPECT_EQ(recv(500), "F1 0E");
    EXPECT_EQ(recv(1000), "00 0D");
    close_command();
    // What the device kept came out of its memory, and nothing wrapped.
    uint64_t cost = 0;
    for (const DeviceFile& f : dev->store.files) {
        // Whole records of 8 bytes: a torn one must not be stored.
        EXPECT_EQ(f.hypertext.size() % 8, 0u);
        cost += vdev::FileStore::cost(static_cast<uint32_t>(f.data.size()), f.records(), f.flash);
    }
    EXPECT_LE(dev->store.memory.ram, 5000u);
    // The Fixspeicher begins with 5000 and can gain 100 by reorganising. A subtraction below zero
    // would wrap to a huge unsigned number and break these limits.
    EXPECT_LE(dev->store.memory.free, 5100u);
    EXPECT_LE(cost, 5000u + 5100u);
    // Makes sure the garbage contained headers that led to transfers; otherwise the checks above
    // would prove little.
    EXPECT_GT(dev->transfers.size(), 0u);
}

}  // namespace
