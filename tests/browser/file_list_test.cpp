// SPDX-License-Identifier: GPL-3.0-or-later
// The file list: reading, order, insertion, counts, dates.
#include "comm/browser/file_list.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "comm/state.h"
#include "platform/cp850.h"
#include "platform/dos/dos.h"
#include "tests/browser/dos_folder.h"

using namespace tivox;
using Names = std::vector<std::string>;

namespace {

// The zeroed struct ends a shorter name with a zero, while a name of 13 or more characters fills
// the field and gets none. Attribute bit 0x10 marks a directory, 0x20 an ordinary file.
FILE_LIST_STRUCT entry(const char* name, bool dir = false) {
    FILE_LIST_STRUCT f{};
    // The list's names are 13 bytes and need not end in a zero.
    std::memcpy(f.name, name, std::min(std::strlen(name), sizeof f.name));
    f.attr = dir ? 0x10 : 0x20;
    return f;
}

void set_pattern(const char* p) {
    // Clearing the whole buffer and copying at most one byte less than its size keeps the pattern
    // terminated, with nothing left over from a longer one before it.
    std::memset(s_p, 0, sizeof s_p);
    std::strncpy(reinterpret_cast<char*>(s_p), p, sizeof s_p - 1);
}

bool sorted() {
    // A result of 2 means that the first entry sorts before the second, 0 that they are equal and
    // 1 that it sorts after. Asking for 2 thus makes the order strict: equal neighbours fail too.
    for (int i = 0; i + 1 < flist_cnt; ++i)
        if (compare_names(static_cast<int16_t>(i), static_cast<int16_t>(i + 1)) != 2) return false;
    return true;
}

}  // namespace

using FileList = DosFolder;

TEST_F(FileList, DirectoriesFirstDigitsBeforeLettersUmlautsLast) {
    folder("sub/alt");
    folder("sub/2000");
    file("sub/b.txt");
    file("sub/a.txt");
    file("sub/Ä.doc");
    ASSERT_EQ(dos_chdir("\\SUB"), 0);
    get_flist();
    EXPECT_EQ(listed(), (Names{"..", "2000", "ALT", "A.TXT", "B.TXT", "Ä.DOC"}));
    // The umlaut name keeps its own form, in code page 850.
    EXPECT_EQ(flist[5].name[0], 0x8E);
    EXPECT_EQ(flist[0].attr & 0x10, 0x10);
    EXPECT_EQ(flist[3].attr & 0x10, 0);
}

TEST_F(FileList, HyphenDirectorySortsBeforeParent) {
    folder("sub/-tmp");
    folder("sub/x");
    ASSERT_EQ(dos_chdir("SUB"), 0);
    get_flist();
    // The parent entry has no fixed first place: '-' (0x2D) comes before '.' (0x2E), so this
    // directory goes ahead of it.
    EXPECT_EQ(listed(), (Names{"-TMP", "..", "X"}));
}

TEST_F(FileList, CompareNames) {
    struct Case {
        const char* a;
        bool a_dir;
        const char* b;
        bool b_dir;
        int expect;  // compare_names(a, b)
    } cases[] = {
        {"A.TXT", false, "A1.TXT", false, 2},   // the dot before digits
        {"A1.TXT", false, "AB.TXT", false, 2},  // digits before letters
        {"AB.TXT", false, "A.TXT", false, 1},
        {"ZZZ", true, "A", false, 2},  // a directory before any file
        {"A", false, "ZZZ", true, 1},
        {"abc", false, "ABC", false, 0},    // case does not count
        {"AB", false, "ABC", false, 2},     // the shorter name first
        {"\x8E", false, "Z", false, 1},     // Ä (as ä) after every ASCII letter
        {"\x8E", false, "\x84", false, 0},  // Ä equals ä
        {"..", true, "2000", true, 2},
        {"-TMP", true, "..", true, 2},
    };
    // The entries are written straight into slots 0 and 1, since compare_names takes indices into
    // flist; no folder is read.
    for (const auto& c : cases) {
        flist[0] = entry(c.a, c.a_dir);
        flist[1] = entry(c.b, c.b_dir);
        EXPECT_EQ(compare_names(0, 1), c.expect) << c.a << " vs " << c.b;
    }
    // Names that fill all 13 bytes without a terminator compare over 13 bytes only.
    std::memset(flist[0].name, 'A', 13);
    std::memset(flist[1].name, 'A', 13);
    flist[0].attr = flist[1].attr = 0;
    EXPECT_EQ(compare_names(0, 1), 0);
    // Indices outside the array are never looked at.
    EXPECT_EQ(compare_names(-1, 0), 0);
    // FLIST_SIZE is one past the last slot. The answer 0 is the same as for equal names, so it
    // does not tell a bad index from a tie.
    EXPECT_EQ(compare_names(0, FLIST_SIZE), 0);
}

TEST_F(FileList, ReadingClearsMarksAndFillsFields) {
    file("brief.txt", std::string(1234, 'x'));
    set_date("brief.txt", 2000, 12, 24);
    folder("texte");
    get_flist();
    ASSERT_EQ(listed(), (Names{"TEXTE", "BRIEF.TXT"}));
    EXPECT_EQ(flist[1].size, 1234u);
    // The date is packed as year, month and day from the high bits down: 2000 * 65536 + 12 * 256 +
    // 24 = 131075096, so later dates are larger numbers.
    EXPECT_EQ(flist[1].date, 2000u * 65536 + 12 * 256 + 24);
    EXPECT_EQ(flist[1].mark, 0);
    flist[1].mark = 1;
    get_flist();
    EXPECT_EQ(flist[1].mark, 0);
}

TEST_F(FileList, PatternSelectsAndNothingMatchingGivesEmptyList) {
    file("a.txt");
    file("b.doc");
    folder("sub");
    set_pattern("*.TXT");
    get_flist();
    // The pattern applies to directories as well: SUB does not match *.TXT and is missing here.
    EXPECT_EQ(listed(), (Names{"A.TXT"}));

    set_pattern("*.XYZ");
    get_flist();
    EXPECT_EQ(flist_cnt, 0);
    // Starting from -1 shows that both counts are written even when the list is empty.
    int16_t v = -1, d = -1;
    EXPECT_EQ(get_file_num(&v, &d), 0);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(d, 0);
}

TEST_F(FileList, BadPatternsGiveEmptyList) {
    file("a.txt");
    // An 80-byte pattern without terminator, a path that does not exist, odd bytes.
    std::memset(s_p, '*', sizeof s_p);
    get_flist();
    // Only the count's lower bound is checked: the point is that a pattern filling the buffer
    // without a zero still lets the call return.
    EXPECT_GE(flist_cnt, 0);
    // Drive Q: is not in the mapping, which SetUp makes for C: alone.
    for (const char* p : {"\\NIX\\*.*", "Q:*.*", "\x01\xFF", "", "........"}) {
        set_pattern(p);
        get_flist();
        EXPECT_EQ(flist_cnt, 0) << p;
    }
}

TEST_F(FileList, HiddenFileIsNeverListed) {
    file(".geheim");
    file("offen.txt");
    // The hidden file's DOS name, from a search that asks for hidden files.
    dos_find f;
    std::string hidden;
    // A search with FA_HIDDEN returns ordinary files too, so the attribute of each hit decides
    // which name is kept.
    for (int r = dos_findfirst("*.*", &f, FA_HIDDEN); r == 0; r = dos_findnext(&f))
        if (f.attrib & FA_HIDDEN) hidden = f.name;
    ASSERT_FALSE(hidden.empty());
    get_flist();
    EXPECT_EQ(listed(), (Names{"OFFEN.TXT"}));
    // Even a pattern that is exactly the hidden file's DOS name must not bring it into the list.
    set_pattern(hidden.c_str());
    get_flist();
    EXPECT_EQ(flist_cnt, 0);
}

TEST_F(FileList, CountsLeaveOutParent) {
    folder("sub/a");
    folder("sub/b");
    file("sub/x.txt");
    ASSERT_EQ(dos_chdir("SUB"), 0);
    get_flist();
    // The four entries are "..", A, B and X.TXT. Without the parent, two directories and one file
    // are left to count.
    ASSERT_EQ(flist_cnt, 4);
    int16_t v = 0, d = 0;
    EXPECT_EQ(get_file_num(&v, &d), 1);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(d, 1);
}

TEST_F(FileList, InsertKeepsOrder) {
    folder("m");
    file("b.txt");
    file("d.txt");
    get_flist();
    // The four insertions cover a place between two files, the front of the files, the end of the
    // list, and a directory ahead of the existing M.
    insert_flist(entry("C.TXT"));
    insert_flist(entry("A.TXT"));
    insert_flist(entry("Z.TXT"));
    insert_flist(entry("A", true));
    EXPECT_EQ(listed(), (Names{"A", "M", "A.TXT", "B.TXT", "C.TXT", "D.TXT", "Z.TXT"}));

    // With the count at zero the old entries no longer take part, although their bytes are still
    // in the array.
    flist_cnt = 0;
    insert_flist(entry("X.TXT"));
    EXPECT_EQ(listed(), (Names{"X.TXT"}));
}

TEST_F(FileList, ThousandTwoHundredFilesAreCutAt999AndTheListAt1000) {
    for (int i = 0; i < 1200; ++i) file("f" + std::to_string(i) + ".txt");
    get_flist();
    // Reading stops at FLIST_READ, one below FLIST_SIZE, which leaves a slot for a file that
    // arrives later.
    ASSERT_EQ(flist_cnt, FLIST_READ);
    EXPECT_TRUE(sorted());

    // One received file fills the list; further ones are dropped, nothing moves.
    insert_flist(entry("ZZZ.TXT"));
    ASSERT_EQ(flist_cnt, FLIST_SIZE);
    EXPECT_STREQ(reinterpret_cast<char*>(flist[FLIST_SIZE - 1].name), "ZZZ.TXT");
    // Both names would sort ahead of the last entry, so inserting either into the full list would
    // push ZZZ.TXT out of its slot.
    insert_flist(entry("A.TXT"));
    insert_flist(entry("0", true));
    EXPECT_EQ(flist_cnt, FLIST_SIZE);
    EXPECT_TRUE(sorted());
    EXPECT_STREQ(reinterpret_cast<char*>(flist[FLIST_SIZE - 1].name), "ZZZ.TXT");
}

TEST_F(FileList, OddHostNamesGetShortTerminatedNames) {
    file(std::string(200, 'l') + ".txt");
    file("mit blank und . punkten.tar.gz");
    file("\xE6\x97\xA5\xE6\x9C\xAC.txt");  // no code page 850 form
    folder("ordner mit langem namen");
#ifdef _WIN32
    // Windows holds no name with a backslash, "*" or "?", or bytes that are
    // no UTF-8.
    const int names = 4;
#else
    file("back\\slash");
    file("bad\xFF\xFEutf8");
    file("*?.txt");
    const int names = 7;
#endif
    get_flist();
    ASSERT_EQ(flist_cnt, names);
    EXPECT_TRUE(sorted());
    EXPECT_EQ(flist[0].attr & 0x10, 0x10);
    for (int i = 0; i < flist_cnt; ++i) {
        const char* n = reinterpret_cast<const char*>(flist[i].name);
        std::size_t len = strnlen(n, sizeof flist[i].name);
        ASSERT_LE(len, 12u) << i;
        EXPECT_EQ(std::strpbrk(n, "\\*? /"), nullptr) << n;
    }
}

TEST_F(FileList, UnreadableFolderGivesEmptyList) {
    // Without an effective lock the folder would be readable and the empty list below would prove
    // nothing.
    if (!lock("zu")) GTEST_SKIP() << "this user reads any folder";
    set_pattern("ZU\\*.*");
    get_flist();
    EXPECT_EQ(flist_cnt, 0);
}
