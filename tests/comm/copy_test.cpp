// SPDX-License-Identifier: GPL-3.0-or-later
// Copying and storing PC files in the virtual device with the whole program:
// the question and its answer by the very next key command, files in the
// device's form with what their information files kept, in each mode, and
// what the device, the console and the disk show when a step fails.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "comm/browser/file_list.h"
#include "device/file_store.h"
#include "tests/comm/comm_fixture.h"
#include "tests/support/sim_fixture.h"

using namespace commtest;

namespace {

const std::string COPY = "cmd+13\n", STORE = "cmd+234\n", YES = "cmd+245\n", NO = "cmd+1345\n",
                  ABORT = "cmd+1\n", SPEAK_DIR = "cmd+1236\n", NEXT = "6\n",
                  MARK_ALL = "cmd+123456\n";

V operator+(V a, const V& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string le32(uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    return s;
}

// An information file as a reception leaves it.
std::string info_file(uint32_t recorded, const std::string& stored12, const std::string& records,
                      const std::vector<std::pair<uint32_t, uint8_t>>& marks) {
    std::string v = "tivox-Informationsdatei\r\n" + le32(recorded);
    v.push_back(static_cast<char>(records.size() / 8));
    v.push_back(static_cast<char>(records.size() / 8 >> 8));
    v += stored12 + records;
    for (auto [at, code] : marks) v += le32(at) + std::string(1, static_cast<char>(code));
    return v;
}

std::string str(const std::vector<uint8_t>& v) {
    return std::string(v.begin(), v.end());
}

const V menu = {"Menü Dateiverwaltung, Empfangen"};

// C:\ with one letter: the list is BRIEF.TXT alone.
class Copy : public Comm {
   protected:
    void SetUp() override { file("BRIEF.TXT", "Hallo\r\n"); }
};

TEST_F(Copy, OnlyTheVeryNextCommandAnswersTheQuestion) {
    const V ask_copy = {"eine Datei", "vom Peh Zeh kopieren?", "ja, nein, Abbruch?"};
    const V ask_store = {"eine Datei", "vom Peh Zeh speichern?", "ja, nein, Abbruch?"};
    const V brief = {"brief", "./1", "txt"};
    struct Case {
        std::string chords;
        V heard;
        bool sent, flash;
    } cases[] = {
        {COPY + YES, ask_copy + menu, true, false},
        {STORE + YES, ask_store + menu, true, true},
        {COPY + NO, ask_copy + V{"abgerochen"}, false, false},
        {STORE + ABORT, ask_store + V{"abgerochen"}, false, false},
        {COPY + SPEAK_DIR + YES, ask_copy + V{"Verzeichnis", "c:\\/1", "ungültiger Befehl"}, false,
         false},
        {STORE + NEXT + YES, ask_store + V{"keine weitere Datei", "ungültiger Befehl"}, false,
         false},
        {COPY + SPEAK_DIR + ABORT, ask_copy + V{"Verzeichnis", "c:\\/1", "ungültiger Befehl"},
         false, false},
        // A yes answers only once.
        {COPY + YES + YES, ask_copy + menu + V{"ungültiger Befehl"}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chords);
        EXPECT_EQ(hear(NEXT + c.chords), V(brief) + c.heard);
        ASSERT_EQ(dev->store.files.size(), c.sent ? 1u : 0u);
        if (c.sent) {
            EXPECT_EQ(dev->store.files[0].name, "BRIEF.TXT");
            EXPECT_EQ(str(dev->store.files[0].data), "Hallo\r");
            EXPECT_EQ(dev->store.files[0].flash, c.flash);
        }
        // The mark the command set goes with the file sent, else it stays.
        EXPECT_EQ(tivox::is_marked(), c.sent ? 0 : 1);
        EXPECT_EQ(tivox::lbef, tivox::LBEF_NONE);
    }
}

TEST_F(Copy, FilesGoBackInTheDevicesFormWithTheirRecordsAndMarks) {
    // As a reception in each mode leaves a letter with umlauts, line ends, an
    // empty line and position marks at 0, beside a line end and at the end.
    const std::string device_text =
        "Gr\x81\xE1"
        "e\x0B\rZeile\r";  // Grüße, CP850
    struct Case {
        std::string mode;
        std::string pc;  // the PC file
    } cases[] = {
        {"-t",
         "Gr\x81\xE1"
         "e\r\n\r\n\r\nZeile\r\n"},
        {"-w",
         "Gr\xFC\xDF"
         "e\r\n\r\n\r\nZeile\r\n"},
        {"-b", device_text},
        {"-u",
         "Gr\xC3\xBC\xC3\x9F"
         "e\n\n\nZeile\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const std::string& dev_data = device_text;
        std::vector<vdev::Mark> marks = {
            {0, 0x05}, {7, 0x07}, {static_cast<uint32_t>(dev_data.size()), 0x09}};
        std::vector<uint8_t> stream = vdev::make_stream(dev_data, marks);
        // The marks' records hold their positions in the stream.
        std::vector<std::pair<uint32_t, uint8_t>> recs;
        for (std::size_t i = 0; i + 1 < stream.size(); ++i)
            if (stream[i] == 0 && stream[i + 1] >= 2) {
                recs.push_back({static_cast<uint32_t>(i), stream[i + 1]});
                ++i;
            }
        ASSERT_EQ(recs.size(), 3u);
        std::string stored = std::string("\x11\x12\x13\x14", 4) + le32(2001 * 65536 + 2 * 256 + 3) +
                             std::string("\x20\x02\x00\x01", 4);
        std::string records(3 * 8, '\x42');
        file("BRIEF.TVD", c.pc);
        file("BRIEF.TVI", info_file(static_cast<uint32_t>(stream.size()), stored, records, recs));
        for (const std::string& cmd : {COPY, STORE}) {
            play(NEXT + cmd + YES, {"-1", c.mode});
            ASSERT_EQ(dev->store.files.size(), 1u) << console;
            const vdev::DeviceFile& f = dev->store.files[0];
            EXPECT_EQ(f.data, stream);
            EXPECT_EQ(str(f.hypertext), records);
            std::string want_info = stored;
            want_info[11] = cmd == STORE ? 1 : 0;
            EXPECT_EQ(str(std::vector<uint8_t>(f.info.begin(), f.info.end())), want_info);
            EXPECT_EQ(f.flash, cmd == STORE);
        }
    }
}

TEST_F(Copy, AFailingStepIsReportedAndTheFileStaysMarked) {
    const V ask = {
        "brief", "./1", "txt", "eine Datei", "vom Peh Zeh kopieren?", "ja, nein, Abbruch?"};
    const V left = {"eine Datei bleibt markiert", "Menü Dateiverwaltung, Empfangen"};
    // What the user hears after the question (nothing more when the device
    // dropped the link), and whether the device kept the file anyway (it had
    // every byte when its last acknowledgement went astray).
    struct Case {
        std::string fault;
        V heard;
        bool kept;
    } cases[] = {
        {"refuse\n", V{"zu wenig Speicher, Übertragung abgebrochen"} + left, false},
        {"fault header-ack wrong F3 0C\n", {}, false},
        {"fault decision wrong F5 0A\n", V{"Übertragungsfehler"} + left, false},
        {"fault decision late 11000\n", {}, false},
        {"fault data-ack silent 2000\n", {}, true},
        {"fault data-ack wrong F3 0C\n", V{"Übertragungsfehler"} + left, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        play(NEXT + COPY + c.fault + YES);
        EXPECT_EQ(heard, ask + c.heard);
        EXPECT_EQ(dev->store.files.size(), c.kept ? 1u : 0u);
        EXPECT_TRUE(console_has("\n\rDatei \"BRIEF.TXT\" ")) << console;
        EXPECT_TRUE(
            console_has(c.fault == "refuse\n" ? " zu wenig Speicher!" : " Übertragung abgebrochen"))
            << console;
        EXPECT_FALSE(console_has(" kopiert:")) << console;
        EXPECT_TRUE(m->cursor_visible);
        EXPECT_EQ(tivox::is_marked(), 1);
        EXPECT_EQ(testsupport::read_file(root / "BRIEF.TXT"),
                  (std::vector<uint8_t>{'H', 'a', 'l', 'l', 'o', '\r', '\n'}));
    }
}

}  // namespace

namespace {

// Device -> PC -> device: the virtual device sends a letter, the PC stores it
// with its information file, and the device copies it back.
TEST_F(Comm, ALetterFromTheDeviceComesBackAsItLeftInEachMode) {
    // Code page 850 umlauts, line ends, an empty line, a data byte 0x00, and
    // position marks at 0, on both sides of a line end and at the very end.
    const std::string content(
        "Liebe Anna,\x0Bwie geht es dir?\rSch\x94ne Gr\x81\xE1"
        "e\r\0Hans",
        47);
    const std::vector<vdev::Mark> marks = {
        {0, 0x05}, {28, 0x06}, {29, 0x07}, {static_cast<uint32_t>(content.size()), 0x08}};
    ASSERT_EQ(content[28], '\r');
    const std::vector<uint8_t> stream = vdev::make_stream(content, marks);
    const std::string records = "\x01\x02\x03\x04\x05\x06\x07\x08hypertxt";
    const std::string hdr = "\x21\x22\x23\x24\x25\x26\x27\x28\x29\x2A\x2B\x2C";

    testsupport::TempDir host;  // the device's side, outside the drive
    const fs::path letter = host.path() / "brief.tvd";
    testsupport::write_file(letter, stream);
    std::ofstream(host.path() / "brief.tvd.hyp", std::ios::binary) << records;
    std::ofstream(host.path() / "brief.tvd.hdr", std::ios::binary) << hdr;
    fs::current_path(root);

    for (const char* mode : {"-t", "-w", "-b", "-u"}) {
        SCOPED_TRACE(mode);
        fs::remove(root / "BRIEF.TVD");
        fs::remove(root / "BRIEF.TVI");
        play("send " + letter.string() + " as BRIEF.TVD\nwait 500\n" +
                 "type *.tvd\ncmd+space\n6\n" + COPY + YES,
             {"-1", mode});
        ASSERT_TRUE(fs::exists(root / "BRIEF.TVI")) << console;
        ASSERT_EQ(dev->store.files.size(), 1u) << console;
        const vdev::DeviceFile& back = dev->store.files[0];
        EXPECT_EQ(back.data, stream);
        EXPECT_EQ(str(back.hypertext), records);
        std::string want = hdr;
        want[11] = 0;  // copied into the working memory
        EXPECT_EQ(std::string(back.info.begin(), back.info.end()), want);
        EXPECT_EQ(heard.back(), "Menü Dateiverwaltung, Empfangen");
    }
}

}  // namespace

namespace {

// UTF-8 mode, whole program: a Linux letter (a byte-order mark, umlauts, a
// euro sign, a dash, typographic quotation marks, an empty line, a tab, and
// a Windows-1252 byte) is spoken with its length on the device, announced
// with it in the header and sent as exactly that many bytes.
TEST_F(Comm, Utf8ModeSpeaksAnnouncesAndSendsTheSameLength) {
    file("BRIEF.TXT",
         "\xEF\xBB\xBFLiebe J\xC3\xBCrgen,\n\n\tes kostet 5 \xE2\x82\xAC \xE2\x80\x93 "
         "\xE2\x80\x9Egut\xE2\x80\x9C, Gr\xFC\xDF"
         "e!\n");
    const std::string sent =
        "Liebe J\x81rgen,\x0B\tes kostet 5 EUR - \"gut\", Gr\x81\xE1"
        "e!\r";
    play(NEXT + "cmd+145\n" + COPY + YES, {"-1", "-u"});
    const std::string size = "#" + std::to_string(sent.size());
    auto spoken = std::find(heard.begin(), heard.end(), "Größe");
    ASSERT_NE(spoken, heard.end()) << testing::PrintToString(heard);
    ASSERT_LT(spoken + 2, heard.end());
    EXPECT_EQ(spoken[1], size);
    EXPECT_EQ(spoken[2], "bait");
    ASSERT_EQ(dev->store.files.size(), 1u) << console;
    EXPECT_EQ(str(dev->store.files[0].data), sent);
    ASSERT_EQ(dev->transfers.size(), 1u);
    EXPECT_EQ(dev->transfers[0].bytes, sent.size());
    EXPECT_TRUE(console_has(" kopiert:  " + std::to_string(sent.size()) + " Byte in ")) << console;
}

TEST_F(Copy, AfterASpokenShortageYesStillSendsAndTheDeviceRefuses) {
    play("memory 20 20 0\n" + NEXT + COPY + YES);
    EXPECT_EQ(heard,
              (V{"brief", "./1", "txt", "zu wenig Speicher vorhanden", "#1", "kilobait benötigt",
                 "#0", "kilobait frei", "zu wenig Speicher, Übertragung abgebrochen",
                 "eine Datei bleibt markiert"} +
               menu));
    EXPECT_TRUE(dev->store.files.empty());
    ASSERT_EQ(dev->transfers.size(), 1u);
    EXPECT_EQ(dev->transfers[0].result, vdev::Transfer::Result::refused);
}

TEST_F(Copy, StoringBeyondTheFreeFixspeicherReorganisesItFirst) {
    // 7 + 29 bytes needed; 10 free at once, 1000 more after reorganising.
    play("memory 100000 10 1000\n" + NEXT + STORE + YES);
    EXPECT_EQ(dev->reorganisations, 1u);
    EXPECT_TRUE(
        console_has("\n\rFixspeicher neu ordnen!\r                         \r\n\rDatei "
                    "\"BRIEF.TXT\" "))
        << console;
    ASSERT_EQ(dev->store.files.size(), 1u);
    EXPECT_TRUE(dev->store.files[0].flash);

    // Copying never reorganises.
    play("memory 100000 10 1000\n" + NEXT + COPY + YES);
    EXPECT_EQ(dev->reorganisations, 0u);
    EXPECT_EQ(dev->store.files.size(), 1u);
}

}  // namespace
