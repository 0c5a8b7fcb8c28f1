// SPDX-License-Identifier: GPL-3.0-or-later
// Receiving files where the virtual device is not enough: tivoxcom
// in-process on the simulated machine, the small scripted device of
// file_device.h, a temporary folder as drive C:. These cases look at the PC
// between the device's blocks (its cursor, its files on disk, an ESC typed
// before a given block), check every answer of the PC block by block, or
// need a device that goes on with its next file after a broken one (the
// virtual device sends a broken file again). Every other reception case is
// in tests/comm/receive_scenario_test.cpp, on the virtual device.
#include "comm/transfer/receive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "comm/browser/file_list.h"
#include "comm/remote/remote.h"
#include "platform/dos/dos.h"
#include "platform/sim/sim_machine.h"
#include "tests/support/com_fixture.h"
#include "tests/support/held_open.h"
#include "tests/support/sim_fixture.h"
#include "tests/transfer/file_device.h"

namespace fs = std::filesystem;
using xfer::Bytes;
using xfer::DevFile;
using V = std::vector<std::string>;

namespace {

constexpr uint64_t LAST_ESC_NS = 600ull * 1000000000ull;

Bytes bytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

std::string str(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

// Lowest byte first, as the information file stores its numbers: 200 becomes C8 00 00 00.
std::string le32(uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
    return s;
}

class Receive : public testsupport::ComTest {
   protected:
    ~Receive() override {
        run.reset();
        link.reset();
    }

    // Runs tivoxcom in `start` (below the drive root) while the device sends
    // `files`; ESC ends it when they are sent. Returns the exit status.
    int play(std::vector<DevFile> send, std::vector<std::string> args = {"-1"},
             const std::string& start = "") {
        files = std::move(send);
        run.reset();
        link.reset();
        new_machine();
        link = std::make_unique<vdev::DeviceLink>(m->device_end(0), true);
        run.emplace(*m, root, start);
        if (setup) setup(*link);
        run->start(xfer::send_files(
            *link, files, seen, [this] { m->press_key(27); },
            [this](std::size_t i) {
                if (i == 0 && after_first) after_first();
            }));
        m->press_key(27, LAST_ESC_NS);
        int status = run->tivoxcom(std::move(args));
        EXPECT_LT(m->now_ns(), LAST_ESC_NS) << "the device did not finish";
        console = m->console_utf8();
        fs::current_path(root);
        return status;
    }

    void file(const std::string& rel, const std::string& content = "") {
        fs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel, std::ios::binary) << content;
    }
    std::string read(const std::string& rel) const {
        return str(testsupport::read_file(root / rel));
    }
    bool has(const std::string& text) const { return console.find(text) != std::string::npos; }
    // The list entry of `name`, or nullptr.
    static const tivox::FILE_LIST_STRUCT* listed(const char* name) {
        for (int i = 0; i < tivox::flist_cnt; ++i)
            if (std::string(reinterpret_cast<const char*>(tivox::flist[i].name)) == name)
                return &tivox::flist[i];
        return nullptr;
    }

    std::unique_ptr<vdev::DeviceLink> link;
    std::function<void(vdev::DeviceLink&)> setup;
    std::function<void()> after_first;
    std::vector<DevFile> files;
    std::vector<xfer::DevSeen> seen;
};

const V stored = {"F1 0E", "F2 0D"};  // header acknowledged, go-ahead

TEST_F(Receive, ProgressResultLineAndListEntry) {
    DevFile f;
    f.data = Bytes(200, 'x');
    // 200 bytes go as blocks of 64, 64, 64 and 8, which makes four samples. The cursor is still on
    // before the first block and off from then on.
    std::vector<bool> cursor_seen;  // while the PC waits for each data block
    f.before_data = [&] { cursor_seen.push_back(m->cursor_visible); };
    file("A.TXT", "a");
    ASSERT_EQ(play({f}), 0);
    EXPECT_EQ(cursor_seen, (std::vector<bool>{true, false, false, false}));
    EXPECT_EQ(seen[0].answers, (V{"F1 0E", "F2 0D", "F1 0E", "F1 0E", "F1 0E", "F1 0E"}));
    // The shares after each full block: 64, 128 and 192 of 200 are 32, 64 and 96 percent. Each new
    // value overwrites three columns and the percent sign stays where it is, so only the first
    // step back is four long.
    EXPECT_TRUE(has("\n\rDatei 'BRIEF   .TXT' empfangen   0%\b\b\b\b 32\b\b\b 64\b\b\b 96\b\b\b"))
        << console;
    EXPECT_TRUE(has("\rDatei 'BRIEF   .TXT' empfangen:  200 Byte in ")) << console;
    EXPECT_TRUE(has("kB/s)\n\r"));
    EXPECT_TRUE(m->cursor_visible);
    EXPECT_EQ(read("BRIEF.TXT"), std::string(200, 'x'));
    // In the list under its DOS name, with today's date.
    const tivox::FILE_LIST_STRUCT* e = listed("BRIEF.TXT");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->size, 200u);
    EXPECT_EQ(e->attr, FA_ARCH);
    // The date is packed as year * 65536 + month * 256 + day, which makes later dates the larger
    // numbers. std::tm counts years from 1900 and months from 0, hence the two additions.
    std::time_t now = std::time(nullptr);
    std::tm t = *std::localtime(&now);
    EXPECT_EQ(e->date,
              static_cast<uint32_t>((t.tm_year + 1900) * 65536 + (t.tm_mon + 1) * 256 + t.tm_mday));
    EXPECT_EQ(tivox::lbef, tivox::LBEF_RECEIVED);
}

// `n` acknowledgements of the PC.
V acks(std::size_t n) {
    return V(n, "F1 0E");
}

V operator+(V a, const V& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(Receive, FailuresLeaveThePartialFilesAndReconnect) {
    struct Case {
        const char* what;
        std::function<void(vdev::DeviceLink&)> fault;
        long long write_budget;  // bytes the disk takes, or -1
        V answers;
        const char* trace;
        std::size_t data_size;  // bytes of BRIEF.TXT on disk
        std::size_t info_size;  // bytes of BRIEF.TXI
        const char* why;        // the end of the line that names the failure
        std::size_t size = 200;
        std::optional<std::pair<std::size_t, uint8_t>> foreign = {};
    };
    // 200 bytes: four data blocks. The device's PC blocks: 1 the header's
    // acknowledgement, 2 the go-ahead, then one acknowledgement per block.
    // A reception fails at each step: the PC's trace, what is on disk (the
    // PC hands a block to the system before it acknowledges it), and the
    // line that says why the file did not arrive.
    Case cases[] = {
        {"the go-ahead cannot be sent",
         [](vdev::DeviceLink& l) { l.faults.wrong_echo_block = 2; },
         -1,
         {"F1 0E", "-"},
         " err3:",
         0,
         0,
         "Verbindung unterbrochen!"},
        {"no first data block in time",
         [](vdev::DeviceLink& l) {
             l.faults.late_block = 2;
             l.faults.late_ms = 1500;
         },
         -1,
         {"F1 0E", "F2 0D", "-"},
         " err4:8 ",
         0,
         43,
         "Verbindung unterbrochen!"},
        {"first data block damaged",
         [](vdev::DeviceLink& l) { l.faults.bad_crc_block = 2; },
         -1,
         {"F1 0E", "F2 0D", "-"},
         " err4:4 ",
         0,
         43,
         "CRC-Empfangsfehler!"},
        {"its acknowledgement fails",
         [](vdev::DeviceLink& l) { l.faults.wrong_echo_block = 3; },
         -1,
         {"F1 0E", "F2 0D", "-"},
         " err5:",
         64,
         43,
         "Verbindung unterbrochen!"},
        {"a further block damaged",
         [](vdev::DeviceLink& l) { l.faults.bad_crc_block = 3; },
         -1,
         {"F1 0E", "F2 0D", "F1 0E", "-"},
         " err6:4 ",
         64,
         43,
         "CRC-Empfangsfehler!"},
        {"its acknowledgement fails",
         [](vdev::DeviceLink& l) { l.faults.wrong_echo_block = 4; },
         -1,
         {"F1 0E", "F2 0D", "F1 0E", "-"},
         " err7:",
         128,
         43,
         "Verbindung unterbrochen!"},
        {"a further block too late",
         [](vdev::DeviceLink& l) {
             l.faults.late_block = 4;
             l.faults.late_ms = 1500;
         },
         -1,
         {"F1 0E", "F2 0D", "F1 0E", "F1 0E", "-"},
         " err6:8 ",
         128,
         43,
         "Verbindung unterbrochen!"},
        // Acknowledged as every block of the data phase, then the failure.
        {"a block of another kind amid the data",
         {},
         -1,
         {"F1 0E", "F2 0D", "F1 0E", "F1 0E"},
         " err6:0 ",
         64,
         43,
         "unerwarteter Block!",
         200,
         std::pair<std::size_t, uint8_t>{1, 0x05}},
        // The PC acknowledges the 78 blocks that fit (4992 bytes) and not
        // the one that does not.
        {"the disk fills up in the data",
         {},
         43 + 5000,
         stored + acks(78) + V{"-"},
         " err8:0 ",
         5000,
         43,
         "Datenträger voll!",
         20000},
        {"the disk fills up at the last block",
         {},
         43 + 199,
         {"F1 0E", "F2 0D", "F1 0E", "F1 0E", "F1 0E", "-"},
         " err8:0 ",
         199,
         43,
         "Datenträger voll!"},
        // All data is in, but the recorded length cannot be written: the
        // device is not told that all arrived.
        {"the disk fills up at the recorded length",
         {},
         43 + 200,
         {"F1 0E", "F2 0D", "F1 0E", "F1 0E", "F1 0E", "-"},
         " err8:0 ",
         200,
         43,
         "Datenträger voll!"},
        {"the disk is full before the information file",
         {},
         0,
         {"F1 0E", "F2 0D", "-"},
         " err8:0 ",
         0,
         0,
         "Datenträger voll!"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
#ifdef _WIN32
        // The full-disk hook of the DOS view is POSIX only (its C runtime has
        // the cookie streams it needs).
        if (c.write_budget >= 0) continue;
#endif
        testsupport::empty_folder(root);
        setup = [&](vdev::DeviceLink& l) {
            if (c.fault) c.fault(l);
            if (c.write_budget >= 0) dos_inject_write_failure(c.write_budget);
        };
        // The disk has room again once the failed file is over.
        after_first = [&] {
            link->faults = {};
            if (c.write_budget >= 0) dos_inject_write_failure(-1);
        };
        DevFile f;
        f.data = Bytes(c.size, 'x');
        f.foreign = c.foreign;
        DevFile second;  // after the failure the connection is set up anew
        second.name = "DANACH  .TXT";
        second.data = bytes("ok");
        ASSERT_EQ(play({f, second}, {"-1", "-debug"}), 0);
        EXPECT_EQ(seen[0].answers, c.answers);
        EXPECT_TRUE(has(c.trace)) << console;
        // Its own line, which the status line that follows leaves standing.
        EXPECT_TRUE(has("\n\rDatei 'BRIEF.TXT' nicht empfangen: " + std::string(c.why) + "\n\r"))
            << console;
        EXPECT_TRUE(has("\n\r Übertragungsfehler 002 \n\r"));
        EXPECT_FALSE(has("'BRIEF   .TXT' empfangen: ")) << console;  // no result line for it
        EXPECT_TRUE(m->cursor_visible);
        EXPECT_EQ(fs::file_size(root / "BRIEF.TXT"), c.data_size);
        EXPECT_EQ(fs::file_size(root / "BRIEF.TXI"), c.info_size);
        if (c.info_size >= 43) {
            // The announced length stays: the pair tests as changed.
            EXPECT_EQ(read("BRIEF.TXI").substr(25, 4), le32(static_cast<uint32_t>(f.data.size())));
        }
        EXPECT_EQ(listed("BRIEF.TXT"), nullptr);
        EXPECT_TRUE(seen[1].complete) << testing::PrintToString(seen[1].answers) << console;
        EXPECT_EQ(read("DANACH.TXT"), "ok");
        // Nothing of either reception is left open.
        for (const char* name : {"BRIEF.TXT", "BRIEF.TXI", "DANACH.TXT", "DANACH.TXI"})
            EXPECT_FALSE(testsupport::held_open(root / name)) << name;
    }
}

TEST_F(Receive, AFailedReceptionIsNamedWithoutDebug) {
    // Without -debug no trace and no "Übertragungsfehler": the line alone
    // says that the file did not arrive and why, on a line of its own.
    struct Case {
        const char* what;
        std::function<void(vdev::DeviceLink&)> fault;
        bool esc;  // ESC typed on the PC while the data arrives
        const char* why;
    } cases[] = {
        {"a damaged block", [](vdev::DeviceLink& l) { l.faults.bad_crc_block = 4; }, false,
         "CRC-Empfangsfehler!"},
        {"the device falls silent",
         [](vdev::DeviceLink& l) {
             l.faults.late_block = 5;
             l.faults.late_ms = 1500;
         },
         false, "Verbindung unterbrochen!"},
        // Typed before a block that comes a little late, so that the PC's
        // wait looks at the keyboard.
        {"ESC on the PC",
         [](vdev::DeviceLink& l) {
             l.faults.late_block = 5;
             l.faults.late_ms = 300;
         },
         true, "abgebrochen!"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::empty_folder(root);
        setup = c.fault;
        DevFile f;
        f.data = Bytes(2000, 'x');
        int blocks = 0;
        f.before_data = [&] {
            if (c.esc && ++blocks == 4) m->press_key(27);
        };
        ASSERT_EQ(play({f}), 0);
        EXPECT_FALSE(seen[0].complete);
        EXPECT_TRUE(has("\n\rDatei 'BRIEF   .TXT' empfangen   0%")) << console;
        EXPECT_TRUE(has("\n\rDatei 'BRIEF.TXT' nicht empfangen: " + std::string(c.why) + "\n\r"))
            << console;
        EXPECT_FALSE(has(" err")) << console;
        EXPECT_FALSE(has("Übertragungsfehler")) << console;
        EXPECT_TRUE(m->cursor_visible);
        for (const char* name : {"BRIEF.TXT", "BRIEF.TXI"})  // nothing left open
            EXPECT_FALSE(testsupport::held_open(root / name)) << name;
    }
}

TEST_F(Receive, AcknowledgedBlocksAreInTheFiles) {
    // Whatever ends the program after an acknowledgement (a signal, a power
    // cut of the program), what the device was told arrived is in the files:
    // each block reaches the system before its acknowledgement. Each block of
    // 64 device bytes holds a position mark: 62 data bytes, one record.
    Bytes data;
    for (int k = 0; k < 10; ++k) {
        data.push_back(0x00);
        data.push_back(static_cast<uint8_t>(0x10 + k));
        for (int i = 0; i < 62; ++i) data.push_back(static_cast<uint8_t>('a' + k));
    }
    DevFile f;
    f.data = data;
    f.hyper = Bytes(80, 'h');                              // two hypertext blocks
    std::vector<std::pair<uintmax_t, uintmax_t>> on_disk;  // before each data block
    f.before_data = [&] {
        on_disk.emplace_back(fs::file_size(root / "BRIEF.TXT"), fs::file_size(root / "BRIEF.TXI"));
    };
    ASSERT_EQ(play({f}, {"-1", "-b"}), 0);
    EXPECT_TRUE(seen[0].complete);
    ASSERT_EQ(on_disk.size(), 10u);
    for (std::size_t k = 0; k < on_disk.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(on_disk[k].first, 62 * k);
        EXPECT_EQ(on_disk[k].second, 43 + 80 + 5 * k);
    }
    EXPECT_EQ(fs::file_size(root / "BRIEF.TXT"), 620u);
    EXPECT_EQ(fs::file_size(root / "BRIEF.TXI"), 43u + 80 + 50);
}

}  // namespace
