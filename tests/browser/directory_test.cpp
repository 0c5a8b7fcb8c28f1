// SPDX-License-Identifier: GPL-3.0-or-later
// Directory, drive and mark operations.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "comm/browser/file_list.h"
#include "comm/state.h"
#include "comm/transfer/info.h"
#include "platform/cp850.h"
#include "platform/dos/dos.h"
#include "tests/browser/dos_folder.h"

using namespace tivox;
using Names = std::vector<std::string>;

namespace {

// Drives marking, directory entry, typed cd lines and drive changes on a temporary folder seen
// through the DOS view, then compares the list, new_dir, the pattern and the spoken texts. Input
// goes through the program's globals: type_line fills str and str_i, set_pattern fills s_p, and
// find turns a name into an index of flist. Such an index holds only until the list is read again,
// so tests look names up anew after a jump. stub::spoken keeps growing, so it is cleared before a
// step whose speech is compared alone.
void type_line(const char* line) {
    // With the buffer zeroed and its last byte left out of the copy, a line that is too long is
    // cut but still terminated.
    std::memset(str, 0, sizeof str);
    std::strncpy(str, line, sizeof str - 1);
    str_i = static_cast<int16_t>(std::strlen(str));
}

// Sets only the pattern; the list stays as it was until get_flist reads it again.
void set_pattern(const char* p) {
    std::memset(s_p, 0, sizeof s_p);
    std::strncpy(reinterpret_cast<char*>(s_p), p, sizeof s_p - 1);
}

std::string pattern() {
    return reinterpret_cast<const char*>(s_p);
}

// The match is exact, so callers give the upper case DOS name. A missing name gives -1, an index
// that mark_edit and jump_dir must refuse.
int16_t find(const char* name) {
    for (int16_t i = 0; i < flist_cnt; ++i)
        if (std::strcmp(reinterpret_cast<const char*>(flist[i].name), name) == 0) return i;
    return -1;
}

}  // namespace

class Browse : public DosFolder {
   protected:
    void SetUp() override {
        // The base comes first: it makes root_ and resets the program's state, which the folders,
        // files and list below build on.
        DosFolder::SetUp();
        folder("texte/briefe");
        folder("alt");
        file("a.txt");
        file("b.txt");
        file("texte/c.txt");
        get_flist();
        stub::spoken.clear();
    }
    // A failed call gives "?", which equals no DOS path, so it shows up as a mismatch.
    static std::string cwd() {
        char b[DOS_MAXDIR];
        return dos_getcwd(b, sizeof b) == 0 ? b : "?";
    }
};

// --- marks -----------------------------------------------------------------

TEST_F(Browse, MarkingTwiceUnmarks) {
    int16_t a = find("A.TXT");
    // mark_edit returns the state the entry has afterwards: 1 for marked, 0 for unmarked or
    // refused.
    EXPECT_EQ(mark_edit(a, 0), 1);
    EXPECT_EQ(flist[a].mark, 1);
    EXPECT_EQ(mark_edit(a, 0), 0);
    EXPECT_EQ(flist[a].mark, 0);
    EXPECT_EQ(stub::heard(), (Names{"Datei markiert", "Markierung aufgehoben"}));
}

TEST_F(Browse, TransfersMarkSilentlyAndUnmarkAloud) {
    int16_t a = find("A.TXT");
    // The second call of each round takes the mark away again, so every typ starts from an
    // unmarked file.
    for (uint8_t typ : {1, 2, 3}) {
        stub::spoken.clear();
        EXPECT_EQ(mark_edit(a, typ), 1);
        EXPECT_TRUE(stub::spoken.empty());
        EXPECT_EQ(mark_edit(a, typ), 0);
        EXPECT_EQ(stub::heard(), (Names{"Markierung aufgehoben"}));
    }
}

TEST_F(Browse, DirectoriesAreNeverMarked) {
    const char* said[] = {
        "Verzeichnis kann nicht markiert werden", "Verzeichnis kann nicht kopiert werden",
        "Verzeichnis kann nicht gespeichert werden", "Verzeichnis kann nicht gelöscht werden"};
    for (int16_t i : {find("ALT"), find("TEXTE")}) {
        // typ picks the wording of the refusal: 0 marking, 1 copying, 2 storing, 3 deleting.
        for (uint8_t typ = 0; typ < 4; ++typ) {
            stub::spoken.clear();
            EXPECT_EQ(mark_edit(i, typ), 0);
            EXPECT_EQ(flist[i].mark, 0);
            EXPECT_EQ(stub::heard(), (Names{said[typ]}));
        }
    }
}

TEST_F(Browse, MarkOutsideTheListTouchesNothing) {
    // The slot just behind the last entry lies inside the array but not in the list. Comparing its
    // bytes at the end catches a mark set one place too far, as index flist_cnt would do if the
    // bound were off by one.
    FILE_LIST_STRUCT after = flist[flist_cnt];
    for (int16_t i :
         {int16_t(-1), flist_cnt, int16_t(FLIST_SIZE), int16_t(32767), int16_t(-32768)}) {
        stub::spoken.clear();
        EXPECT_EQ(mark_edit(i, 0), 0);
        EXPECT_EQ(stub::heard(), (Names{"keine Datei gefunden"}));
    }
    EXPECT_EQ(std::memcmp(&after, &flist[flist_cnt], sizeof after), 0);
    EXPECT_EQ(is_marked(), 0);
}

TEST_F(Browse, MarkAllCountsEveryFile) {
    for (int i = 0; i < 3; ++i) file("m" + std::to_string(i) + ".txt");
    get_flist();
    // Two files are marked beforehand to show that mark_all keeps existing marks instead of
    // toggling them as mark_edit does: A, B, M0, M1 and M2 give 5, while ALT and TEXTE do not
    // count.
    mark_edit(find("A.TXT"), 0);
    mark_edit(find("M1.TXT"), 0);
    EXPECT_EQ(is_marked(), 2);
    stub::spoken.clear();
    EXPECT_EQ(mark_all(), 5);
    EXPECT_EQ(stub::heard(), (Names{"#5", "Dateien markiert"}));
    EXPECT_EQ(is_marked(), 5);
    EXPECT_EQ(flist[find("ALT")].mark, 0);
}

TEST_F(Browse, MarkAllWithOneOrNoFile) {
    ASSERT_EQ(dos_chdir("TEXTE"), 0);
    get_flist();  // "..", BRIEFE, C.TXT
    EXPECT_EQ(mark_all(), 1);
    ASSERT_EQ(dos_chdir("BRIEFE"), 0);
    get_flist();  // ".." only
    EXPECT_EQ(mark_all(), 0);
    EXPECT_EQ(is_marked(), 0);
    // One file and no file have texts of their own, without a number request before them. Both
    // calls are recorded here because nothing clears the speech in between.
    EXPECT_EQ(stub::heard(), (Names{"eine Datei markiert", "keine Datei gefunden"}));
}

// --- entering directories --------------------------------------------------

TEST_F(Browse, EnterAndLeaveDirectories) {
    // With a pattern active, entering a directory lists it whole.
    set_pattern("T*.*");
    get_flist();
    ASSERT_EQ(listed(), (Names{"TEXTE"}));
    // The pattern leaves TEXTE as the single entry, so it has index 0.
    EXPECT_EQ(jump_dir(0), 0);
    EXPECT_STREQ(new_dir, "C:\\TEXTE");  // no second backslash after the root
    EXPECT_EQ(pattern(), "*.*");
    EXPECT_EQ(listed(), (Names{"..", "BRIEFE", "C.TXT"}));

    // jump_dir has replaced the list, so the index must be looked up in the new one.
    EXPECT_EQ(jump_dir(find("BRIEFE")), 0);
    EXPECT_STREQ(new_dir, "C:\\TEXTE\\BRIEFE");
    EXPECT_EQ(jump_dir(find("..")), 0);
    EXPECT_STREQ(new_dir, "C:\\TEXTE");
    EXPECT_EQ(jump_dir(find("..")), 0);
    EXPECT_STREQ(new_dir, "C:\\");
    EXPECT_EQ(cwd(), "C:\\");
    EXPECT_TRUE(stub::spoken.empty());  // the caller announces
}

TEST_F(Browse, EnteringAFileOrNothingIsRefused) {
    std::string before = new_dir;
    // These are a file, a negative index, the first index behind the list and the largest int16_t.
    // The result 1 means that the entry is no directory to enter.
    for (int16_t i : {find("A.TXT"), int16_t(-1), flist_cnt, int16_t(32767)})
        EXPECT_EQ(jump_dir(i), 1) << i;
    EXPECT_EQ(new_dir, before);
    EXPECT_EQ(cwd(), "C:\\");
}

TEST_F(Browse, AFolderThatCannotBeEnteredStays) {
    // Listed, then gone from the disk before the user enters it.
    folder("weg");
    get_flist();
    std::filesystem::remove(host("weg"));
    // The result is 0 although the folder was not entered, because the entry was a directory. Only
    // new_dir tells whether the move happened; the list is read again, which is why WEG has gone
    // from it.
    EXPECT_EQ(jump_dir(find("WEG")), 0);
    EXPECT_STREQ(new_dir, "C:\\");
    EXPECT_EQ(find("WEG"), -1);
    EXPECT_NE(find("ALT"), -1);
}

TEST_F(Browse, UnreadableFolderStays) {
    // lock returns false when permissions do not stop this user, and then there is nothing to
    // test.
    if (!lock("zu")) GTEST_SKIP() << "this user reads any folder";
    get_flist();
    int16_t z = find("ZU");
    ASSERT_NE(z, -1);
    EXPECT_EQ(jump_dir(z), 0);
    EXPECT_STREQ(new_dir, "C:\\");
    EXPECT_NE(find("ALT"), -1);
}

TEST_F(Browse, DeepPathsNeverOutgrowNewDir) {
    // Eight-letter folders nested far deeper than a DOS path can name.
    std::string rel;
    // The names run from ordner10 to ordner21. Each level costs 9 bytes with its backslash, so
    // twelve levels would need 2 + 12 * 9 = 110 characters.
    for (int i = 0; i < 12; ++i) rel += "ordner" + std::to_string(10 + i) + "/";
    folder(rel);
    get_flist();
    int entered = 0;
    for (int step = 0; step < 12; ++step) {
        int16_t sub = find(("ORDNER" + std::to_string(10 + step)).c_str());
        if (sub < 0) break;
        std::string before = new_dir;
        EXPECT_EQ(jump_dir(sub), 0);
        // strnlen returns the full size if no terminator is found, so this stops the test before
        // std::string could read past new_dir.
        ASSERT_LT(strnlen(new_dir, sizeof new_dir), sizeof new_dir);
        EXPECT_EQ(std::string(new_dir), cwd());
        if (new_dir == before) break;  // too deep: refused, the list is the same folder's
        ++entered;
    }
    // "C:" and seven levels of "\ORDNERnn" fill 65 bytes of 66.
    EXPECT_EQ(entered, 7);
    // That is 65 characters, and the terminator takes the last byte; an eighth level would need
    // 74.
    EXPECT_EQ(std::strlen(new_dir), 2u + 7 * 9);
}

TEST_F(Browse, SymlinkLoopIsWalkedSafely) {
    // The link points to its own folder, so a walk through it can go on without end. With "\KREIS"
    // adding 6 bytes a level, 10 levels make 62 characters and an 11th would pass the limit of 65,
    // so 30 steps go well beyond it.
    std::filesystem::create_directory_symlink(".", host("kreis"));
    get_flist();
    for (int step = 0; step < 30; ++step) {
        int16_t k = find("KREIS");
        if (k < 0) break;
        EXPECT_EQ(jump_dir(k), 0);
        ASSERT_LT(strnlen(new_dir, sizeof new_dir), sizeof new_dir);
    }
    EXPECT_EQ(std::string(new_dir), cwd());
    // rfind with position 0 looks only at the start, which makes it a prefix test.
    EXPECT_EQ(std::string(new_dir).rfind("C:\\", 0), 0u);
}

// --- typed directory commands ------------------------------------------------

TEST_F(Browse, CdLineChangesListAndAnnounces) {
    set_pattern("*.TXT");
    type_line("cd texte");
    // The list has not been read with "*.TXT"; change_directory itself must put the pattern back
    // and read the folder.
    change_directory();
    EXPECT_STREQ(new_dir, "C:\\TEXTE");
    EXPECT_EQ(pattern(), "*.*");
    EXPECT_EQ(listed(), (Names{"..", "BRIEFE", "C.TXT"}));
    // The path is spoken in lower case and in reading mode 1, which the stub records as "/1".
    EXPECT_EQ(stub::heard(), (Names{"Verzeichnis", "c:\\texte/1"}));

    // The last two lines settle the result wherever the earlier ones led: "cd \texte\briefe"
    // starts at the root, and "cd .." goes up from there to C:\TEXTE.
    for (const char* line : {"cd..", "ncd briefe", "cd \\", "cd \\texte\\briefe", "cd .."}) {
        type_line(line);
        change_directory();
    }
    EXPECT_STREQ(new_dir, "C:\\TEXTE");
    EXPECT_EQ(cwd(), "C:\\TEXTE");
}

TEST_F(Browse, CdToAMissingFolderAnnouncesTheCurrentOne) {
    type_line("cd gibtsnicht");
    change_directory();
    EXPECT_STREQ(new_dir, "C:\\");
    // The announcement has the same form as after a successful change; the path alone tells the
    // user that nothing moved.
    EXPECT_EQ(stub::heard(), (Names{"Verzeichnis", "c:\\/1"}));
}

TEST_F(Browse, LineTheInterpreterCannotRunChangesNothing) {
    set_pattern("*.TXT");
    get_flist();
    Names before = listed();
    // "cdx" starts like a cd line but must not pass for one.
    for (const char* line : {"rm -rf /", "cdx", "del *.*", "format c:"}) {
        stub::spoken.clear();
        type_line(line);
        change_directory();
        EXPECT_EQ(stub::heard(), (Names{"ungültiger Befehl"})) << line;
    }
    EXPECT_EQ(pattern(), "*.TXT");
    EXPECT_EQ(listed(), before);
    EXPECT_TRUE(std::filesystem::exists(host("a.txt")));
}

TEST_F(Browse, FullTypedLineIsHandedOverTerminated) {
    // type_line would terminate the text, so the buffer is filled directly.
    std::memset(str, 'x', sizeof str);  // no terminator at all
    change_directory();
    EXPECT_EQ(stub::heard(), (Names{"ungültiger Befehl"}));
}

// --- drives ------------------------------------------------------------------

class Drives : public Browse {
   protected:
    void SetUp() override {
        Browse::SetUp();
        folder("stick/daten");
        file("stick/x.doc");
        // D: is a folder inside C:, and E: points to a folder that does not exist, which stands
        // for a drive without a medium. remap resets the DOS view, so directory, pattern and list
        // are set up again after it.
        remap("C:" + root_.string() + ",D:" + host("stick").string() +
              ",E:" + host("fehlt").string());
        std::strcpy(new_dir, "C:\\");
        set_pattern("*.TXT");
        get_flist();
        before_ = listed();
        stub::spoken.clear();
    }
    Names before_;
};

TEST_F(Drives, ChangeToAMappedDrive) {
    type_line("d:");
    change_disk();
    // Drives count from 0 for A:, so C: is 2 and D: is 3.
    EXPECT_EQ(dos_getdisk(), 3);
    EXPECT_STREQ(new_dir, "D:\\");
    EXPECT_EQ(pattern(), "*.*");
    // The root of a drive has no ".." entry.
    EXPECT_EQ(listed(), (Names{"DATEN", "X.DOC"}));
    EXPECT_EQ(stub::heard(), (Names{"Laufwerk gewechselt", "Verzeichnis", "d:\\/1"}));
    // Upper case letters are taken as well.
    type_line("C:");
    change_disk();
    EXPECT_STREQ(new_dir, "C:\\");
}

TEST_F(Drives, UnmappedOrInvalidDriveChangesNothing) {
    struct Case {
        const char* line;
        const char* said;
    } cases[] = {
        {"q:", "Laufwerk nicht verfügbar"}, {"Z:", "Laufwerk nicht verfügbar"},
        {"1:", "ungültiges Laufwerk"},      {"ä:", "ungültiges Laufwerk"},
        {"", "ungültiges Laufwerk"},
    };
    for (const auto& c : cases) {
        stub::spoken.clear();
        // The program works in code page 850, where ä is the single byte 0x84 and not the two
        // bytes of UTF-8.
        type_line(cp850::from_utf8(c.line).c_str());
        change_disk();
        EXPECT_EQ(stub::heard(), (Names{c.said})) << c.line;
        EXPECT_EQ(dos_getdisk(), 2);
        EXPECT_STREQ(new_dir, "C:\\");
        EXPECT_EQ(pattern(), "*.TXT");
        EXPECT_EQ(listed(), before_);
    }
}

TEST_F(Drives, DriveWithoutMediumGoesBack) {
    // Starting below the root shows that going back restores the directory as well as the drive.
    type_line("cd texte");
    change_directory();
    set_pattern("*.TXT");
    get_flist();
    stub::spoken.clear();
    type_line("e:");
    change_disk();
    EXPECT_EQ(stub::heard(), (Names{"Laufwerk", "c/1", "unverändert"}));
    EXPECT_EQ(dos_getdisk(), 2);
    EXPECT_STREQ(new_dir, "C:\\TEXTE");
    // The list is read again, whole.
    EXPECT_EQ(pattern(), "*.*");
    EXPECT_EQ(listed(), (Names{"..", "BRIEFE", "C.TXT"}));
}

TEST_F(Drives, EachDriveKeepsItsDirectory) {
    type_line("d:");
    change_disk();
    // D: is left in DATEN. Changing to C: must not disturb that, and "d:" must return there and
    // not to the root.
    EXPECT_EQ(jump_dir(find("DATEN")), 0);
    EXPECT_STREQ(new_dir, "D:\\DATEN");
    type_line("c:");
    change_disk();
    EXPECT_STREQ(new_dir, "C:\\");
    type_line("d:");
    change_disk();
    EXPECT_STREQ(new_dir, "D:\\DATEN");
}

// --- whatever the folder holds ---------------------------------------------

namespace {

// Every host entry below `root` with its size and time, symlinks not followed.
std::vector<std::string> snapshot(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(
             root, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // The type is that of the link itself, so a link to nowhere is recorded like any other
        // entry.
        auto st = fs::symlink_status(it->path(), ec);
        std::string line =
            testsupport::utf8(it->path()) + " " + std::to_string(static_cast<int>(st.type()));
        // Other entries are recorded by name and type alone.
        if (fs::is_regular_file(st)) {
            line += " " + std::to_string(fs::file_size(it->path(), ec));
            line += " " +
                    std::to_string(fs::last_write_time(it->path(), ec).time_since_epoch().count());
        }
        out.push_back(line);
    }
    // Directory iteration has no fixed order, so two snapshots compare equal only once sorted.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST_F(Browse, OddFoldersCanBeEnteredAndBrowsingChangesNothing) {
    folder(std::string(150, 'o'));
    folder("mit blank");
    folder("\xE6\x97\xA5\xE6\x9C\xAC");  // no code page 850 form
    folder("x.y.z");
    file("X.TVD", "abc");
    file("X.TVI", "tivox-Informationsdatei\r\n" + std::string(18, '\0'));
#ifdef _WIN32
    // Windows holds no name with a backslash or bytes that are no UTF-8, and
    // Wine makes no links from a Windows program.
    const std::size_t odd = 4;
#else
    folder("back\\slash");
    folder(
        "bad\xFF"
        "utf8");
    file("back\\slash/drin.txt", "x");
    std::filesystem::create_directory_symlink(".", host("kreis"));
    std::filesystem::create_directory_symlink("nirgends", host("tot"));
    // ALT, TEXTE, the four folders above, the two made here and the link kreis make nine. The link
    // tot leads nowhere and is not needed for the count.
    const std::size_t odd = 9;
#endif
    auto before = snapshot(root_);

    get_flist();
    // The names are copied first because each jump_dir replaces flist. They stay in code page 850,
    // as find compares raw bytes.
    std::vector<std::string> dirs;
    for (int16_t i = 0; i < flist_cnt; ++i)
        if (flist[i].attr & 0x10) dirs.push_back(reinterpret_cast<const char*>(flist[i].name));
    EXPECT_GE(dirs.size(), odd);
    for (const auto& d : dirs) {
        int16_t i = find(d.c_str());
        ASSERT_GE(i, 0) << d;
        EXPECT_EQ(jump_dir(i), 0) << d;
        EXPECT_EQ(std::string(new_dir), cwd());
        // Every file of the folder can be looked at.
        for (int16_t k = 0; k < flist_cnt; ++k) {
            if (flist[k].attr & 0x10) continue;
            char name1[13];
            uint64_t nz;
            uint16_t nhyp;
            EXPECT_GE(info_stat(reinterpret_cast<const char*>(flist[k].name), name1, &nz, &nhyp),
                      1);
        }
        mark_all();
        // Back to the root, whose full list the next find needs.
        type_line("cd \\");
        change_directory();
        EXPECT_STREQ(new_dir, "C:\\");
    }
    // Entering, looking up information and marking must leave names, types, file sizes and file
    // times as they were.
    EXPECT_EQ(snapshot(root_), before);
}
