// SPDX-License-Identifier: GPL-3.0-or-later
// Receiving from the virtual device: its `send` script step sends a host
// file in the device's form; tivoxcom stores it, lists it and speaks it,
// turns it into the PC's form in every mode, names it, and refuses what it
// cannot take. A `fault header wrong` step puts a header of the test's own
// (any name, length or record count) in place of the device's.
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <string>

#include "comm/browser/file_list.h"
#include "comm/transfer/info.h"
#include "comm/transfer/translate.h"
#include "tests/comm/comm_fixture.h"
#include "tests/support/sim_fixture.h"
#include "tests/transfer/send_rules.h"

using namespace commtest;

namespace {

std::string read(const fs::path& p) {
    auto b = testsupport::read_file(p);
    return std::string(b.begin(), b.end());
}

std::string le32(uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
    return s;
}

std::set<std::string> names(const fs::path& dir) {
    std::set<std::string> s;
    for (const auto& e : fs::directory_iterator(dir)) s.insert(e.path().filename().string());
    return s;
}

// The list entry of `name`, or nullptr.
const tivox::FILE_LIST_STRUCT* listed(const char* name) {
    for (int i = 0; i < tivox::flist_cnt; ++i)
        if (std::string(reinterpret_cast<const char*>(tivox::flist[i].name)) == name)
            return &tivox::flist[i];
    return nullptr;
}

// The script step that has the device send host file `path` as `name`.
std::string send_step(const fs::path& path, const std::string& name) {
    return "send " + path.string() + " as " + name + "\n";
}

// The script step that puts this header in place of the next one the
// device sends: the name field (12 bytes as they go), the announced length
// and record count, and the bytes after the name (which the PC does not
// read) all `rest`.
std::string header_instead(const std::string& name12, uint32_t length, uint16_t records = 0,
                           uint8_t rest = 0) {
    uint8_t h[66] = {0x00, 0x01};
    for (int i = 0; i < 4; ++i) h[2 + i] = static_cast<uint8_t>(length >> (8 * i));
    h[6] = static_cast<uint8_t>(records);
    h[7] = static_cast<uint8_t>(records >> 8);
    for (std::size_t i = 0; i < 12 && i < name12.size(); ++i)
        h[20 + i] = static_cast<uint8_t>(name12[i]);
    for (int i = 32; i < 66; ++i) h[i] = rest;
    std::string line = "fault header wrong";
    for (uint8_t b : h) {
        char x[4];
        std::snprintf(x, sizeof x, " %02X", b);
        line += x;
    }
    return line + "\n";
}

// The device stream the PC's files give back: the data file by the send
// rules, the position marks put back at their recorded places.
std::vector<uint8_t> back_to_device(tivox::XferMode mode, const std::string& pc,
                                    const std::string& info) {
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

using Result = vdev::Transfer::Result;

TEST_F(Comm, FileFromTheDeviceIsStoredListedAndSpoken) {
    // The letter in the device's form, with a position mark and two
    // hypertext records beside it.
    const std::string letter =
        "Liebe Anna,\x0bSch\x94ne Gr\x81\xe1"
        "e\r" +
        std::string("\0\x05", 2) + "Dein Hans";
    folder("WORK");
    file("brief.tvd", letter);
    file("brief.tvd.hyp", "ABCDEFGHabcdefgh");
    EXPECT_EQ(play("send " + (root / "brief.tvd").string() + " as BRIEF.TVD\nwait 200\n6\n6\n",
                   {"-1"}, "WORK"),
              0);
    EXPECT_EQ(read(root / "WORK" / "BRIEF.TVD"),
              "Liebe Anna,\r\n\r\nSch\x94ne Gr\x81\xe1"
              "e\r\nDein Hans");
    std::string info = read(root / "WORK" / "BRIEF.TVI");
    ASSERT_EQ(info.size(), 43u + 16 + 5);
    EXPECT_EQ(info.substr(0, 25), "tivox-Informationsdatei\r\n");
    EXPECT_EQ(info.substr(43, 16), "ABCDEFGHabcdefgh");
    EXPECT_EQ(info.substr(59, 5), std::string("\x19\0\0\0\x05", 5));  // the mark at 25
    EXPECT_TRUE(console_has("Datei 'BRIEF   .TVD' empfangen: "));
    // The new file is in the list at once (the information file only when
    // the list is read again).
    EXPECT_EQ(heard, (V{"übergeordnetes Verzeichnis", "brief", "./1", "tvd"}));
}

TEST_F(Comm, TransfersThatTheDeviceBreaksOff) {
    struct Case {
        const char* fault;
        const char* trace;
        const char* why;  // the end of the line that names the failure
    } cases[] = {
        {"fault data:2 damaged", " err6:4 ", "CRC-Empfangsfehler!"},
        {"fault data silent 3000", " err4:8 ", "Verbindung unterbrochen!"},
        {"fault hypertext late 1500", " err4:8 ", "Verbindung unterbrochen!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        fs::remove_all(root / "WORK");
        folder("WORK");
        file("lang.txt", std::string(300, 'x'));
        file("lang.txt.hyp", "12345678");
        file("ok.txt", "ok");
        EXPECT_EQ(play(std::string(c.fault) + "\nsend " + (root / "lang.txt").string() +
                           " as LANG.TXT\nwait 3000\nsend " + (root / "ok.txt").string() + "\n",
                       {"-1", "-debug"}, "WORK"),
                  0);
        EXPECT_TRUE(console_has(c.trace)) << console;
        EXPECT_TRUE(console_has("\n\r Übertragungsfehler 002 \n\r"));
        EXPECT_FALSE(console_has("'LANG    .TXT' empfangen: "));
        EXPECT_TRUE(
            console_has("\n\rDatei 'LANG.TXT' nicht empfangen: " + std::string(c.why) + "\n\r"))
            << console;
        // What arrived stays; the information file keeps the announced length.
        std::string info = read(root / "WORK" / "LANG.TXI");
        ASSERT_GE(info.size(), 43u);
        EXPECT_EQ(info.substr(25, 4), std::string("\x2c\x01\0\0", 4));
        EXPECT_LT(fs::file_size(root / "WORK" / "LANG.TXT"), 300u);
        // The connection is set up anew and the next file arrives.
        EXPECT_EQ(read(root / "WORK" / "OK.TXT"), "ok");
        EXPECT_TRUE(m->cursor_visible);
    }
}

TEST_F(Comm, ANameEndingInTheInformationFilesIHasNoInformationFile) {
    // The information file takes the name with its last character made I:
    // for a name that already ends in I both would be one file. Such a file
    // arrives as its data file alone. X.TVI itself is refused: beside no
    // X.TVD it would be taken for a lone information file and deleted at the
    // next start. The next file arrives as usual.
    struct Case {
        const char* name;
        bool stored;
    } cases[] = {{"NOTIZ.TVI", false}, {"DATEN.ABI", true}, {"CONFIG.INI", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root / "WORK");
        folder("WORK");
        file("data.txt", "Daten, die ankommen sollen");
        file("ok.txt", "ok");
        EXPECT_EQ(play("send " + (root / "data.txt").string() + " as " + c.name + "\nsend " +
                           (root / "ok.txt").string() + "\n",
                       {"-1"}, "WORK"),
                  0);
        std::string base = std::string(c.name).substr(0, std::string(c.name).find('.'));
        std::string padded = base + std::string(8 - base.size(), ' ') + (c.name + base.size());
        ASSERT_EQ(dev->transfers.size(), 2u);
        if (c.stored) {
            EXPECT_EQ(dev->transfers[0].result, vdev::Transfer::Result::done);
            EXPECT_TRUE(console_has("\rDatei '" + padded + "' empfangen: ")) << console;
            EXPECT_EQ(read(root / "WORK" / c.name), "Daten, die ankommen sollen");
            EXPECT_EQ(fs::file_size(root / "WORK" / c.name), 26u);
        } else {
            EXPECT_EQ(dev->transfers[0].result, vdev::Transfer::Result::refused);
            EXPECT_TRUE(
                console_has("\n\rungültiger Dateiname '" + padded + "': Datei abgelehnt\n\r"))
                << console;
            EXPECT_FALSE(console_has("'" + padded + "' empfangen: "));
            EXPECT_FALSE(fs::exists(root / "WORK" / c.name));
        }
        EXPECT_EQ(read(root / "WORK" / "OK.TXT"), "ok");
        EXPECT_TRUE(fs::exists(root / "WORK" / "OK.TXI"));
        EXPECT_EQ(std::distance(fs::directory_iterator(root / "WORK"), fs::directory_iterator()),
                  c.stored ? 3 : 2);
    }
}

TEST_F(Comm, RoundTripInEveryMode) {
    // A letter in the device's form with position marks at 0, on both sides
    // of a line end and at the very end, an empty line, umlauts, a zero
    // byte; two hypertext records and the header's own bytes.
    const std::vector<uint8_t> letter = {0x00, 0x05, 'G',  'r',  0x81, 0xE1, 'e',  0x00, 0x06,
                                         0x0D, 0x00, 0x07, 'H',  'a',  'l',  'l',  'o',  0x0B,
                                         'A',  0x8E, 'x',  0x0D, 0x00, 0x01, 0x1A, 0xFE, 0x0D,
                                         'E',  'n',  'd',  'e',  0x00, 0x08};
    file("dev/brief.tvd", std::string(letter.begin(), letter.end()));
    file("dev/brief.tvd.hyp", "ABCDEFGHabcdefgh");
    file("dev/brief.tvd.hdr", "\xA0\xA1\xA2\xA3\xA4\xA5\xA6\xA7\xA8\xA9\xAA\xAB");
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
        fs::remove_all(root / "WORK");
        folder("WORK");
        ASSERT_EQ(
            play(send_step(root / "dev" / "brief.tvd", "BRIEF.TVD"), {"-1", c.option}, "WORK"), 0);
        ASSERT_EQ(dev->transfers.size(), 1u);
        EXPECT_EQ(dev->transfers[0].result, Result::done);
        const fs::path work = root / "WORK";
        EXPECT_EQ(names(work), (std::set<std::string>{"BRIEF.TVD", "BRIEF.TVI"}));
        EXPECT_EQ(read(work / "BRIEF.TVD"), c.pc);
        std::string info =
            "tivox-Informationsdatei\r\n" + le32(static_cast<uint32_t>(letter.size())) + "\x02" +
            std::string("\0", 1) + "\xA0\xA1\xA2\xA3\xA4\xA5\xA6\xA7\xA8\xA9\xAA\xAB" +
            "ABCDEFGHabcdefgh" + le32(0) + "\x05" + le32(7) + "\x06" + le32(10) + "\x07" +
            le32(31) + "\x08";
        EXPECT_EQ(read(work / "BRIEF.TVI"), info);
        // Back to the device as it came (in ANSI mode but for the black
        // square, which Windows-1252 lacks and which came as a blank).
        std::vector<uint8_t> want = letter;
        if (c.mode == tivox::XferMode::ansi) want[25] = 0x20;
        EXPECT_EQ(back_to_device(c.mode, read(work / "BRIEF.TVD"), read(work / "BRIEF.TVI")), want);
        // The pair is in step, as the information file test sees it.
        tivox::switch_bin = c.mode == tivox::XferMode::binary;
        tivox::switch_utf8 = c.mode == tivox::XferMode::utf8;
        char name1[13];
        uint64_t nz = 0;
        uint16_t nhyp = 0;
        fs::current_path(work);
        dos_reset();
        EXPECT_EQ(tivox::info_stat("BRIEF.TVD", name1, &nz, &nhyp), tivox::INFO_IN_STEP);
        EXPECT_EQ(nz, letter.size());
        EXPECT_EQ(nhyp, 2);
        fs::current_path(root);
    }
}

TEST_F(Comm, ResultLineGivesTimeAndRateOfTheSameDuration) {
    // 20000 bytes take about two seconds at 115200 Bd: the seconds, their
    // tenth and the rate all come from one duration.
    folder("WORK");
    file("dev/x.txt", std::string(20000, 'x'));
    ASSERT_EQ(play(send_step(root / "dev" / "x.txt", "BRIEF.TXT"), {"-1"}, "WORK"), 0);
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

TEST_F(Comm, NamesFromTheDevice) {
    struct Case {
        std::string raw;     // the header's name field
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
    folder("WORK");
    file("dev/x.txt", "x");
    std::string script;
    for (const auto& c : cases)  // what follows the name is no part of it
        script += header_instead(c.raw, 1, 0, 'Z') + send_step(root / "dev" / "x.txt", "X.TXT");
    ASSERT_EQ(play(script, {"-1"}, "WORK"), 0);
    ASSERT_EQ(dev->transfers.size(), std::size(cases));
    std::set<std::string> want;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(testing::PrintToString(c.raw));
        if (c.stored) {
            EXPECT_EQ(dev->transfers[i].result, Result::done);
            want.insert(c.stored);
            EXPECT_EQ(read(root / "WORK" / c.stored), "x");
        } else {
            EXPECT_EQ(dev->transfers[i].result, Result::refused);
        }
    }
    // The information files beside them (none for CONFIG.INI and BRIEF.WRI);
    // nothing anywhere else.
    want.insert({"BRIEF.TXI", "NOTIZ.DOI", "KURZ.I", "X.TI", "COM.TXI", "COM10.TXI", "CONFIG.TXI",
                 "LPTX.TXI", "NULL.TXI", "CLOCK.TXI"});
    EXPECT_EQ(names(root / "WORK"), want);
    EXPECT_EQ(names(root), (std::set<std::string>{"WORK", "dev"}));
    EXPECT_EQ(names(root / "dev"), (std::set<std::string>{"x.txt"}));
    EXPECT_TRUE(console_has("\n\rungültiger Dateiname '../ETC  .TXT': Datei abgelehnt\n\r"))
        << console;
    EXPECT_TRUE(console_has("\n\rungültiger Dateiname 'AB?     .TXT': Datei abgelehnt\n\r"));
    EXPECT_TRUE(console_has("\n\rungültiger Dateiname 'CON     .TXT': Datei abgelehnt\n\r"));
    EXPECT_TRUE(console_has("\n\rungültiger Dateiname 'NOTIZ   .TVI': Datei abgelehnt\n\r"));
}

TEST_F(Comm, ANameEndingInIIsItsDataFileAlone) {
    // CONFIG.INI: the information file would take the very same name. The
    // file arrives whole, its header bytes, hypertext and position marks go
    // nowhere, and a taken name gets a counter by the data file alone.
    file("WORK/CONFIG.INI", "alt");
    file("dev/config.ini", std::string("[a]\0\x05\rx=1\r", 10));
    file("dev/config.ini.hyp", "ABCDEFGH");
    file("dev/config.ini.hdr", "\xA0\xA1\xA2\xA3\xA4\xA5\xA6\xA7\xA8\xA9\xAA\xAB");
    ASSERT_EQ(play(send_step(root / "dev" / "config.ini", "CONFIG.INI"), {"-1"}, "WORK"), 0);
    ASSERT_EQ(dev->transfers.size(), 1u);
    EXPECT_EQ(dev->transfers[0].result, Result::done);
    const fs::path work = root / "WORK";
    EXPECT_EQ(read(work / "CONFIG.INI"), "alt");
    EXPECT_EQ(read(work / "CONFIG_1.INI"), "[a]\r\nx=1\r\n");
    EXPECT_EQ(names(work), (std::set<std::string>{"CONFIG.INI", "CONFIG_1.INI"}));
    EXPECT_TRUE(console_has("\rDatei 'CONFIG_1.INI' empfangen:  10 Byte in ")) << console;
    const tivox::FILE_LIST_STRUCT* e = listed("CONFIG_1.INI");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->size, 10u);
}

TEST_F(Comm, TakenNamesGetACounter) {
    file("WORK/BRIEF.TXT", "alt");
    file("WORK/LONGNAME.TVD", "alt");
    file("WORK/ABC.TVI", "lone information file");
    folder("WORK/MAPPE");
    file("WORK/GEHEIM.TXT", "geheim");
    const fs::path work = root / "WORK";
    fs::permissions(work / "GEHEIM.TXT", fs::perms::none);
    file("dev/neu", "neu");
    std::string script;
    for (const char* n :
         {"BRIEF.TXT", "LONGNAME.TVD", "LONGNAME.TVD", "ABC.TVD", "MAPPE", "GEHEIM.TXT"})
        script += send_step(root / "dev" / "neu", n);
    ASSERT_EQ(play(script, {"-1"}, "WORK"), 0);
    fs::permissions(work / "GEHEIM.TXT", fs::perms::owner_all);
    ASSERT_EQ(dev->transfers.size(), 6u);
    for (const auto& t : dev->transfers) EXPECT_EQ(t.result, Result::done) << t.str();
    EXPECT_EQ(read(work / "BRIEF.TXT"), "alt");
    EXPECT_EQ(read(work / "BRIEF__1.TXT"), "neu");
    EXPECT_EQ(read(work / "LONGNAME.TVD"), "alt");
    EXPECT_EQ(read(work / "LONGNAM1.TVD"), "neu");
    EXPECT_EQ(read(work / "LONGNAM2.TVD"), "neu");
    EXPECT_EQ(read(work / "ABC.TVI"), "lone information file");
    EXPECT_EQ(read(work / "ABC____1.TVD"), "neu");
    EXPECT_TRUE(fs::is_directory(work / "MAPPE"));
    EXPECT_EQ(read(work / "MAPPE__1"), "neu");
    EXPECT_EQ(read(work / "GEHEIM.TXT"), "geheim");
    EXPECT_EQ(read(work / "GEHEIM_1.TXT"), "neu");
    EXPECT_TRUE(console_has("Datei 'LONGNAM2.TVD' empfangen:"));
}

TEST_F(Comm, AllCounterNamesTakenIsARefusal) {
    // ABCDEFGH.TXT and every counter form of it, 1 to 9999.
    const fs::path work = root / "WORK";
    file("WORK/ABCDEFGH.TXT", "0");
    for (unsigned i = 1; i <= 9999; ++i) {
        std::string n = "ABCDEFGH";
        std::string d = std::to_string(i);
        n.replace(8 - d.size(), d.size(), d);
        std::ofstream(work / (n + ".TXT"));
    }
    file("dev/neu", "neu");
    // Once the last counter form is free again, the same file takes it.
    device_setup = [&](vdev::CommDevice& d) {
        d.on_transfer = [&, first = true](const vdev::Transfer&, const vdev::DeviceFile*) mutable {
            if (first) fs::remove(work / "ABCD9999.TXT");
            first = false;
        };
    };
    const std::string send = send_step(root / "dev" / "neu", "ABCDEFGH.TXT");
    ASSERT_EQ(play(send + send, {"-1"}, "WORK"), 0);
    ASSERT_EQ(dev->transfers.size(), 2u);
    EXPECT_EQ(dev->transfers[0].result, Result::refused);
    EXPECT_TRUE(console_has("\n\rkein freier Dateiname für 'ABCDEFGH.TXT': Datei abgelehnt\n\r"))
        << console;
    EXPECT_EQ(dev->transfers[1].result, Result::done);
    EXPECT_EQ(read(work / "ABCD9999.TXT"), "neu");
    EXPECT_EQ(names(work).size(), 10001u);  // and ABCD9999.TXI
    EXPECT_EQ(read(work / "ABCDEFGH.TXT"), "0");
}

TEST_F(Comm, SpaceNeedDoesNotWrap) {
    // 0xFFFFFFF0 + 8 * 2 + 12 is just over 4 GiB: no disk has that free here.
    folder("WORK");
    file("dev/x.txt", "x");
    ASSERT_EQ(play(header_instead("BRIEF   .TXT", 0xFFFFFFF0u, 2) +
                       send_step(root / "dev" / "x.txt", "BRIEF.TXT"),
                   {"-1"}, "WORK"),
              0);
    ASSERT_EQ(dev->transfers.size(), 1u);
    EXPECT_EQ(dev->transfers[0].result, Result::refused);
    EXPECT_TRUE(console_has("\n\rzu wenig Speicher am PC: benötigt:4194305kB  verfügbar:"))
        << console;
    EXPECT_TRUE(names(root / "WORK").empty());
}

TEST_F(Comm, DataPhaseEdges) {
    // The device's header announces `length` and `records` (header_instead);
    // with `instead` its first data block is that one.
    struct Case {
        const char* what;
        std::string data, hyper;  // the file the device sends
        uint32_t length;
        uint16_t records;
        std::string instead;  // a `fault data:1 wrong` step, or ""
        std::string stored;   // the data file on the PC
        uint32_t recorded;    // the length in the information file
        std::string stored_hyper;
    };
    const std::string b64(64, 'b');
    std::string b64_as_03 = "fault data:1 wrong 00 03";
    for (int i = 0; i < 64; ++i) b64_as_03 += " 62";
    const Case cases[] = {
        {"empty file", "", "", 0, 0, "", "", 0, ""},
        {"0x04 before the announced length", b64, "", 200, 0, "", b64, 64, ""},
        {"0x03 that uses up the length ends it", b64, "", 64, 0, b64_as_03, b64, 64, ""},
        {"bytes beyond the length are not taken", b64, "", 10, 0, "", std::string(10, 'b'), 10, ""},
        {"hypertext beyond the count is not taken", "x", "12345678abcdefgh", 1, 1, "", "x", 1,
         "12345678"},
        {"another block right after the header", "", "", 5, 0, "fault data:1 wrong 00 05", "", 0,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root / "WORK");
        fs::remove_all(root / "dev");
        folder("WORK");
        file("dev/x.txt", c.data);
        if (!c.hyper.empty()) file("dev/x.txt.hyp", c.hyper);
        std::string script = header_instead("BRIEF   .TXT", c.length, c.records);
        if (!c.instead.empty()) script += c.instead + "\n";
        ASSERT_EQ(play(script + send_step(root / "dev" / "x.txt", "BRIEF.TXT"), {"-1"}, "WORK"), 0);
        // Every block the device sent was acknowledged.
        ASSERT_EQ(dev->transfers.size(), 1u);
        EXPECT_EQ(dev->transfers[0].result, Result::done) << dev->transfers[0].str();
        EXPECT_EQ(read(root / "WORK" / "BRIEF.TXT"), c.stored);
        std::string info = read(root / "WORK" / "BRIEF.TXI");
        ASSERT_GE(info.size(), 43u);
        EXPECT_EQ(info.substr(25, 4), le32(c.recorded));
        EXPECT_EQ(info.substr(43), c.stored_hyper);
        EXPECT_TRUE(console_has("empfangen: "));
        EXPECT_TRUE(console_has(" " + std::to_string(c.length) + " Byte in ")) << console;
    }
    // Nothing but "   0%" for an empty file.
    EXPECT_FALSE(console_has("%\b\b\b\b  0%"));
}

}  // namespace

// A file received under the 8.3 name of two case twins (NOTIZ.TXT beside
// notiz.txt and Notiz.txt, which the PC lists as aliases) joins the list
// under its own name; the entries listed before still name the files they
// named, so that deleting one of them never deletes the file just received.
TEST_F(Comm, AFileReceivedBesideCaseTwinsLeavesTheirNamesToThem) {
    file("notiz.txt", "klein");
    file("Notiz.txt", "gross");
    file("dev/neu", "neu");
    const std::string DELETE = "cmd+123\n", YES = "cmd+245\n", NEXT = "6\n";
    // The list: DEV, then the new NOTIZ.TXT and the twins; the third entry is
    // NOTIZ~1.TXT, which named Notiz.txt when the list was read.
    ASSERT_EQ(
        play(send_step(root / "dev" / "neu", "NOTIZ.TXT") + NEXT + NEXT + NEXT + DELETE + YES), 0);
    ASSERT_EQ(dev->transfers.size(), 1u);
    EXPECT_EQ(dev->transfers[0].result, Result::done) << dev->transfers[0].str();
    EXPECT_EQ(heard, (V{"Verzeichnis", "dev", "notiz", "./1", "txt", "notiz", "~/1", "1/1", "./1",
                        "txt", "eine Datei", "am Peh Zeh wirklich löschen? ja, nein, Abbruch",
                        "eine Datei", "gelöscht"}));
    EXPECT_EQ(names(root), (std::set<std::string>{"dev", "notiz.txt", "NOTIZ.TXT", "NOTIZ.TXI"}));
    EXPECT_EQ(read(root / "NOTIZ.TXT"), "neu");
    // The list read again after the deletion names each file once.
    std::map<std::string, std::string> listed_as;
    for (int i = 0; i < tivox::flist_cnt; ++i) {
        const char* n = reinterpret_cast<const char*>(tivox::flist[i].name);
        listed_as[n] = fs::path(dos_resolve(n)).filename().string();
    }
    EXPECT_EQ(listed_as, (std::map<std::string, std::string>{{"DEV", "dev"},
                                                             {"NOTIZ.TXI", "NOTIZ.TXI"},
                                                             {"NOTIZ.TXT", "NOTIZ.TXT"},
                                                             {"NOTIZ~2.TXT", "notiz.txt"}}));
}

// Where a twin holds the upper-case spelling itself (NOTIZ.TXT beside
// notiz.txt, both listed as aliases), the name NOTIZ.TXT is free in the list
// but the host has no file name left for it: the file is refused, and
// neither twin is written over.
TEST_F(Comm, AFileWhoseHostNameATwinHoldsIsRefusedAndOverwritesNothing) {
    file("NOTIZ.TXT", "gross");
    file("notiz.txt", "klein");
    file("dev/neu", "neu");
    ASSERT_EQ(play(send_step(root / "dev" / "neu", "NOTIZ.TXT")), 0);
    ASSERT_EQ(dev->transfers.size(), 1u);
    EXPECT_EQ(dev->transfers[0].result, Result::refused) << dev->transfers[0].str();
    EXPECT_EQ(read(root / "NOTIZ.TXT"), "gross");
    EXPECT_EQ(read(root / "notiz.txt"), "klein");
    EXPECT_EQ(listed("NOTIZ.TXT"), nullptr);
}
