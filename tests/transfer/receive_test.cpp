// Receiving files: tivoxcom in-process on the simulated machine, a scripted
// device that sends files, a temporary folder as drive C:.
#include "comm/transfer/receive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "comm/browser/file_list.h"
#include "comm/remote/remote.h"
#include "comm/transfer/info.h"
#include "comm/transfer/translate.h"
#include "platform/dos/dos.h"
#include "platform/sim_machine.h"
#include "tests/support/com_run.h"
#include "tests/support/sim_fixture.h"
#include "tests/transfer/file_device.h"
#include "tests/transfer/send_rules.h"

namespace fs = std::filesystem;
using xfer::Bytes;
using xfer::DevFile;
using V = std::vector<std::string>;

namespace {

constexpr uint64_t LAST_ESC_NS = 600ull * 1000000000ull;
const std::string kng = "tivox-Informationsdatei\r\n";

Bytes bytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

std::string str(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

std::string le32(uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
    return s;
}

class Receive : public ::testing::Test {
   protected:
    Receive() { root = tmp.path(); }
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
        m = std::make_unique<plat::SimMachine>(1);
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
    std::set<std::string> names(const std::string& rel = "") const {
        std::set<std::string> s;
        for (const auto& e : fs::directory_iterator(root / rel)) s.insert(e.path().filename());
        return s;
    }
    bool has(const std::string& text) const { return console.find(text) != std::string::npos; }
    // The list entry of `name`, or nullptr.
    static const tivox::FILE_LIST_STRUCT* listed(const char* name) {
        for (int i = 0; i < tivox::flist_cnt; ++i)
            if (std::string(reinterpret_cast<const char*>(tivox::flist[i].name)) == name)
                return &tivox::flist[i];
        return nullptr;
    }

    testsupport::TempDir tmp;
    fs::path root;
    std::unique_ptr<plat::SimMachine> m;
    std::unique_ptr<vdev::DeviceLink> link;
    std::optional<testsupport::ComRun> run;  // made after the link, gone before it
    std::function<void(vdev::DeviceLink&)> setup;
    std::function<void()> after_first;
    std::vector<DevFile> files;
    std::vector<xfer::DevSeen> seen;
    std::string console;
};

const V stored = {"F1 0E", "F2 0D"};  // header acknowledged, go-ahead

// The device stream the PC's files give back: the data file by the send
// rules, the position marks put back at their recorded places.
Bytes back_to_device(tivox::XferMode mode, const std::string& pc, const std::string& info) {
    uint16_t nh =
        static_cast<uint16_t>(static_cast<uint8_t>(info[29]) | static_cast<uint8_t>(info[30]) << 8);
    std::vector<std::pair<uint32_t, uint8_t>> marks;
    for (std::size_t at = 43 + 8u * nh; at + 5 <= info.size(); at += 5) {
        uint32_t p = 0;
        for (int i = 0; i < 4; ++i)
            p |= static_cast<uint32_t>(static_cast<uint8_t>(info[at + i])) << (8 * i);
        marks.emplace_back(p, static_cast<uint8_t>(info[at + 4]));
    }
    return testsupport::send_with_marks(mode, pc, marks);
}

TEST_F(Receive, RoundTripInEveryMode) {
    // A letter in the device's form with position marks at 0, on both sides
    // of a line end and at the very end, an empty line, umlauts, a zero
    // byte; two hypertext records and the header's own bytes.
    const Bytes letter = {0x00, 0x05, 'G',  'r',  0x81, 0xE1, 'e',  0x00, 0x06, 0x0D, 0x00,
                          0x07, 'H',  'a',  'l',  'l',  'o',  0x0B, 'A',  0x8E, 'x',  0x0D,
                          0x00, 0x01, 0x1A, 0xFE, 0x0D, 'E',  'n',  'd',  'e',  0x00, 0x08};
    const Bytes hyper = bytes("ABCDEFGHabcdefgh");
    struct Case {
        const char* option;
        tivox::XferMode mode;
        std::string pc;  // the data file on the PC
    } cases[] = {
        {"-t", tivox::XferMode::text,
         "Gr\x81\xE1"
         "e\r\nHallo\r\n\r\nA\x8Ex\r\n" +
             std::string("\0", 1) + "\x1A\xFE\r\nEnde"},
        {"-w", tivox::XferMode::ansi,
         "Gr\xFC\xDF"
         "e\r\nHallo\r\n\r\nA\xC4x\r\n" +
             std::string("\0", 1) + "\x1A\x20\r\nEnde"},
        {"-b", tivox::XferMode::binary,
         "Gr\x81\xE1"
         "e\rHallo\x0B"
         "A\x8Ex\r" +
             std::string("\0", 1) + "\x1A\xFE\rEnde"},
        // UTF-8 with Linux line ends; the black square is U+25A0.
        {"-u", tivox::XferMode::utf8,
         "Gr\xC3\xBC\xC3\x9F"
         "e\nHallo\n\nA\xC3\x84x\n" +
             std::string("\0", 1) + "\x1A\xE2\x96\xA0\nEnde"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        fs::remove_all(root);
        fs::create_directories(root);
        DevFile f;
        f.name = "BRIEF   .TVD";
        f.data = letter;
        f.hyper = hyper;
        for (int i = 0; i < 12; ++i) f.extra[i] = static_cast<uint8_t>(0xA0 + i);
        ASSERT_EQ(play({f}, {"-1", c.option}), 0);
        EXPECT_TRUE(seen[0].complete);
        EXPECT_EQ(names(), (std::set<std::string>{"BRIEF.TVD", "BRIEF.TVI"}));
        EXPECT_EQ(read("BRIEF.TVD"), c.pc);
        std::string info =
            kng + le32(static_cast<uint32_t>(letter.size())) + "\x02" + std::string("\0", 1) +
            "\xA0\xA1\xA2\xA3\xA4\xA5\xA6\xA7\xA8\xA9\xAA\xAB" + "ABCDEFGHabcdefgh" + le32(0) +
            "\x05" + le32(7) + "\x06" + le32(10) + "\x07" + le32(31) + "\x08";
        EXPECT_EQ(read("BRIEF.TVI"), info);
        // Back to the device as it came (in ANSI mode but for the black
        // square, which Windows-1252 lacks and which came as a blank).
        Bytes want = letter;
        if (c.mode == tivox::XferMode::ansi) want[25] = 0x20;
        EXPECT_EQ(back_to_device(c.mode, read("BRIEF.TVD"), read("BRIEF.TVI")), want);
        // The pair is in step, as the information file test sees it.
        tivox::switch_bin = c.mode == tivox::XferMode::binary;
        tivox::switch_utf8 = c.mode == tivox::XferMode::utf8;
        char name1[13];
        uint64_t nz = 0;
        uint16_t nhyp = 0;
        fs::current_path(root);
        dos_reset();
        EXPECT_EQ(tivox::info_stat("BRIEF.TVD", name1, &nz, &nhyp), 3);
        EXPECT_EQ(nz, letter.size());
        EXPECT_EQ(nhyp, 2);
    }
}

TEST_F(Receive, ProgressResultLineAndListEntry) {
    DevFile f;
    f.data = Bytes(200, 'x');
    std::vector<bool> cursor_seen;  // while the PC waits for each data block
    f.before_data = [&] { cursor_seen.push_back(m->cursor_visible); };
    file("A.TXT", "a");
    ASSERT_EQ(play({f}), 0);
    EXPECT_EQ(cursor_seen, (std::vector<bool>{true, false, false, false}));
    EXPECT_EQ(seen[0].answers, (V{"F1 0E", "F2 0D", "F1 0E", "F1 0E", "F1 0E", "F1 0E"}));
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
    std::time_t now = std::time(nullptr);
    std::tm t = *std::localtime(&now);
    EXPECT_EQ(e->date,
              static_cast<uint32_t>((t.tm_year + 1900) * 65536 + (t.tm_mon + 1) * 256 + t.tm_mday));
    EXPECT_EQ(tivox::lbef, tivox::LBEF_RECEIVED);
}

TEST_F(Receive, ResultLineGivesTimeAndRateOfTheSameDuration) {
    // 20000 bytes take about two seconds at 115200 Bd: the seconds, their
    // tenth and the rate all come from one duration.
    DevFile f;
    f.data = Bytes(20000, 'x');
    ASSERT_EQ(play({f}), 0);
    const std::string head = "empfangen:  20000 Byte in ";
    std::size_t at = console.find(head);
    ASSERT_NE(at, std::string::npos) << console;
    unsigned s = 0, tenth = 0;
    double rate = 0;
    ASSERT_EQ(
        std::sscanf(console.c_str() + at + head.size(), "%u.%us (%lfkB/s)", &s, &tenth, &rate), 3)
        << console;
    EXPECT_GE(s, 1u);
    EXPECT_LE(tenth, 9u);
    // The durations (ms) that give the rate shown, rounded to a tenth of a
    // kB/s, meet the tenth of a second shown.
    double slowest = 20000 / ((rate - 0.05) * 1.024), fastest = 20000 / ((rate + 0.05) * 1.024);
    EXPECT_GE(slowest, s * 1000 + tenth * 100) << console;
    EXPECT_LT(fastest, s * 1000 + tenth * 100 + 100) << console;
}

TEST_F(Receive, NamesFromTheDevice) {
    fs::create_directories(root / "WORK");
    struct Case {
        std::string raw;
        const char* stored;  // data file created, or nullptr: refused
    } cases[] = {
        {"BRIEF   .TXT", "BRIEF.TXT"},
        {"notiz   .doc", "NOTIZ.DOC"},
        {std::string("KURZ\0\0\0\0\0\0\0\0", 12), "KURZ"},
        {"X       .T  ", "X.T"},
        {"../ETC  .TXT", nullptr},
        {"A/B     .TXT", nullptr},
        {"A\\B     .TXT", nullptr},
        {"C:AUTOEX.BAT", nullptr},
        {"AB\x01     .TXT", nullptr},
        {"AB\x7F     .TXT", nullptr},
        {"A*      .TXT", nullptr},
        {"A?      .TXT", nullptr},
        {"A B     .TXT", nullptr},
        {"        .TXT", nullptr},
        {std::string(12, '\0'), nullptr},
        {".       .   ", nullptr},
        {"..      .   ", nullptr},
        {"..", nullptr},
        {"ABCDEFGHIJKL", nullptr},
        {"ABC.DEF.GHI ", nullptr},
        {"ABC.DEFG    ", nullptr},
        {"ABCDEFGHI.TX", nullptr},
        // A last character that is already the information file's I: the
        // data file alone. X.TVI itself would be a lone information file.
        {"CONFIG  .INI", "CONFIG.INI"},
        {"brief   .wri", "BRIEF.WRI"},
        {"NOTIZ   .TVI", nullptr},
        {"notiz   .tvi", nullptr},
        // DOS device names, with any extension or none.
        {"CON     .TXT", nullptr},
        {"con     .   ", nullptr},
        {"PRN     .   ", nullptr},
        {"AUX     .DAT", nullptr},
        {"Nul     .TVD", nullptr},
        {"CLOCK$  .   ", nullptr},
        {"COM1    .TXT", nullptr},
        {"com9    .   ", nullptr},
        {"LPT1    .DOC", nullptr},
        {"LPT9    .TXT", nullptr},
        {std::string("NUL\0\0\0\0\0\0\0\0\0", 12), nullptr},
        // Names that only begin like one.
        {"COM     .TXT", "COM.TXT"},
        {"COM10   .TXT", "COM10.TXT"},
        {"CONFIG  .TXT", "CONFIG.TXT"},
        {"LPTX    .TXT", "LPTX.TXT"},
        {"NULL    .TXT", "NULL.TXT"},
        {"CLOCK   .TXT", "CLOCK.TXT"},
    };
    std::vector<DevFile> send;
    for (const auto& c : cases) {
        DevFile f;
        f.name = c.raw;
        f.data = bytes("x");
        f.rest.fill('Z');  // what follows the name is no part of it
        send.push_back(f);
    }
    ASSERT_EQ(play(send, {"-1"}, "WORK"), 0);
    std::set<std::string> want;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(testing::PrintToString(c.raw));
        if (c.stored) {
            EXPECT_TRUE(seen[i].complete);
            want.insert(c.stored);
            EXPECT_EQ(read("WORK/" + std::string(c.stored)), "x");
        } else {
            EXPECT_EQ(seen[i].answers, (V{"F1 0E", "F3 0C"}));
        }
    }
    // The information files beside them (none for CONFIG.INI and BRIEF.WRI);
    // nothing anywhere else.
    want.insert({"BRIEF.TXI", "NOTIZ.DOI", "KURZ.I", "X.TI", "COM.TXI", "COM10.TXI", "CONFIG.TXI",
                 "LPTX.TXI", "NULL.TXI", "CLOCK.TXI"});
    EXPECT_EQ(names("WORK"), want);
    EXPECT_EQ(names(), (std::set<std::string>{"WORK"}));
    EXPECT_TRUE(has("\n\rungültiger Dateiname '../ETC  .TXT': Datei abgelehnt\n\r")) << console;
    EXPECT_TRUE(has("\n\rungültiger Dateiname 'AB?     .TXT': Datei abgelehnt\n\r"));
    EXPECT_TRUE(has("\n\rungültiger Dateiname 'CON     .TXT': Datei abgelehnt\n\r"));
    EXPECT_TRUE(has("\n\rungültiger Dateiname 'NOTIZ   .TVI': Datei abgelehnt\n\r"));
}

TEST_F(Receive, ANameEndingInIIsItsDataFileAlone) {
    // CONFIG.INI: the information file would take the very same name. The
    // file arrives whole, its header bytes, hypertext and position marks go
    // nowhere, and a taken name gets a counter by the data file alone.
    file("CONFIG.INI", "alt");
    DevFile f;
    f.name = "CONFIG  .INI";
    f.data = {'[', 'a', ']', 0x00, 0x05, 0x0D, 'x', '=', '1', 0x0D};
    f.hyper = bytes("ABCDEFGH");
    for (int i = 0; i < 12; ++i) f.extra[i] = static_cast<uint8_t>(0xA0 + i);
    ASSERT_EQ(play({f}), 0);
    EXPECT_TRUE(seen[0].complete);
    EXPECT_EQ(read("CONFIG.INI"), "alt");
    EXPECT_EQ(read("CONFIG_1.INI"), "[a]\r\nx=1\r\n");
    EXPECT_EQ(names(), (std::set<std::string>{"CONFIG.INI", "CONFIG_1.INI"}));
    EXPECT_TRUE(has("\rDatei 'CONFIG_1.INI' empfangen:  10 Byte in ")) << console;
    const tivox::FILE_LIST_STRUCT* e = listed("CONFIG_1.INI");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->size, 10u);
}

TEST_F(Receive, TakenNamesGetACounter) {
    file("BRIEF.TXT", "alt");
    file("LONGNAME.TVD", "alt");
    file("ABC.TVI", "lone information file");
    fs::create_directories(root / "MAPPE");
    file("GEHEIM.TXT", "geheim");
    fs::permissions(root / "GEHEIM.TXT", fs::perms::none);
    std::vector<DevFile> send;
    for (const char* n : {"BRIEF   .TXT", "LONGNAME.TVD", "LONGNAME.TVD", "ABC     .TVD",
                          "MAPPE   .   ", "GEHEIM  .TXT"}) {
        DevFile f;
        f.name = n;
        f.data = bytes("neu");
        send.push_back(f);
    }
    ASSERT_EQ(play(send), 0);
    fs::permissions(root / "GEHEIM.TXT", fs::perms::owner_all);
    for (const auto& s : seen) EXPECT_TRUE(s.complete);
    EXPECT_EQ(read("BRIEF.TXT"), "alt");
    EXPECT_EQ(read("BRIEF__1.TXT"), "neu");
    EXPECT_EQ(read("LONGNAME.TVD"), "alt");
    EXPECT_EQ(read("LONGNAM1.TVD"), "neu");
    EXPECT_EQ(read("LONGNAM2.TVD"), "neu");
    EXPECT_EQ(read("ABC.TVI"), "lone information file");
    EXPECT_EQ(read("ABC____1.TVD"), "neu");
    EXPECT_TRUE(fs::is_directory(root / "MAPPE"));
    EXPECT_EQ(read("MAPPE__1"), "neu");
    EXPECT_EQ(read("GEHEIM.TXT"), "geheim");
    EXPECT_EQ(read("GEHEIM_1.TXT"), "neu");
    EXPECT_TRUE(has("Datei 'LONGNAM2.TVD' empfangen:"));
}

TEST_F(Receive, AllCounterNamesTakenIsARefusal) {
    // ABCDEFGH.TXT and every counter form of it, 1 to 9999.
    file("ABCDEFGH.TXT", "0");
    for (unsigned i = 1; i <= 9999; ++i) {
        std::string n = "ABCDEFGH";
        std::string d = std::to_string(i);
        n.replace(8 - d.size(), d.size(), d);
        std::ofstream(root / (n + ".TXT"));
    }
    DevFile f;
    f.name = "ABCDEFGH.TXT";
    f.data = bytes("neu");
    // Once the last counter form is free again, the same file takes it.
    after_first = [&] { fs::remove(root / "ABCD9999.TXT"); };
    ASSERT_EQ(play({f, f}), 0);
    EXPECT_EQ(seen[0].answers, (V{"F1 0E", "F3 0C"}));
    EXPECT_TRUE(has("\n\rkein freier Dateiname für 'ABCDEFGH.TXT': Datei abgelehnt\n\r"))
        << console;
    EXPECT_TRUE(seen[1].complete);
    EXPECT_EQ(read("ABCD9999.TXT"), "neu");
    EXPECT_EQ(names().size(), 10001u);  // and ABCD9999.TXI
    EXPECT_EQ(read("ABCDEFGH.TXT"), "0");
}

TEST_F(Receive, SpaceNeedDoesNotWrap) {
    // 0xFFFFFFF0 + 8 * 2 + 12 is just over 4 GiB: no disk has that free here.
    DevFile f;
    f.nz = 0xFFFFFFF0u;
    f.count = 2;
    f.data = bytes("x");
    ASSERT_EQ(play({f}), 0);
    EXPECT_EQ(seen[0].answers, (V{"F1 0E", "F3 0C"}));
    EXPECT_TRUE(has("\n\rzu wenig Speicher am PC: benötigt:4194305kB  verfügbar:")) << console;
    EXPECT_TRUE(names().empty());
}

TEST_F(Receive, DataPhaseEdges) {
    struct Case {
        const char* what;
        DevFile f;
        V answers;
        std::string data;
        uint32_t recorded;
        std::string hyper;
    };
    auto make = [](std::string data, std::optional<uint32_t> nz, uint8_t last,
                   std::string hyper = "", std::optional<uint16_t> count = {},
                   std::optional<uint8_t> first = {}) {
        DevFile f;
        f.data = bytes(data);
        f.nz = nz;
        f.last_type = last;
        f.hyper = bytes(hyper);
        f.count = count;
        f.first_type = first;
        return f;
    };
    const std::string b64(64, 'b');
    Case cases[] = {
        {"empty file", make("", {}, 0x04), {"F1 0E", "F2 0D", "F1 0E"}, "", 0, ""},
        {"0x04 before the announced length",
         make(b64, 200, 0x04),
         {"F1 0E", "F2 0D", "F1 0E"},
         b64,
         64,
         ""},
        {"0x03 that uses up the length ends it",
         make(b64, 64, 0x03),
         {"F1 0E", "F2 0D", "F1 0E"},
         b64,
         64,
         ""},
        {"bytes beyond the length are not taken",
         make(b64, 10, 0x04),
         {"F1 0E", "F2 0D", "F1 0E"},
         std::string(10, 'b'),
         10,
         ""},
        {"hypertext beyond the count is not taken",
         make("x", {}, 0x04, "12345678abcdefgh", 1),
         {"F1 0E", "F2 0D", "F1 0E", "F1 0E"},
         "x",
         1,
         "12345678"},
        {"another block right after the header",
         make("", 5, 0x04, "", {}, 0x05),
         {"F1 0E", "F2 0D", "F1 0E"},
         "",
         0,
         ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root);
        fs::create_directories(root);
        ASSERT_EQ(play({c.f}), 0);
        EXPECT_EQ(seen[0].answers, c.answers);
        EXPECT_EQ(read("BRIEF.TXT"), c.data);
        std::string info = read("BRIEF.TXI");
        ASSERT_GE(info.size(), 43u);
        EXPECT_EQ(info.substr(25, 4), le32(c.recorded));
        EXPECT_EQ(info.substr(43), c.hyper);
        EXPECT_TRUE(has("empfangen: "));
        uint32_t nz = c.f.nz.value_or(static_cast<uint32_t>(c.f.data.size()));
        EXPECT_TRUE(has(" " + std::to_string(nz) + " Byte in ")) << console;
    }
    // Nothing but "   0%" for an empty file.
    EXPECT_FALSE(has("%\b\b\b\b  0%"));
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
        fs::remove_all(root);
        fs::create_directories(root);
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
        fs::remove_all(root);
        fs::create_directories(root);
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
