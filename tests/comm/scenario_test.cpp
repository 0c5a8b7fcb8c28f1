// SPDX-License-Identifier: GPL-3.0-or-later
// Scenarios: the device user walks the PC's folders with tivoxcom. Given a
// folder and a device script, when the device presses its chords, then it
// hears these texts, in order ("text" in reading mode 0, "text/m" in mode m,
// "#n" a number, "#n/2" a year).
#include <ctime>
#include <map>

#include "comm/browser/file_list.h"
#include "platform/cp850.h"
#include "tests/comm/comm_fixture.h"
#include "tests/support/file_date.h"

using namespace commtest;

namespace {

// What the device hears while a line is typed: each character, spelled.
V echo(const std::string& typed) {
    V v;
    std::string cp = cp850::from_utf8(typed);
    for (char c : cp) v.push_back(cp850::to_utf8(std::string(1, c)) + "/1");
    return v;
}

V operator+(V a, const V& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const V brief1 = {"brief", "1/1", "./1", "txt"};
const V muell = {"m", "ü/1", "ll", "./1", "txt"};

// C:\WORK with subfolders, files, ".." and an umlaut name.
class Walk : public Comm {
   protected:
    void SetUp() override {
        folder("WORK/ALT");
        folder("WORK/2000");
        file("WORK/BRIEF1.TXT", "hallo");
        file("WORK/Müll.txt", "x");
    }
};

TEST_F(Walk, NextAndPreviousEntryWalkTheListAndStopAtItsEnds) {
    EXPECT_EQ(hear("6\n6\n6\n6\n6\n6\n6\n3\n", "WORK"),
              (V{"übergeordnetes Verzeichnis", "Verzeichnis", "2/1", "0/1", "0/1", "0/1",
                 "Verzeichnis", "alt"} +
               brief1 + muell + V{"keine weitere Datei", "keine weitere Datei"} + muell));
    EXPECT_EQ(tivox::di, 4);

    // At the start: previous speaks "keine weitere Datei", next then the first entry;
    // the command bit moves as well.
    EXPECT_EQ(hear("3\n3\n6\ncmd+6\ncmd+3\n", "WORK"),
              (V{"keine weitere Datei", "keine weitere Datei", "übergeordnetes Verzeichnis",
                 "Verzeichnis", "2/1", "0/1", "0/1", "0/1", "übergeordnetes Verzeichnis"}));
}

TEST_F(Walk, SpokenTextsLeaveThePcInCodePage850) {
    play("6\n6\n6\n6\n6\ncmd+145\n", {"-1"}, "WORK");
    std::string umlaut, groesse;
    for (const auto& h : dev->heard()) {
        if (h.str() == "ü/1") umlaut = h.text;
        if (h.str() == "Größe") groesse = h.text;
    }
    EXPECT_EQ(umlaut, "\x81");  // the Ü of MÜLL.TXT, lower-cased
    EXPECT_EQ(groesse, "\x47\x72\x94\xE1\x65");
}

TEST_F(Walk, AnnouncementCyclesThroughReadingModes) {
    // The current entry in modes 0, 1, 2, 0, 1 (the loud command chord continues the
    // cycle), then the directory in modes 1, 2, 1; any other command starts anew.
    EXPECT_EQ(hear("6\n6\n6\n6\n36\n36\n36\n36\nloud+cmd+36\n"
                   "cmd+1236\ncmd+1236\ncmd+1236\n6\n3\n36\n",
                   "WORK"),
              (V{"übergeordnetes Verzeichnis", "Verzeichnis", "2/1", "0/1", "0/1", "0/1",
                 "Verzeichnis", "alt"} +
               brief1 + brief1 + V{"brief1.txt/1", "brief1.txt/2"} + brief1 +
               V{"brief1.txt/1", "Verzeichnis", "c:\\work/1", "Verzeichnis", "c:\\work/2",
                 "Verzeichnis", "c:\\work/1"} +
               muell + brief1 + brief1));
    EXPECT_EQ(tivox::flag_loud, 0);
}

TEST_F(Walk, TypingDeletingAndTheStartOfTheLine) {
    // Dot 3 types a full stop once the line holds a character; the delete chord
    // takes characters back and then finds the start of the line; typing goes on
    // in the same (empty) line.
    EXPECT_EQ(
        hear("type a\n3\ncmd+17\ncmd+17\ncmd+17\nloud+space\ntype B\n", "WORK"),
        (V{"a/1", "./1", "./1", "gelöscht", "a/1", "gelöscht", "Zeilenbeginn", " /1", "B/1"}));
    EXPECT_EQ(std::string(tivox::str), " B");
    EXPECT_EQ(tivox::str_i, 2);
    EXPECT_EQ(tivox::lbef, tivox::LBEF_TYPED);
}

TEST_F(Walk, ALineHoldsAtMost79Characters) {
    std::string line(78, 'a');
    V expected = echo(line + "b") + V{"b/1", "b/1"};
    EXPECT_EQ(hear("type " + line + "bcd\n", "WORK"), expected);
    EXPECT_EQ(tivox::str_i, 79);
    EXPECT_EQ(std::string(tivox::str), line + "b");
}

TEST_F(Walk, AnotherCommandThenTypingStartsANewLine) {
    EXPECT_EQ(hear("type ab\ncmd+6\ntype c\n", "WORK"),
              echo("ab") + V{"übergeordnetes Verzeichnis"} + echo("c"));
    EXPECT_EQ(std::string(tivox::str), "c");
}

TEST_F(Walk, SearchPatternsAndTheCounts) {
    struct Case {
        std::string pattern;
        V counts;
    } cases[] = {
        {"*.*", {"#2", "Verzeichnisse", "und", "#2", "Dateien"}},
        {"*.txt", {"#2", "Dateien"}},
        {"a*", {"ein Verzeichnis"}},
        {"b*.*", {"eine Datei"}},
        {"q*", {"keine Datei"}},
        {"cd", {"keine Datei"}},  // not a directory command
        {"cdx", {"keine Datei"}},
        {"CD ..", {"keine Datei"}},  // upper case is a pattern too
        {"A:", {"keine Datei"}},
        {"a:\\", {"keine Datei"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(hear("type " + c.pattern + "\ncmd+space\n", "WORK"),
                  echo(c.pattern) + c.counts + V{"gefunden"});
        EXPECT_EQ(std::string(tivox::new_dir), "C:\\WORK");
        EXPECT_EQ(tivox::str_i, 0);
    }
    // After a pattern the list shows only what matched, and next entry starts
    // at its first entry.
    EXPECT_EQ(hear("type *.txt\ncmd+space\n6\n6\n6\n", "WORK"),
              (echo("*.txt") + V{"#2", "Dateien", "gefunden"} + brief1 + muell +
               V{"keine weitere Datei"}));
}

TEST_F(Walk, NoDotsPutsTheUserBeforeTheFirstEntryAndTheLoudBitIsKept) {
    EXPECT_EQ(hear("6\n6\nspace\n6\ntype a*\nloud+cmd+space\n", "WORK"),
              (V{"übergeordnetes Verzeichnis", "Verzeichnis", "2/1", "0/1", "0/1", "0/1",
                 "Bitte Peh Zeh Datei auswählen", "übergeordnetes Verzeichnis"} +
               echo("a*") + V{"ein Verzeichnis", "gefunden"}));
    EXPECT_EQ(tivox::flag_loud, 1);
    EXPECT_EQ(tivox::lbef, tivox::LBEF_LINE);
}

TEST_F(Walk, EmptyListAnswersEveryEntryCommand) {
    EXPECT_EQ(hear("type q*\ncmd+space\n6\n3\n36\ncmd+36\ncmd+space\ncmd+145\n", "WORK"),
              (echo("q*") + V{"keine Datei", "gefunden", "keine weitere Datei",
                              "keine weitere Datei", "keine weitere Datei", "keine Datei gefunden",
                              "kein Verzeichnis angewählt", "keine weitere Datei"}));
    EXPECT_EQ(tivox::di, 0);
}

TEST_F(Walk, EnteringFoldersFromTheList) {
    EXPECT_EQ(
        hear("6\n6\ncmd+space\n6\ncmd+space\n6\n6\n6\n6\ncmd+space\n", "WORK"),
        ((V{"übergeordnetes Verzeichnis", "Verzeichnis", "2/1", "0/1", "0/1", "0/1", "Verzeichnis",
            "c:\\work\\2000/1", "übergeordnetes Verzeichnis", "Verzeichnis", "c:\\work/1"}) +
         V{"übergeordnetes Verzeichnis", "Verzeichnis", "2/1", "0/1", "0/1", "0/1", "Verzeichnis",
           "alt"} +
         brief1 + V{"kein Verzeichnis angewählt"}));
}

TEST_F(Walk, CdAndNcdLines) {
    folder("WORK/ALT/TEXTE");
    folder("ARCHIV");
    EXPECT_EQ(
        hear("type cd alt\ncmd+space\n6\n"
             "type cd..\ncmd+space\n"
             "type cd \\\ncmd+space\n"
             "type ncd texte\ncmd+space\n"
             "type cd \\archiv\ncmd+space\n"
             "type cd nix\ncmd+space\n",
             "WORK"),
        (echo("cd alt") + V{"Verzeichnis", "c:\\work\\alt/1", "übergeordnetes Verzeichnis"} +
         echo("cd..") + V{"Verzeichnis", "c:\\work/1"} + echo("cd \\") +
         V{"Verzeichnis", "c:\\/1"} + echo("ncd texte") +
         V{"Verzeichnis", "c:\\work\\alt\\texte/1"} + echo("cd \\archiv") +
         V{"Verzeichnis", "c:\\archiv/1"} + echo("cd nix") + V{"Verzeichnis", "c:\\archiv/1"}));
    EXPECT_NE(console.find("Ungültiges Verzeichnis"), std::string::npos);
    // ESC gave back the start directory.
    char cwd[DOS_MAXDIR];
    ASSERT_EQ(dos_getcwd(cwd, sizeof cwd), 0);
    EXPECT_EQ(std::string(cwd), "C:\\WORK");
}

TEST_F(Walk, ADirectoryChangeDropsTheSearchPattern) {
    EXPECT_EQ(hear("type a*\ncmd+space\ntype cd.\\\ncmd+space\ntype *.*\ncmd+space\n", "WORK"),
              (echo("a*") + V{"ein Verzeichnis", "gefunden"} + echo("cd.\\") +
               V{"Verzeichnis", "c:\\work/1"} + echo("*.*") +
               V{"#2", "Verzeichnisse", "und", "#2", "Dateien", "gefunden"}));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(tivox::s_p)), "*.*");
}

TEST_F(Walk, DriveLetters) {
    fs::path d = root / "stick";
    fs::create_directories(d / "MUSIK");
    std::string drives =
        "C:" + root.string() + ",D:" + d.string() + ",E:" + (root / "gone").string();
    // E:'s folder is there at the start (else the setting is refused) and
    // goes away during the run, as a medium taken out.
    folder("gone");
    device_setup = [this](vdev::CommDevice& dv) {
        dv.on_heard = [this](const vdev::Heard& h) {
            if (h.str() == "Laufwerk gewechselt") fs::remove(root / "gone");
        };
    };
    play("type d:\ncmd+space\n6\ntype q:\ncmd+space\ntype e:\ncmd+space\n", {"-1"}, "WORK", drives);
    EXPECT_EQ(heard, (echo("d:") + V{"Laufwerk gewechselt", "Verzeichnis", "d:\\/1"} +
                      V{"Verzeichnis", "musik"} + echo("q:") + V{"Laufwerk nicht verfügbar"} +
                      echo("e:") + V{"Laufwerk", "d/1", "unverändert"}));
    // ESC gave back drive C: and its directory.
    EXPECT_EQ(dos_getdisk(), 2);
    char cwd[DOS_MAXDIR];
    ASSERT_EQ(dos_getcwd(cwd, sizeof cwd), 0);
    EXPECT_EQ(std::string(cwd), "C:\\WORK");
}

TEST_F(Walk, AnUnavailableDriveKeepsTheListAndItsPattern) {
    EXPECT_EQ(hear("type *.txt\ncmd+space\ntype q:\ncmd+space\n6\n", "WORK"),
              (echo("*.txt") + V{"#2", "Dateien", "gefunden"} + echo("q:") +
               V{"Laufwerk nicht verfügbar"} + brief1));
}

TEST_F(Walk, MarksAndMarkAll) {
    EXPECT_EQ(hear("6\n6\n6\n6\ncmd+36\n36\ncmd+36\n3\ncmd+36\n"
                   "cmd+123456\n6\n6\n36\ncmd+3\n",
                   "WORK"),
              (V{"übergeordnetes Verzeichnis", "Verzeichnis", "2/1", "0/1", "0/1", "0/1",
                 "Verzeichnis", "alt"} +
               brief1 + V{"Datei markiert"} + brief1 + V{" ist markiert"} +
               V{"Markierung aufgehoben", "Verzeichnis", "alt",
                 "Verzeichnis kann nicht markiert werden", "#2", "Dateien markiert"} +
               brief1 + V{" ist markiert"} + muell + V{" ist markiert"} + muell +
               V{" ist markiert"} + brief1 + V{" ist markiert"}));
    // A re-read list has no marks.
    EXPECT_EQ(
        hear("cmd+123456\ntype *.*\ncmd+space\n6\n6\n6\n6\n", "WORK"),
        (V{"#2", "Dateien markiert"} + echo("*.*") +
         V{"#2", "Verzeichnisse", "und", "#2", "Dateien", "gefunden", "übergeordnetes Verzeichnis",
           "Verzeichnis", "2/1", "0/1", "0/1", "0/1", "Verzeichnis", "alt"} +
         brief1));
}

TEST_F(Walk, MarkAllCountsFiles) {
    folder("ONE/SUB");
    file("ONE/A.TXT");
    folder("NONE/SUB");
    EXPECT_EQ(hear("cmd+123456\n", "ONE"), V{"eine Datei markiert"});
    EXPECT_EQ(hear("cmd+123456\n", "NONE"), V{"keine Datei gefunden"});
    EXPECT_EQ(hear("cmd+36\n", "NONE"), V{"Verzeichnis kann nicht markiert werden"});
}

// The file's date, noon local time.
void set_date(const fs::path& p, int y, int mo, int d) {
    ASSERT_TRUE(testsupport::set_file_date(p, y, mo, d));
}

std::string info_file(uint32_t recorded) {
    std::string s = "tivox-Informationsdatei\r\n";
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(recorded >> (8 * i)));
    s.append(18, '\0');  // no hypertext records, header bytes 8 to 19
    return s;
}

TEST_F(Comm, SpeakParForEachInformationStatusAndSizeRule) {
    file("P/A.TXT", std::string(10239, 'x'));
    file("P/B.TXT", std::string(10240, 'x'));
    file("P/C.TXT", std::string(2000 * 1024, 'x'));
    file("P/D.TVD", "abc");  // no information file
    file("P/E.TVD", "abc");
    file("P/E.TVI", info_file(3));  // in step
    file("P/F.TVD", "abcd");
    file("P/F.TVI", info_file(3));  // the data file changed since
    for (const char* n : {"A.TXT", "B.TXT", "C.TXT", "D.TVD", "E.TVD", "F.TVD"})
        set_date(root / "P" / n, 2000, 12, 24);
    const V date = {"Datum", "#24", "#12", "#2000/2"};
    const std::string none = "keine tevox-Parameterdatei gefunden";
    struct Case {
        std::string name;
        V words;
        V size;
        std::string status;
    } cases[] = {
        {"A.TXT", {"a", "./1", "txt"}, {"#10239", "bait"}, none},
        {"B.TXT", {"b", "./1", "txt"}, {"#11", "kilobait"}, none},
        {"C.TXT", {"c", "./1", "txt"}, {"#2001", "kilobait"}, none},
        {"D.TVD", {"d", "./1", "tvd"}, {"#3", "bait"}, none},
        {"E.TVD", {"e", "./1", "tvd"}, {"#3", "bait"}, "gültige tevox-Parameterdatei gefunden"},
        {"F.TVD",
         {"f", "./1", "tvd"},
         {"#4", "bait"},
         "teilweise gültige tevox-Parameterdatei gefunden"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The file alone in the list, then the information chord.
        EXPECT_EQ(hear("type " + c.name + "\ncmd+space\ncmd+145\n", "P"),
                  (echo(c.name) + V{"eine Datei", "gefunden"} + c.words + V{"Größe"} + c.size +
                   date + V{c.status}));
    }
}

// Sizes are computed in 64 bits: 2 GiB + 1 MiB of zeros are 4 GiB + 2 MiB
// on the device in binary mode (each zero goes escaped), spoken in kilobytes
// as any size of 10240 or more, and named too large for the device, whose
// count has 32 bits. An information file that recorded the wrapped count is
// not taken as in step.
TEST_F(Comm, SizesBeyond32BitsAreSpokenInFullAndTooLargeForTheDevice) {
    const uint64_t zeros = (2ull << 30) + (1u << 20);
    file("G/NULLEN.TVD");
    fs::resize_file(root / "G" / "NULLEN.TVD", zeros);
    file("G/NULLEN.TVI", info_file(static_cast<uint32_t>(2 * zeros)));
    set_date(root / "G" / "NULLEN.TVD", 2000, 12, 24);
    EXPECT_EQ(hear("type *.tvd\ncmd+space\ncmd+145\n", "G", {"-1", "-b"}),
              (echo("*.tvd") + V{"eine Datei", "gefunden", "nullen", "./1", "tvd", "Größe",
                                 "#4196353", "kilobait", "zu groß für tivox", "Datum", "#24", "#12",
                                 "#2000/2", "teilweise gültige tevox-Parameterdatei gefunden"}));
}

TEST_F(Walk, SpeakParOnFoldersAndOnAFileThatIsGone) {
    // The file goes away while the device hears its name.
    device_setup = [this](vdev::CommDevice& d) {
        d.on_heard = [this](const vdev::Heard& h) {
            if (h.text == "brief") fs::remove(root / "WORK" / "BRIEF1.TXT");
        };
    };
    // The information chord changes no place in the list: next entry after it
    // at the start still speaks the first entry.
    EXPECT_EQ(
        hear("cmd+145\n6\n6\ncmd+145\n6\n6\ncmd+145\n", "WORK"),
        (V{"übergeordnetes Verzeichnis", "übergeordnetes Verzeichnis", "Verzeichnis", "2/1", "0/1",
           "0/1", "0/1", "Verzeichnis", "2/1", "0/1", "0/1", "0/1", "Verzeichnis", "alt"} +
         brief1 + brief1 + V{"Datei nicht gefunden"}));
}

TEST_F(Comm, NothingButTheParentFolderAndAThousandTwoHundredFiles) {
    folder("EMPTY");
    EXPECT_EQ(hear("type *.*\ncmd+space\n", "EMPTY"), (echo("*.*") + V{"keine Datei", "gefunden"}));
    folder("BIG");
    for (int i = 0; i < 1200; ++i) file("BIG/F" + std::to_string(i) + ".TXT");
    EXPECT_EQ(hear("type *.*\ncmd+space\n", "BIG"),
              (echo("*.*") + V{"#998", "Dateien", "gefunden"}));
    EXPECT_EQ(tivox::flist_cnt, 999);  // ".." and 998 files
}

TEST_F(Comm, ALongPathIsSpokenAsItsFirst64Characters) {
    std::string rel = "AAAAAAAA/BBBBBBBB/CCCCCCCC/DDDDDDDD/EEEEEEEE/FFFFFFFF/GGGGGGGG";
    folder(rel);
    play("cmd+1236\n", {"-1"}, rel);
    ASSERT_EQ(heard.size(), 2u);
    std::string dos = "c:\\aaaaaaaa\\bbbbbbbb\\cccccccc\\dddddddd\\eeeeeeee\\ffffffff\\gggggggg";
    ASSERT_EQ(dos.size(), 65u);
    EXPECT_EQ(heard[1], dos.substr(0, 64) + "/1");
}

TEST_F(Walk, TheConnectionStatusAndInvalidCommands) {
    EXPECT_EQ(
        hear("cmd+26\ncmd+1345\ncmd+1\ncmd+2345\nspace\n"
             "cmd+13\ncmd+234\ncmd+123\ncmd+245\n"
             "cmd+145\n7+spbrk\n8+spbrk\n",
             "WORK"),
        (V{"Empfangen vom Peh Zeh. Verbindung ist aktiv.",
           "Abbrechen mit dem Abbruchbefehl möglich.",
           "ungültiger Befehl",  // no without a question
           "ungültiger Befehl",  // abort without a question
           "ungültiger Befehl",  // no such command
           "Bitte Peh Zeh Datei auswählen",
           // copy, store and delete on "..", then yes after the refused delete
           "Verzeichnis kann nicht kopiert werden", "Verzeichnis kann nicht gespeichert werden",
           "Verzeichnis kann nicht gelöscht werden", "bitte eine Datei auswählen", "keine Datei",
           "gelöscht", "übergeordnetes Verzeichnis"}));  // speak_par on ".." adds nothing
    // Every key command was closed, the space-break dots included.
    EXPECT_EQ(dev->closings, 12u);
    EXPECT_EQ(tivox::lbef, tivox::LBEF_INFO);
}

}  // namespace

namespace {

// Every file below the drive with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> m;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none);
         it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = testsupport::utf8(fs::relative(it->path(), root));
        if (it->is_symlink()) {
            m[rel] = "-> " + fs::read_symlink(it->path()).string();
            if (it->is_directory()) it.disable_recursion_pending();
        } else if (it->is_regular_file()) {
            std::ifstream f(it->path(), std::ios::binary);
            m[rel] = std::string(std::istreambuf_iterator<char>(f), {});
        } else {
            m[rel] = "<dir>";
        }
    }
    return m;
}

TEST_F(Comm, AnyKeyEventOrBlockLeavesTivoxcomRunningAndTheDiskAsItWas) {
    folder("WORK/ALT/TEXTE");
    file("WORK/BRIEF1.TXT", "hallo\r\n");
    file("WORK/Ein sehr langer Name mit Leerzeichen.text", "lang");
    file("WORK/.versteckt", "hidden");
    file("WORK/X.TVD", "abc");
    file("WORK/X.TVI", "tivox-Informationsdatei\r\n");
    file("WORK/日本語.txt", "cjk");
#ifndef _WIN32
    // A loop (Wine cannot make a link from a Windows program).
    fs::create_directory_symlink(root / "WORK", root / "WORK/ALT/LOOP");
#endif
    auto before = snapshot(root);

    uint32_t seed = 12345;
    auto rnd = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7FFF;
    };
    const uint8_t k1s[] = {0x00, 0x00, 0x00, 0x10, 0x10, 0x01, 0x11, 0x02, 0xFF, 0x30};
    std::string script;
    char line[200];
    for (int i = 0; i < 600; ++i) {
        unsigned r = rnd() % 20;
        if (r == 0) {
            std::snprintf(line, sizeof line, "block %02X %02X\n", 0x10 + rnd() % 0xF0, rnd() % 256);
        } else if (r == 1) {
            std::snprintf(line, sizeof line, "block 00 %02X %02X %02X %02X\n", rnd() % 16,
                          rnd() % 256, rnd() % 256, rnd() % 256);
        } else {
            unsigned k0 = rnd() % 256, k1 = k1s[rnd() % 10];
            std::string dots;
            const uint8_t bit[9] = {0, 0x10, 0x20, 0x40, 0x01, 0x02, 0x04, 0x80, 0x08};
            for (int d = 1; d <= 8; ++d)
                if (k0 & bit[d]) dots += static_cast<char>('0' + d);
            if (dots.empty()) dots = "space";
            std::snprintf(line, sizeof line, "k1=%u+%s%s\n", k1, dots.c_str(),
                          rnd() % 8 == 0 ? "+spbrk" : "");
        }
        script += line;
        if (i % 40 == 39)
            script += "type cd ..; rm -rf *\ncmd+space\ntype ncd nirgends\ncmd+space\n";
    }
    for (const char* hs : {"-1", "-s"}) {
        SCOPED_TRACE(hs);
        std::vector<std::string> args = {"-1"};
        if (std::string(hs) == "-s") args.push_back("-s");
        EXPECT_EQ(play(script, args, "WORK"), 0);
        EXPECT_TRUE(dev->script_done());
        EXPECT_EQ(snapshot(root), before);
        EXPECT_GE(tivox::flist_cnt, 0);
        EXPECT_LE(tivox::flist_cnt, 1000);
        EXPECT_LE(tivox::str_i, 79);
        EXPECT_EQ(dev->connections, 1u);
        EXPECT_GT(heard.size(), 600u);
    }
}

}  // namespace
