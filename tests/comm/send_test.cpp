// SPDX-License-Identifier: GPL-3.0-or-later
// Sending PC files to the device. One file (SendOne): the header, the
// hypertext blocks and the data stream in the device's form, byte for byte
// as a small scripted device on the simulated machine receives them; every
// step that can fail; files that change while they are sent. The commands
// over the marked files (Costs, SendMany): against the virtual device, its
// memory report, its reorganising and its fault steps.
#include "comm/transfer/send.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "comm/browser/file_list.h"
#include "comm/state.h"
#include "device/comm_device.h"
#include "device/device_link.h"
#include "link/link.h"
#include "platform/cp850.h"
#include "platform/dos/dos.h"
#include "platform/sim/sim_machine.h"
#include "tests/support/file_date.h"
#include "tests/support/sim_fixture.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using vdev::Block;

Bytes bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

void put32(Bytes& v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

uint32_t get32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// What the scripted device does with one PC block of a transfer.
enum class Reply { ack, wrong, silent, unreadable };
enum class Decision { go, refuse, odd, none };

// The device's side: it takes the PC's blocks, answers each by the plan and
// decides on the header. Blocks are numbered from the header (0) on.
struct Plan {
    std::map<unsigned, Reply> replies;  // blocks not named are acknowledged
    std::map<unsigned, Block> garbage;  // these blocks are answered with this block
    Decision decision = Decision::go;
    uint32_t decision_ms = 0;                // the decision comes this late
    std::function<void(unsigned)> on_block;  // called as block k arrives
    unsigned odd_header = 0;                 // this header (1 = the first) gets odd_decision
    Decision odd_decision = Decision::go;
    // The memory report, and the reorganisation: its time and closing block.
    uint32_t ram = 100000, free = 50000, avail = 50000;
    uint32_t reorg_ms = 1000;
    uint8_t reorg_ack = 0xF1;
    Block reorg_answer{0xF1, 0x0E};
    Reply reply(unsigned k) const {
        auto it = replies.find(k);
        return it == replies.end() ? Reply::ack : it->second;
    }
};

// One simulated PC with the scripted device on COM1.
struct Rig {
    Rig() : link(m.device_end(0), true) { plat::use_machine(&m); }
    ~Rig() { plat::use_machine(nullptr); }

    vdev::Task<void> device() {
        bool up = co_await link.wait_for_pc();
        if (!up) co_return;
        for (;;) {
            Block b{};
            int r = co_await link.recv_block(b, 3600000);
            if (r != vdev::DEV_OK) continue;
            if (b[0] == 0x00 && ((b[1] >= 0x06 && b[1] <= 0x09) || b[1] == 0x0F)) {
                // A speech request: received, then spoken.
                heard.push_back(spoken(b));
                co_await link.send_short(0xF1);
                co_await link.send_short(0xFA);
                continue;
            }
            if (b[0] == 0x00 && b[1] == 0x0C) {
                ++queries;
                co_await link.send_short(0xF1);
                Block rep{0x00, 0x0D};
                for (int i = 0; i < 4; ++i) {
                    rep[2 + i] = static_cast<uint8_t>(plan.ram >> (8 * i));
                    rep[6 + i] = static_cast<uint8_t>(plan.free >> (8 * i));
                    rep[10 + i] = static_cast<uint8_t>(plan.avail >> (8 * i));
                }
                co_await link.send_block(rep);
                continue;
            }
            if (b[0] == 0xF7 && b[1] == 0x08) {
                ++reorganised;
                co_await link.send_short(plan.reorg_ack);
                if (plan.reorg_ack != 0xF1) continue;
                co_await link.sleep_ms(plan.reorg_ms);
                if (plan.reorg_answer[0] || plan.reorg_answer[1])
                    co_await link.send_block(plan.reorg_answer);
                continue;
            }
            if (b[0] == 0x00 && b[1] == 0x01) {
                k = 0;
                ++headers;
            }
            got.push_back(b);
            unsigned at = k++;
            if (plan.on_block) plan.on_block(at);
            Reply rep = plan.reply(at);
            if (rep == Reply::silent) continue;
            // A header wrongly answered gets a go-ahead, a block a refusal.
            uint8_t code = rep == Reply::wrong ? (at == 0 ? 0xF2 : 0xF3) : 0xF1;
            Block a{};
            a[0] = code;
            a[1] = static_cast<uint8_t>(~code);
            if (rep == Reply::unreadable) {
                // A long block with a damaged checksum instead.
                a = Block{0x00, 0x55};
                link.faults.bad_crc_block = link.blocks_sent() + 1;
            }
            if (auto g = plan.garbage.find(at); g != plan.garbage.end()) a = g->second;
            co_await link.send_block(a);
            Decision dec = headers == plan.odd_header ? plan.odd_decision : plan.decision;
            if (b[0] == 0x00 && b[1] == 0x01 && dec != Decision::none) {
                if (plan.decision_ms) co_await link.sleep_ms(plan.decision_ms);
                uint8_t d = dec == Decision::go ? 0xF2 : dec == Decision::refuse ? 0xF3 : 0xF5;
                co_await link.send_short(d);
            }
        }
    }

    // "text", "text/m" for a reading mode m, "#n" for a number (UTF-8).
    static std::string spoken(const Block& b) {
        if (b[1] == 0x0F) return "#" + std::to_string(get32(&b[2]));
        std::string t;
        for (unsigned i = 2; i < 66 && b[i]; ++i) t.push_back(static_cast<char>(b[i]));
        t = cp850::to_utf8(t);
        if (b[1] != 0x06) t += "/" + std::to_string(b[1] - 0x06);
        return t;
    }

    plat::SimMachine m{1};
    vdev::DeviceLink link;
    Plan plan;
    std::vector<std::string> heard;
    unsigned queries = 0, reorganised = 0, headers = 0;
    std::vector<Block> got;
    unsigned k = 0;
    bool connected = false;
    vdev::Task<void> task = device();
};

// Drive C: at `drive` and tivoxcom's switches as at its start: COM1,
// 115200 Bd, hardware handshake, text mode.
void pc_at_start(const fs::path& drive) {
    setenv("TIVOX_DRIVES", ("C:" + drive.string()).c_str(), 1);
    dos_reset();
    tivox::switch_bin = tivox::switch_ansi = tivox::switch_debug = 0;
    tivox::switch_swhs = tivox::switch_bios = tivox::switch_debugsci = 0;
    tivox::baudrate = 11;
    tivox::switch_comx = 1;
}

class SendOne : public ::testing::Test {
   protected:
    SendOne() { pc_at_start(dir.path()); }

    // A new PC and device, not yet connected.
    void fresh() {
        rig.reset();
        rig = std::make_unique<Rig>();
    }

    void connect() {
        if (rig->connected) return;
        rig->task.start();
        tivox::save_sci_par(0, 1);
        EXPECT_EQ(tivox::sci_sync(), 1);
        rig->connected = true;
    }
    // Forgets what the device took and what the console showed.
    void clear() {
        rig->got.clear();
        rig->heard.clear();
        rig->k = 0;
        rig->m.clear_console();
    }

    // Sends `name` by the plan; the blocks the device took are then in `got()`.
    int send(const char* name, uint8_t flash = 0) {
        connect();
        clear();
        return tivox::send_file_to_tivox(name, flash);
    }

    Plan& plan() { return rig->plan; }
    const std::vector<Block>& got() const { return rig->got; }
    // Makes the PC's sending of block k fail (its first byte is acknowledged wrongly).
    void fail_sending(unsigned block) {
        rig->link.faults.wrong_echo_block = rig->link.blocks_received() + block + 1;
    }
    bool cursor_visible() const { return rig->m.cursor_visible; }
    std::string console() const { return rig->m.console_utf8(); }

    // The data stream the device took: the payload of its data blocks, cut to
    // the header's length.
    Bytes stream() const {
        Bytes s;
        if (got().empty()) return s;
        for (const Block& b : got())
            if (b[1] == 0x03 || b[1] == 0x04) s.insert(s.end(), b.begin() + 2, b.begin() + 66);
        uint32_t len = get32(&got()[0][2]);
        if (s.size() > len) s.resize(len);
        return s;
    }
    Bytes hypertext() const {
        Bytes s;
        for (const Block& b : got())
            if (b[1] == 0x02) s.insert(s.end(), b.begin() + 2, b.begin() + 66);
        return s;
    }
    unsigned count(uint8_t type) const {
        unsigned n = 0;
        for (const Block& b : got()) n += b[0] == 0x00 && b[1] == type;
        return n;
    }

    void file(const std::string& name, const Bytes& content) {
        testsupport::write_file(dir.path() / name, content);
    }

    testsupport::TempDir dir;
    std::unique_ptr<Rig> rig = std::make_unique<Rig>();
};

// An information file as a reception leaves it.
Bytes info_file(uint32_t recorded, const Bytes& stored12, const Bytes& records,
                const std::vector<std::pair<uint32_t, uint8_t>>& marks) {
    Bytes v = bytes("tivox-Informationsdatei\r\n");
    put32(v, recorded);
    v.push_back(static_cast<uint8_t>(records.size() / 8));
    v.push_back(static_cast<uint8_t>(records.size() / 8 >> 8));
    v.insert(v.end(), stored12.begin(), stored12.end());
    v.insert(v.end(), records.begin(), records.end());
    for (auto [at, code] : marks) {
        put32(v, at);
        v.push_back(code);
    }
    return v;
}

TEST_F(SendOne, APlainFileGoesOutInTheDevicesFormInEachMode) {
    struct Case {
        const char* mode;
        std::string pc;
        std::string device;
    } cases[] = {
        // Line ends become 0x0D, an empty line 0x0B, 0x00 is escaped.
        {"text", std::string("ab\r\ncd\r\n\r\nx\0y\r\n", 15),
         std::string("ab\rcd\x0Bx\0\x01y\r", 11)},
        // CR LF CR not followed by LF gives two line ends; a lone CR stays.
        {"text", "a\r\n\rb\rc\nd", "a\r\rb\rc\nd"},
        {"binary", std::string("a\r\n\0\x0B\x80", 6), std::string("a\r\n\0\x01\x0B\x80", 7)},
        // Windows-1252 to code page 850: the euro as 0xCF, the a umlaut as 0x84.
        {"ansi", "\x80\xE4\r\n!", "\xCF\x84\r!"},
        {"text", "\x80\xE4", "\x80\xE4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + ": " + c.pc);
        tivox::switch_bin = std::string(c.mode) == "binary";
        tivox::switch_ansi = std::string(c.mode) == "ansi";
        file("BRIEF.TXT", bytes(c.pc));
        ASSERT_TRUE(testsupport::set_file_date(dir.path() / "BRIEF.TXT", 2001, 2, 28));
        EXPECT_EQ(send("BRIEF.TXT"), tivox::SEND_DONE) << console();
        ASSERT_FALSE(got().empty());
        const Block& h = got()[0];
        EXPECT_EQ(h[0], 0x00);
        EXPECT_EQ(h[1], 0x01);
        EXPECT_EQ(get32(&h[2]), c.device.size());
        EXPECT_EQ(Bytes(h.begin() + 6, h.begin() + 12), Bytes(6, 0));
        EXPECT_EQ(get32(&h[12]), 2001u * 65536 + 2 * 256 + 28);
        EXPECT_EQ(Bytes(h.begin() + 16, h.begin() + 20), (Bytes{0x20, 0x02, 0x00, 0x00}));
        EXPECT_EQ(Bytes(h.begin() + 20, h.begin() + 32), bytes(std::string("BRIEF.TXT\0\0\0", 12)));
        EXPECT_EQ(Bytes(h.begin() + 32, h.begin() + 66), Bytes(34, 0));
        EXPECT_EQ(stream(), bytes(c.device));
        EXPECT_EQ(count(0x02), 0u);
        EXPECT_EQ(count(0x03), 0u);
        EXPECT_EQ(count(0x04), 1u);
        EXPECT_NE(console().find("  0%\b\b\b\b100\b\b\b kopiert:  " +
                                 std::to_string(c.device.size()) + " Byte in "),
                  std::string::npos)
            << console();
        EXPECT_TRUE(cursor_visible());
    }
}

TEST_F(SendOne, AReceivedFileGoesBackWithItsHeaderHypertextAndPositionMarks) {
    // "A", a line end, "B" on the PC is 41 0D 42 on the device; marks at
    // device position 0, beside the line end and at the very end.
    file("BRIEF.TVD", bytes("A\r\nB"));
    Bytes stored;
    for (uint8_t i = 0; i < 12; ++i) stored.push_back(static_cast<uint8_t>(0x11 + i));
    Bytes records;
    for (unsigned i = 0; i < 9 * 8; ++i) records.push_back(static_cast<uint8_t>(i + 1));
    file("BRIEF.TVI", info_file(9, stored, records, {{0, 0x05}, {4, 0x07}, {7, 0x09}}));

    for (uint8_t flash : {0, 1}) {
        SCOPED_TRACE(flash);
        ASSERT_EQ(send("BRIEF.TVD", flash), tivox::SEND_DONE) << console();
        const Block& h = got()[0];
        EXPECT_EQ(get32(&h[2]), 9u);
        EXPECT_EQ(h[6] | h[7] << 8, 9);
        Bytes want_stored = stored;
        want_stored[11] = flash;  // the stored byte 19 gives way to the mode
        EXPECT_EQ(Bytes(h.begin() + 8, h.begin() + 20), want_stored);
        EXPECT_EQ(Bytes(h.begin() + 20, h.begin() + 66), Bytes(46, 0));  // no name
        EXPECT_EQ(count(0x02), 2u);
        Bytes want_hyp = records;
        want_hyp.resize(128, 0);
        EXPECT_EQ(hypertext(), want_hyp);
        EXPECT_EQ(stream(), bytes(std::string("\0\x05"
                                              "A\r\0\x07"
                                              "B\0\x09",
                                              9)));
        EXPECT_NE(console().find(flash ? " gespeichert:  9 Byte" : " kopiert:  9 Byte"),
                  std::string::npos);
    }

    // Changed on the PC: the stored date and kind go out, the records and
    // marks stay behind, and the name too.
    file("BRIEF.TVD", bytes("A\r\nBC"));
    ASSERT_EQ(send("BRIEF.TVD"), tivox::SEND_DONE);
    const Block& h = got()[0];
    EXPECT_EQ(get32(&h[2]), 4u);
    EXPECT_EQ(Bytes(h.begin() + 6, h.begin() + 12), Bytes(6, 0));
    EXPECT_EQ(Bytes(h.begin() + 12, h.begin() + 20),
              (Bytes{0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x00}));
    EXPECT_EQ(Bytes(h.begin() + 20, h.begin() + 66), Bytes(46, 0));
    EXPECT_EQ(count(0x02), 0u);
    EXPECT_EQ(stream(), bytes("A\rBC"));
}

TEST_F(SendOne, BlocksFollowTheLengthEmptyFilesSendNoData) {
    tivox::switch_bin = 1;
    struct Case {
        std::size_t size;
        unsigned more, last;
    } cases[] = {{0, 0, 0}, {1, 0, 1}, {64, 0, 1}, {65, 1, 1}, {128, 1, 1}, {200, 3, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        Bytes content(c.size);
        for (std::size_t i = 0; i < c.size; ++i) content[i] = static_cast<uint8_t>(i % 200 + 1);
        file("DATA.BIN", content);
        ASSERT_EQ(send("DATA.BIN"), tivox::SEND_DONE);
        EXPECT_EQ(count(0x03), c.more);
        EXPECT_EQ(count(0x04), c.last);
        EXPECT_EQ(stream(), content);
        if (c.size == 0) {
            EXPECT_NE(console().find("  0%\b\b\b\b kopiert:  0 Byte in "), std::string::npos)
                << console();
        }
    }
}

TEST_F(SendOne, EveryFailingStepEndsTheTransferAndShowsTheCursor) {
    Bytes stored(12, 0);
    file("BRIEF.TVD", bytes("Hallo"));
    file("BRIEF.TVI", info_file(5, stored, Bytes(8, 7), {}));
    struct Case {
        const char* what;
        std::function<void()> arrange;
        uint8_t flash;
        int result;
        const char* trace;  // debug trace (a failed send traces its own result byte)
    };
    // Block numbers: 0 the header, 1 the hypertext block, 2 the data block.
    Case cases[] = {
        {"header not sent", [&] { fail_sending(0); }, 0, tivox::SEND_LINK, " err21:"},
        {"no acknowledgement", [&] { plan().replies[0] = Reply::silent; }, 0, tivox::SEND_LINK,
         " err22:8 "},
        {"damaged acknowledgement", [&] { plan().replies[0] = Reply::unreadable; }, 0,
         tivox::SEND_LINK, " err22:4 "},
        {"wrong acknowledgement", [&] { plan().replies[0] = Reply::wrong; }, 0, tivox::SEND_LINK,
         " err23:f2 "},
        {"no decision, Fixspeicher", [&] { plan().decision = Decision::none; }, 1, tivox::SEND_LINK,
         " err24:0 "},
        {"late decision, Fixspeicher", [&] { plan().decision_ms = 3100; }, 1, tivox::SEND_LINK,
         " err24:0 "},
        {"late decision, working memory", [&] { plan().decision_ms = 10100; }, 0, tivox::SEND_LINK,
         " err25:8 "},
        {"odd decision", [&] { plan().decision = Decision::odd; }, 0, tivox::SEND_LINK,
         " err26:f5 "},
        {"refusal", [&] { plan().decision = Decision::refuse; }, 1, tivox::SEND_REFUSED, ""},
        {"hypertext not sent", [&] { fail_sending(1); }, 0, tivox::SEND_LINK, " err27:"},
        {"hypertext not acknowledged", [&] { plan().replies[1] = Reply::silent; }, 0,
         tivox::SEND_LINK, " err28:8 "},
        {"hypertext refused", [&] { plan().replies[1] = Reply::wrong; }, 0, tivox::SEND_LINK,
         " err29:f3 "},
        {"data not sent", [&] { fail_sending(2); }, 0, tivox::SEND_LINK, " err30:"},
        {"data not acknowledged", [&] { plan().replies[2] = Reply::silent; }, 0, tivox::SEND_LINK,
         " err31:8 "},
        {"data refused", [&] { plan().replies[2] = Reply::wrong; }, 0, tivox::SEND_LINK,
         " err32:f3 "},
        // In time: a decision just inside the limits.
        {"decision in time, Fixspeicher", [&] { plan().decision_ms = 2900; }, 1, tivox::SEND_DONE,
         ""},
        {"decision in time, working memory", [&] { plan().decision_ms = 9900; }, 0,
         tivox::SEND_DONE, ""},
    };
    tivox::switch_debug = 1;
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A failed transfer leaves the conversation in disorder: each case
        // on a fresh machine.
        fresh();
        c.arrange();
        int r = send("BRIEF.TVD", c.flash);
        EXPECT_EQ(r, c.result) << console();
        std::string con = console();
        if (*c.trace)
            EXPECT_NE(con.find(c.trace), std::string::npos) << con;
        else
            EXPECT_EQ(con.find(" err"), std::string::npos) << con;
        const char* tail = c.result == tivox::SEND_DONE      ? " kopiert: "
                           : c.result == tivox::SEND_REFUSED ? " zu wenig Speicher!"
                                                             : " Übertragung abgebrochen";
        if (c.result == tivox::SEND_DONE && c.flash) tail = " gespeichert: ";
        EXPECT_NE(con.find(tail), std::string::npos) << con;
        EXPECT_TRUE(cursor_visible());
        EXPECT_EQ(testsupport::read_file(dir.path() / "BRIEF.TVD"), bytes("Hallo"));
    }
}

}  // namespace

namespace {

TEST_F(SendOne, AFileThatChangesWhileItIsSentKeepsTheCountedLength) {
    tivox::switch_bin = 1;
    const std::size_t size = 20000;
    Bytes content(size);
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<uint8_t>(i % 250 + 1);
    const fs::path p = dir.path() / "BIG.BIN";
    struct Case {
        const char* what;
        std::function<void()> change;
        bool zeros_at_end;
    } cases[] = {
        {"shrinks", [&] { fs::resize_file(p, 100); }, true},
        {"grows", [&] { std::ofstream(p, std::ios::app) << std::string(5000, 'x'); }, false},
        {"vanishes", [&] { fs::remove(p); }, false},
        {"is emptied", [&] { std::ofstream(p, std::ios::trunc); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        file("BIG.BIN", content);
        // While the first data block is on its way.
        plan().on_block = [&](unsigned k) {
            if (k == 1) c.change();
        };
        ASSERT_EQ(send("BIG.BIN"), tivox::SEND_DONE) << console();
        EXPECT_EQ(get32(&got()[0][2]), size);
        Bytes s = stream();
        ASSERT_EQ(s.size(), size);
        // What was read before the change is the file's; the rest is the
        // file's as it stands then, or zeros where it has ended.
        EXPECT_TRUE(std::equal(s.begin(), s.begin() + 64, content.begin()));
        for (std::size_t i = 0; i < size; ++i)
            if (s[i] != content[i]) {
                EXPECT_EQ(s[i], 0) << "at " << i;
                break;
            }
        EXPECT_EQ(s.back() == 0, c.zeros_at_end);
        EXPECT_TRUE(cursor_visible());
        plan().on_block = nullptr;
    }
}

// The marked files' command when the device answers the second header with
// neither a go-ahead nor a refusal (a fault the virtual device's script
// cannot aim at a later file): the first file went out, the rest stays
// marked.
TEST_F(SendOne, AnOddDecisionOnTheSecondFileStopsAndTheRestStaysMarked) {
    for (const char* n : {"A.TXT", "B.TXT", "C.TXT"}) file(n, bytes(n));
    plan().odd_header = 2;
    plan().odd_decision = Decision::odd;
    dos_reset();
    tivox::set_all_pattern();
    tivox::get_flist();
    auto entry = [](const char* name) -> tivox::FILE_LIST_STRUCT* {
        for (int16_t i = 0; i < tivox::flist_cnt; ++i)
            if (std::string(reinterpret_cast<const char*>(tivox::flist[i].name)) == name)
                return &tivox::flist[i];
        return nullptr;
    };
    for (const char* n : {"A.TXT", "B.TXT", "C.TXT"}) {
        ASSERT_NE(entry(n), nullptr) << n;
        entry(n)->mark = 1;
    }
    connect();
    clear();
    EXPECT_EQ(tivox::send_file2(0), tivox::SENT);
    EXPECT_EQ(rig->headers, 2u);
    EXPECT_EQ(rig->heard,
              (std::vector<std::string>{"Übertragungsfehler", "#2", "Dateien bleiben markiert",
                                        "Menü Dateiverwaltung, Empfangen"}));
    EXPECT_EQ(entry("A.TXT")->mark, 0);
    EXPECT_EQ(entry("B.TXT")->mark, 1);
    EXPECT_EQ(entry("C.TXT")->mark, 1);
    EXPECT_TRUE(cursor_visible());
}

TEST_F(SendOne, AFileThatIsGoneOrTooLargeSendsNothing) {
    EXPECT_EQ(send("NOPE.TXT"), tivox::SEND_NOT_FOUND);
    EXPECT_EQ(console(), "Datei NOPE.TXT nicht gefunden!");
    EXPECT_TRUE(got().empty());

    // An information file that cannot be opened: as if the file were gone.
    file("BRIEF.TVD", bytes("Hallo"));
    file("BRIEF.TVI", info_file(5, Bytes(12, 0), {}, {}));
    fs::permissions(dir.path() / "BRIEF.TVI", fs::perms::none);
    if (!std::ifstream(dir.path() / "BRIEF.TVI")) {
        EXPECT_EQ(send("BRIEF.TVD"), tivox::SEND_NOT_FOUND);
        EXPECT_EQ(console(), "Datei BRIEF.TVD nicht gefunden!");
        EXPECT_TRUE(got().empty());
    }

    // From 2 GiB on (zeros in binary mode count two each) the length on the
    // device may not fit 32 bits; no device holds such a file.
    tivox::switch_bin = 1;
    for (uint64_t size : {0x80000000ull, 0x100000000ull + 10}) {
        SCOPED_TRACE(size);
        file("HUGE.BIN", {});
        fs::resize_file(dir.path() / "HUGE.BIN", size);
        EXPECT_EQ(send("HUGE.BIN"), tivox::SEND_REFUSED);
        EXPECT_EQ(console(), " zu wenig Speicher!");
        EXPECT_TRUE(got().empty());
    }
}

}  // namespace

namespace {

using V = std::vector<std::string>;

V operator+(V a, const V& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The copy and store commands over the marked files of the list, against
// the virtual device: its memory report, its reorganising and the faults of
// its script.
class SendMarked : public ::testing::Test {
   protected:
    SendMarked() {
        pc_at_start(dir.path());
        fresh();
    }
    ~SendMarked() override {
        task.reset();
        dev.reset();
        plat::use_machine(nullptr);
    }

    // A new PC and device, not yet connected; the device plays `script` (its
    // fault steps) once connected.
    void fresh(const std::string& script = "") {
        task.reset();
        dev.reset();
        m = std::make_unique<plat::SimMachine>(1);
        plat::use_machine(m.get());
        vdev::CommScript s;
        std::string error;
        EXPECT_TRUE(vdev::parse_comm_script(script, s, error)) << error;
        dev = std::make_unique<vdev::CommDevice>(m->device_end(0), std::move(s));
        dev->store.memory = {100000, 50000, 50000};
        connected = false;
    }
    void connect() {
        if (connected) return;
        task.emplace(dev->run());
        task->start();
        tivox::save_sci_par(0, 1);
        EXPECT_EQ(tivox::sci_sync(), 1);
        connected = true;
    }
    // Forgets what the device heard and took, and what the console showed.
    void clear() {
        dev->clear_heard();
        dev->transfers.clear();
        m->clear_console();
    }

    // Reads the folder into the list and marks the files named.
    void list(std::initializer_list<const char*> marked) {
        dos_reset();
        tivox::set_all_pattern();
        tivox::get_flist();
        for (const char* name : marked) {
            int16_t i = index(name);
            ASSERT_GE(i, 0) << name;
            tivox::flist[i].mark = 1;
        }
    }
    int16_t index(const char* name) const {
        for (int16_t i = 0; i < tivox::flist_cnt; ++i)
            if (std::string(reinterpret_cast<const char*>(tivox::flist[i].name)) == name) return i;
        return -1;
    }
    int first(int ind, uint8_t flash) {
        connect();
        clear();
        return tivox::send_file1(ind, flash);
    }
    int second(uint8_t flash) {
        connect();
        clear();
        return tivox::send_file2(flash);
    }
    V heard() const { return dev->heard_str(); }
    bool marked(const char* name) const { return tivox::flist[index(name)].mark != 0; }
    // The names of the file headers the device took, refused ones too.
    V names_sent() const {
        V v;
        for (const vdev::Transfer& t : dev->transfers)
            if (t.dir == vdev::Transfer::Dir::from_pc) v.push_back(t.name);
        return v;
    }
    void file(const std::string& name, const Bytes& content) {
        testsupport::write_file(dir.path() / name, content);
    }
    bool cursor_visible() const { return m->cursor_visible; }
    std::string console() const { return m->console_utf8(); }

    testsupport::TempDir dir;
    std::unique_ptr<plat::SimMachine> m;
    std::unique_ptr<vdev::CommDevice> dev;
    std::optional<vdev::Task<void>> task;
    bool connected = false;
};

// A.TXT: 100 bytes, no information file (29 + 100 bytes on the device, 10 to
// manage); B.TVD in step with its information file, 2 hypertext records
// (16 + 5 bytes, 24 to manage).
class Costs : public SendMarked {
   protected:
    void SetUp() override {
        testsupport::write_file(dir.path() / "A.TXT", Bytes(100, 'a'));
        file("B.TVD", bytes("Hallo"));
        file("B.TVI", info_file(5, Bytes(12, 0), Bytes(16, 1), {}));
        fs::create_directory(dir.path() / "ALT");
    }
};
constexpr uint32_t N = 129 + 21, H = 10 + 24;

TEST_F(Costs, TheQuestionOrTheShortageFollowsTheMemoryReport) {
    const V ask_copy = {"#2", "Dateien", "vom Peh Zeh kopieren?", "ja, nein, Abbruch?"};
    const V ask_store = {"#2", "Dateien", "vom Peh Zeh speichern?", "ja, nein, Abbruch?"};
    struct Case {
        const char* what;
        uint8_t flash;
        uint32_t ram, free, avail;
        int result;
        V heard;
        uint8_t sort;  // flag_flash_sort afterwards (2: left as it was)
    } cases[] = {
        {"copy fits", 0, N + H, 0, 0, tivox::ASK_PUT, ask_copy, 2},
        {"copy short by one",
         0,
         N + H - 1,
         0,
         0,
         tivox::ASK_SPOKEN,
         {"zu wenig Speicher vorhanden", "#1", "kilobait benötigt", "#0", "kilobait frei"},
         2},
        {"store fits at once", 1, H, N, 0, tivox::ASK_PUT, ask_store, 0},
        {"store after reorganising", 1, H, N - 1, 1, tivox::ASK_PUT, ask_store, 1},
        {"store short",
         1,
         H,
         N - 2,
         1,
         tivox::ASK_SPOKEN,
         {"zu wenig Fixspeicher vorhanden", "#1", "kilobait benötigt", "#0", "kilobait frei"},
         1},
        // Too little working memory only warns when storing.
        {"store, working memory short", 1, H - 1, 2000, 0, tivox::ASK_PUT,
         V{"zu wenig Speicher vorhanden"} + ask_store, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        dev->store.memory = {c.ram, c.free, c.avail};
        list({"A.TXT", "B.TVD"});
        tivox::flag_flash_sort = 7;
        EXPECT_EQ(first(0, c.flash), c.result);
        EXPECT_EQ(heard(), c.heard);
        EXPECT_EQ(tivox::flag_flash_sort, c.sort == 2 ? 7 : c.sort);
        EXPECT_EQ(dev->memory_queries, 1u);
    }
}

TEST_F(Costs, KilobytesNeededRoundUpAndFreeOnesDown) {
    // 985 bytes plain: 985 + 29 + 10 = 1024 needed, spoken as 2; 1023 free as 0.
    testsupport::write_file(dir.path() / "A.TXT", Bytes(985, 'a'));
    dev->store.memory.ram = 1023;
    list({"A.TXT"});
    EXPECT_EQ(first(0, 0), tivox::ASK_SPOKEN);
    EXPECT_EQ(heard(),
              (V{"zu wenig Speicher vorhanden", "#2", "kilobait benötigt", "#0", "kilobait frei"}));

    // 6000 + 39 = 6039 bytes: 5 whole kilobytes and one more; 4095 free: 3.
    testsupport::write_file(dir.path() / "A.TXT", Bytes(6000, 'a'));
    dev->store.memory.ram = 4095;
    EXPECT_EQ(first(0, 0), tivox::ASK_SPOKEN);
    EXPECT_EQ(heard(),
              (V{"zu wenig Speicher vorhanden", "#6", "kilobait benötigt", "#3", "kilobait frei"}));
}

TEST_F(Costs, NothingMarkedTakesTheCurrentEntryOrRefusesAFolder) {
    list({});
    int16_t alt = index("ALT"), a = index("A.TXT");
    EXPECT_EQ(first(alt, 0), tivox::ASK_PUT);
    EXPECT_EQ(heard(), (V{"Verzeichnis kann nicht kopiert werden"}));
    EXPECT_EQ(first(alt, 1), tivox::ASK_PUT);
    EXPECT_EQ(heard(), (V{"Verzeichnis kann nicht gespeichert werden"}));
    EXPECT_EQ(dev->memory_queries, 0u);

    EXPECT_EQ(first(a, 0), tivox::ASK_PUT);
    EXPECT_EQ(heard(), (V{"eine Datei", "vom Peh Zeh kopieren?", "ja, nein, Abbruch?"}));
    EXPECT_TRUE(marked("A.TXT"));
}

TEST_F(Costs, MarkedFilesThatAreGoneCostNothing) {
    list({"A.TXT", "B.TVD"});
    fs::remove(dir.path() / "A.TXT");
    fs::remove(dir.path() / "B.TVD");
    EXPECT_EQ(first(0, 0), tivox::ASK_SPOKEN);
    EXPECT_EQ(heard(), (V{"keine Datei gefunden, Menü Dateiverwaltung Empfangen"}));
    EXPECT_EQ(dev->memory_queries, 1u);
}

TEST_F(Costs, AFailedMemoryQueryIsSilent) {
    list({"A.TXT"});
    dev->link.faults.wrong_echo_block = 1;  // the query, the first block after the set-up
    EXPECT_EQ(first(0, 0), tivox::ASK_FAILED);
    EXPECT_TRUE(heard().empty());
}

TEST_F(Costs, AFileOf4GiBIsRefusedForWantOfSpaceNotTakenAsSmall) {
    file("HUGE.BIN", {});
    fs::resize_file(dir.path() / "HUGE.BIN", 0xFFFFFFFFull + 1);
    dev->store.memory = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    list({"HUGE.BIN"});
    // 2^32 + 29 + 10 bytes: more than the working memory can report.
    EXPECT_EQ(first(0, 0), tivox::ASK_SPOKEN);
    EXPECT_EQ(heard(), (V{"zu wenig Speicher vorhanden", "#4194305", "kilobait benötigt",
                          "#4194303", "kilobait frei"}));
    // The two Fixspeicher figures together can cover it; the PC then refuses
    // it itself when it comes to send it, and the device gets nothing.
    EXPECT_EQ(first(0, 1), tivox::ASK_PUT);
    EXPECT_EQ(second(1), tivox::SENT);
    EXPECT_TRUE(names_sent().empty());
    EXPECT_EQ(heard(), (V{"zu wenig Speicher, Übertragung abgebrochen",
                          "eine Datei bleibt markiert", "Menü Dateiverwaltung, Empfangen"}));
}

// Three plain files to send.
class SendMany : public SendMarked {
   protected:
    void SetUp() override {
        for (const char* n : {"A.TXT", "B.TXT", "C.TXT"}) file(n, bytes(n));
    }
};

const V menu = {"Menü Dateiverwaltung, Empfangen"};

TEST_F(SendMany, EveryMarkedFileGoesOutAndLosesItsMark) {
    list({"A.TXT", "B.TXT", "C.TXT"});
    EXPECT_EQ(second(0), tivox::SENT);
    EXPECT_EQ(names_sent(), (V{"A.TXT", "B.TXT", "C.TXT"}));
    EXPECT_EQ(heard(), (V{"#3", "Dateien", "kopiert"} + menu));
    EXPECT_EQ(tivox::is_marked(), 0);
    EXPECT_NE(console().find("\n\rDatei \"B.TXT\"   0%\b\b\b\b100\b\b\b kopiert:  5 Byte in "),
              std::string::npos)
        << console();

    // One file gets no summary; loud, each file is announced.
    list({"B.TXT"});
    tivox::flag_loud = 1;
    EXPECT_EQ(second(1), tivox::SENT);
    EXPECT_EQ(heard(), (V{"Datei", "b", "./1", "txt", "speichern"} + menu));
    tivox::flag_loud = 0;
}

TEST_F(SendMany, AFileThatIsGoneIsNamedAndNotCounted) {
    list({"A.TXT", "B.TXT", "C.TXT"});
    fs::remove(dir.path() / "B.TXT");
    EXPECT_EQ(second(0), tivox::SENT);
    EXPECT_EQ(names_sent(), (V{"A.TXT", "C.TXT"}));
    EXPECT_EQ(heard(),
              (V{"Datei", "b", "./1", "txt", "nicht gefunden", "#2", "Dateien", "kopiert"} + menu));
    EXPECT_NE(console().find("\n\rDatei \"B.TXT\" Datei B.TXT nicht gefunden!"), std::string::npos);
    EXPECT_EQ(tivox::is_marked(), 0);
}

TEST_F(SendMany, ARefusalStopsAndTheRestStaysMarked) {
    // The device refuses the second file.
    dev->on_transfer = [this](const vdev::Transfer& t, const vdev::DeviceFile*) {
        if (t.name == "A.TXT") dev->transfer_config.refuse_next = 1;
    };
    list({"A.TXT", "B.TXT", "C.TXT"});
    EXPECT_EQ(second(0), tivox::SENT);
    EXPECT_EQ(names_sent(), (V{"A.TXT", "B.TXT"}));
    EXPECT_EQ(
        heard(),
        (V{"zu wenig Speicher, Übertragung abgebrochen", "#2", "Dateien bleiben markiert"} + menu));
    EXPECT_FALSE(marked("A.TXT"));
    EXPECT_TRUE(marked("B.TXT"));
    EXPECT_TRUE(marked("C.TXT"));
    EXPECT_TRUE(cursor_visible());
}

TEST_F(SendMany, StoringReorganisesTheFixspeicherFirstWhenAsked) {
    list({"A.TXT"});
    tivox::flag_flash_sort = 1;
    // Copying never reorganises.
    EXPECT_EQ(second(0), tivox::SENT);
    EXPECT_EQ(dev->reorganisations, 0u);

    list({"A.TXT"});
    dev->transfer_config.reorganise_ms = 60000;
    EXPECT_EQ(second(1), tivox::SENT);
    EXPECT_EQ(dev->reorganisations, 1u);
    EXPECT_EQ(console().rfind("\n\rFixspeicher neu ordnen!\r                         \r"
                              "\n\rDatei \"A.TXT\" ",
                              0),
              0u)
        << console();
    EXPECT_EQ(names_sent(), (V{"A.TXT"}));
}

TEST_F(SendMany, AFailedReorganisationSendsNothing) {
    struct Case {
        const char* what;
        const char* faults;   // the device's script
        bool damaged_answer;  // the answer block goes out with a damaged checksum
        const char* console;
    } cases[] = {
        {"no answer in four minutes", "fault reorganise silent", false,
         "\n\rFixspeicher neu ordnen!Fixspeicher ordnen:Time-Out!(Empfang)"},
        {"a damaged answer", "fault reorganise wrong 00 08", true,
         "\n\rFixspeicher neu ordnen!Fixspeicher ordnen:CRC-Empfangsfehler!"},
        {"an odd answer", "fault reorganise wrong 00 08", false,
         "\n\rFixspeicher neu ordnen!Fixspeicher ordnen:Antwort 0"},
        {"the request refused", "fault reorganise-ack wrong F3 0C", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh(c.faults);
        list({"A.TXT"});
        connect();
        // The acknowledgement, then the answer.
        if (c.damaged_answer) dev->link.faults.bad_crc_block = dev->link.blocks_sent() + 2;
        tivox::flag_flash_sort = 1;
        EXPECT_EQ(second(1), tivox::SENT_NOT_REORG);
        EXPECT_EQ(console(), c.console);
        EXPECT_TRUE(names_sent().empty());
        EXPECT_TRUE(heard().empty());
        EXPECT_TRUE(marked("A.TXT"));
    }
}

}  // namespace

namespace {

TEST_F(SendOne, EscOnThePcEndsTheTransferAndShowsTheCursor) {
    tivox::switch_bin = 1;
    file("DATA.BIN", Bytes(5000, 0x41));
    // ESC while the PC waits for an acknowledgement.
    plan().replies[3] = Reply::silent;
    plan().on_block = [this](unsigned k) {
        if (k == 3) rig->m.press_key(27);
    };
    EXPECT_EQ(send("DATA.BIN"), tivox::SEND_LINK);
    EXPECT_EQ(tivox::brk, 1);
    EXPECT_EQ(count(0x03), 3u);
    EXPECT_NE(console().find(" Übertragung abgebrochen"), std::string::npos) << console();
    EXPECT_TRUE(cursor_visible());
    tivox::brk = 0;
}

}  // namespace

namespace {

TEST_F(SendOne, GarbageFromTheDeviceAtAnyStepEndsTheTransferCleanly) {
    file("BRIEF.TVD", Bytes(200, 'x'));
    file("BRIEF.TVI", info_file(200, Bytes(12, 0), Bytes(8, 7), {}));
    // Answers that are no acknowledgement: long blocks of any kind (one that
    // looks like a file header, a data block, all 0xFF), a short block
    // without its complement, the go-ahead where an acknowledgement belongs.
    std::vector<Block> junk = {Block{0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF},
                               Block{0x00, 0x04, 0x41, 0x42}, Block{}, Block{0xF1, 0x0F},
                               Block{0xF2, 0x0D}};
    junk[2].fill(0xFF);
    junk[2][0] = 0x0F;
    // Block 0 the header, 1 the hypertext block, 2 to 5 the data blocks.
    for (unsigned at = 0; at < 6; ++at) {
        for (const Block& j : junk) {
            SCOPED_TRACE(testing::Message()
                         << "block " << at << ", answer " << int(j[0]) << " " << int(j[1]));
            fresh();
            plan().garbage[at] = j;
            EXPECT_EQ(send("BRIEF.TVD"), tivox::SEND_LINK);
            EXPECT_NE(console().find(" Übertragung abgebrochen"), std::string::npos);
            EXPECT_TRUE(cursor_visible());
            EXPECT_EQ(got().size(), at + 1);
        }
    }
    EXPECT_EQ(testsupport::read_file(dir.path() / "BRIEF.TVD"), Bytes(200, 'x'));
}

}  // namespace

namespace {

// ESC on the PC keyboard during the count of a long file: nothing goes to
// the device, neither an empty file nor the memory question, and brk ends
// the program as after ESC in a block wait.
TEST_F(SendOne, EscDuringTheCountSendsNothing) {
    tivox::switch_bin = 1;
    file("LANG.BIN", {});
    fs::resize_file(dir.path() / "LANG.BIN", 64u << 20);
    connect();
    rig->m.press_key(27);
    EXPECT_EQ(send("LANG.BIN"), tivox::SEND_LINK);
    EXPECT_EQ(tivox::brk, 1);
    EXPECT_TRUE(got().empty());
    EXPECT_EQ(console(), " Übertragung abgebrochen");
    tivox::brk = 0;
}

TEST_F(Costs, EscDuringTheCountAsksNothing) {
    file("LANG.BIN", {});
    fs::resize_file(dir.path() / "LANG.BIN", 64u << 20);
    list({"LANG.BIN"});
    m->press_key(27);
    EXPECT_EQ(first(0, 0), tivox::ASK_FAILED);
    EXPECT_EQ(tivox::brk, 1);
    EXPECT_EQ(dev->memory_queries, 0u);
    EXPECT_TRUE(heard().empty());
    tivox::brk = 0;
}

}  // namespace
