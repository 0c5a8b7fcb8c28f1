// SPDX-License-Identifier: GPL-3.0-or-later
// Information files: info_stat's counting and states, fdate, and the tidying
// of lone information files at start-up.
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "comm/state.h"
#include "comm/transfer/info.h"
#include "link/link.h"
#include "platform/dos/dos.h"
#include "tests/browser/dos_folder.h"

using namespace tivox;
using Names = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

void le32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
}

// An information file recording `length`, with `nhyp` hypertext records and
// `marks` position marks.
std::string info(uint32_t length, uint16_t nhyp = 0, unsigned marks = 0) {
    std::string s = info_kng;
    le32(s, length);
    s += static_cast<char>(nhyp & 0xFF);
    s += static_cast<char>(nhyp >> 8);
    s += std::string(12, '\x11');
    s += std::string(8u * nhyp, 'h');
    for (unsigned i = 0; i < marks; ++i) {
        le32(s, 100 + i);
        s += '\x1B';
    }
    return s;
}

// The same file with another hypertext record count in its header.
std::string announced(std::string s, uint16_t nhyp) {
    s[29] = static_cast<char>(nhyp & 0xFF);
    s[30] = static_cast<char>(nhyp >> 8);
    return s;
}

struct Stat {
    int stat;
    std::string name1;
    uint64_t nz;
    uint16_t nhyp;
};

Stat stat_of(const char* name) {
    char name1[13];
    std::memset(name1, '#', sizeof name1);
    uint64_t nz = 0xDEADBEEF;
    uint16_t nhyp = 0xBEEF;
    int r = info_stat(name, name1, &nz, &nhyp);
    return {r, std::string(name1, strnlen(name1, sizeof name1)), nz, nhyp};
}

}  // namespace

using InfoStat = DosFolder;

TEST_F(InfoStat, LengthOnTheDevice) {
    struct Case {
        std::string bytes;
        uint32_t text, binary, utf8;
    } cases[] = {
        {"", 0, 0, 0},
        {"abc", 3, 3, 3},
        {std::string("\0", 1), 2, 2, 2},  // a 0x00 goes escaped
        {"a\r\nb", 3, 4, 3},              // a line end followed by a byte counts one
        {"a\r\n", 2, 3, 2},               // at the end too: it goes as one 0x0D
        {"\r\n\r\n", 1, 4, 1},            // an empty line pair counts one
        {"\r\n\r\nx", 2, 5, 2},
        {"\r\n\r", 2, 3, 2},  // 0x0D 0x0D
        {"\r\n\rx", 3, 4, 3},
        {std::string("\r\n\0", 3), 3, 4, 3},  // the 0x00 after a line end counts one
        {std::string("\r\n\r\0", 4), 4, 5, 4},
        {std::string("\r\0", 2), 3, 3, 3},
        {"\r\r\n", 2, 3, 2},  // the second CR starts a line end of its own
        {"\r\nx\r\ny", 4, 6, 4},
        {std::string("a\0b\0", 4), 6, 6, 6},
        // UTF-8 mode: a character is one byte, a Linux line end one, a
        // byte-order mark none, the euro sign three ("EUR"), and so is a
        // Windows-1252 euro sign.
        {"Gr\xC3\xBC\xC3\x9F"
         "e\n",
         8, 8, 6},
        {"\xEF\xBB\xBF\n\n", 5, 5, 1},
        {"\xE2\x82\xAC", 3, 3, 3},
        {"\x80", 1, 1, 3},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string name = "F" + std::to_string(n++) + ".TXT";
        file(name, c.bytes);
        switch_bin = 0;
        Stat t = stat_of(name.c_str());
        EXPECT_EQ(t.stat, 1) << name;
        EXPECT_EQ(t.nz, c.text) << name;
        EXPECT_EQ(t.nhyp, 0) << name;
        EXPECT_EQ(t.name1, name);
        switch_bin = 1;
        EXPECT_EQ(stat_of(name.c_str()).nz, c.binary) << name;
        switch_bin = 0;
        switch_utf8 = 1;
        EXPECT_EQ(stat_of(name.c_str()).nz, c.utf8) << name;
        switch_utf8 = 0;
    }
    switch_bin = 0;
}

TEST_F(InfoStat, States) {
    const std::string data = "Hallo\r\nWelt";  // 11 bytes, 10 on the device
    struct Case {
        const char* what;
        std::string tvi;  // "" = no information file
        int stat;
        uint32_t nz;
        uint16_t nhyp;
    } cases[] = {
        {"no information file", "", 1, 10, 0},
        {"42 bytes", info(10).substr(0, 42), 1, 10, 0},
        {"other header", "tivox-Informationsdatei\n\r" + info(10).substr(25), 1, 10, 0},
        {"in step", info(10), 3, 10, 0},
        {"hypertext records", info(10, 2), 3, 10, 2},
        {"three position marks", info(16, 1, 3), 3, 16, 1},
        {"marks not recorded", info(10, 0, 3), 2, 10, 0},
        {"changed data file", info(12), 2, 10, 0},
        {"a torn last mark", info(10) + "abc", 3, 10, 0},
        {"more records announced than there are", announced(info(10), 0xFFFF), 3, 10, 0xFFFF},
    };
    for (const auto& c : cases) {
        fs::remove(host("X.TVI"));
        file("X.TVD", data);
        if (!c.tvi.empty()) file("X.TVI", c.tvi);
        Stat t = stat_of("X.TVD");
        EXPECT_EQ(t.stat, c.stat) << c.what;
        EXPECT_EQ(t.nz, c.nz) << c.what;
        EXPECT_EQ(t.nhyp, c.nhyp) << c.what;
        EXPECT_EQ(t.name1, "X.TVI") << c.what;
    }
}

TEST_F(InfoStat, MissingFileEmptyFileAndLowerCaseName) {
    Stat t = stat_of("FEHLT.TVD");
    EXPECT_EQ(t.stat, 0);
    EXPECT_EQ(t.nz, 0u);
    EXPECT_EQ(t.name1, "FEHLT.TVI");

    file("LEER.TVD");
    file("LEER.TVI", info(0));
    t = stat_of("LEER.TVD");
    EXPECT_EQ(t.stat, 3);
    EXPECT_EQ(t.nz, 0u);

    // Only an upper-case TVD name is taken as one.
    t = stat_of("leer.tvd");
    EXPECT_EQ(t.stat, 1);
    EXPECT_EQ(t.name1, "leer.tvd");
}

TEST_F(InfoStat, ReceivedDataEndingInACarriageReturn) {
    // The device sent "abc\r" (4 bytes); the PC file ends in CR LF, which
    // goes back as the one 0x0D it was: the pair is still in step.
    file("R.TVD", "abc\r\n");
    file("R.TVI", info(4));
    EXPECT_EQ(stat_of("R.TVD").stat, 3);
    EXPECT_EQ(stat_of("R.TVD").nz, 4u);
}

TEST_F(InfoStat, Name1NeverOutgrowsItsBuffer) {
    // Names longer than an 8.3 name (they never come from the list).
    struct Case {
        const char* name;
        const char* name1;
    } cases[] = {
        {"ABCDEFGHI.TVD", "ABCDEFGHI.TV"},
        {"ABCDEFGH.TVD", "ABCDEFGH.TVI"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "ABCDEFGHIJKL"},
    };
    for (const auto& c : cases) {
        char buf[14];
        std::memset(buf, '#', sizeof buf);
        uint64_t nz;
        uint16_t nhyp;
        info_stat(c.name, buf, &nz, &nhyp);
        EXPECT_EQ(buf[13], '#') << c.name;
        EXPECT_STREQ(buf, c.name1);
    }
}

TEST_F(InfoStat, LongCountsAskTheUserToWait) {
    // The timer is looked at after each megabyte read: a short file is
    // counted before it could say anything.
    file("KLEIN.TXT", std::string(0x4000, 'a'));
    stub::timer_expired = 1;
    EXPECT_EQ(stat_of("KLEIN.TXT").nz, 0x4000u);
    EXPECT_TRUE(stub::spoken.empty());
    file("GROSS.TXT");
    fs::resize_file(host("GROSS.TXT"), (3u << 20) + 1);
    stub::timer_expired = 0;
    EXPECT_EQ(stat_of("GROSS.TXT").nz, 2u * ((3u << 20) + 1));
    EXPECT_TRUE(stub::spoken.empty());
    stub::timer_expired = 1;
    EXPECT_EQ(stat_of("GROSS.TXT").nz, 2u * ((3u << 20) + 1));
    EXPECT_EQ(stub::heard(), (Names{"bitte warten!", "bitte warten!", "bitte warten!"}));
    stub::timer_expired = 0;
}

// ESC on the PC keyboard ends a long count as a failure (status 0) and sets
// brk, as the block waits do; the keyboard is looked at during the count,
// other keys are dropped, and a short file is counted whatever is typed.
TEST_F(InfoStat, EscEndsALongCount) {
    file("LANG.BIN");
    fs::resize_file(host("LANG.BIN"), 64u << 20);
    file("KURZ.TXT", "abc");
    struct Case {
        const char* what;
        std::deque<int> keys;
        unsigned from_look;
        const char* name;
        int stat;
        uint8_t brk;
    } cases[] = {
        {"ESC typed before", {27}, 0, "LANG.BIN", 0, 1},
        {"ESC typed during the count", {27}, 3, "LANG.BIN", 0, 1},
        {"other keys, then ESC", {'a', 0, 59, 27}, 2, "LANG.BIN", 0, 1},
        {"other keys only", {'a', 'b'}, 0, "LANG.BIN", 1, 0},
        {"a short file", {27}, 0, "KURZ.TXT", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tivox::brk = 0;
        stub::keys = c.keys;
        stub::key_looks = 0;
        stub::keys_from_look = c.from_look;
        Stat t = stat_of(c.name);
        EXPECT_EQ(t.stat, c.stat);
        EXPECT_EQ(tivox::brk, c.brk);
        if (c.stat == 0) {
            EXPECT_EQ(t.nz, 0u);
            EXPECT_TRUE(stub::keys.empty());  // ESC and what came before it were read
            EXPECT_GE(stub::key_looks, c.from_look);
        }
    }
    tivox::brk = 0;
}

using FDate = DosFolder;

TEST_F(FDate, DateOfAFileOfTheCurrentDirectory) {
    file("brief.txt");
    set_date("brief.txt", 2001, 2, 3);
    folder("ordner");
    file(".versteckt");
    EXPECT_EQ(fdate("BRIEF.TXT"), 2001u * 65536 + 2 * 256 + 3);
    EXPECT_EQ(fdate("brief.txt"), 2001u * 65536 + 2 * 256 + 3);
    EXPECT_EQ(fdate("BRIEF.TX"), 0u);
    EXPECT_EQ(fdate("FEHLT.TXT"), 0u);
    EXPECT_EQ(fdate("ORDNER"), 0u);  // directories are not looked at
    EXPECT_EQ(fdate(""), 0u);
}

using LoneInfo = DosFolder;

TEST_F(LoneInfo, OnlyValidInformationFilesWithoutDataFileGo) {
    file("paar.tvd", "x");
    file("paar.tvi", info(1));
    file("allein.tvi", info(1));
    file("eigen.tvi", "meine eigene Datei, kein Kopf");  // the user's own
    file("kurz.tvi", std::string(info_kng, 24));
    file("brief.txt");
    file("sub/tief.tvi", info(1));  // other folders are not looked at
    del_lone_info_files();
    EXPECT_TRUE(fs::exists(host("paar.tvi")));
    EXPECT_TRUE(fs::exists(host("paar.tvd")));
    EXPECT_FALSE(fs::exists(host("allein.tvi")));
    EXPECT_TRUE(fs::exists(host("eigen.tvi")));
    EXPECT_TRUE(fs::exists(host("kurz.tvi")));
    EXPECT_TRUE(fs::exists(host("brief.txt")));
    EXPECT_TRUE(fs::exists(host("sub/tief.tvi")));
    EXPECT_TRUE(stub::console.empty());  // silent without -debug
}

TEST_F(LoneInfo, HostFilesWhoseAliasOnlyEndsInTviStay) {
    // A user's backup of an information file: its host extension is not
    // .tvi, only its short alias (BRIEF~1.TVI) is. It is not tidied away.
    file("brief.tvi_alt", info(1));
    file("Kopie.TVI.bak", info(1));
    file("weg.tvi", info(1));
    del_lone_info_files();
    EXPECT_TRUE(fs::exists(host("brief.tvi_alt")));
    EXPECT_TRUE(fs::exists(host("Kopie.TVI.bak")));
    EXPECT_FALSE(fs::exists(host("weg.tvi")));
}

TEST_F(LoneInfo, ADataFileTheViewKeepsClosedStillOwnsItsInformationFile) {
    // X.TVD is a link that leads out of the mapped folder: the view closes
    // it, but it is there, so its information file is not lone.
    file("aussen/X.TVD", "x");
    file("innen/X.TVI", info(1));
    fs::create_symlink(host("aussen/X.TVD"), host("innen/X.TVD"));
    remap("C:" + host("innen").string());
    del_lone_info_files();
    EXPECT_TRUE(fs::exists(host("innen/X.TVI")));
}

TEST_F(LoneInfo, DebugModeReportsEachDeletion) {
    file("ALLEIN.TVI", info(1));
    switch_debug = 1;
    del_lone_info_files();
    switch_debug = 0;
    EXPECT_EQ(stub::console, "^ALLEIN.TVI gel\x94scht!\n\r");
}

TEST_F(LoneInfo, DataFileAlongThePathKeepsIt) {
    file("bin/WEIT.TVD", "x");
    file("WEIT.TVI", info(1));
    std::string old = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH",
           (std::string("/nirgends") + testsupport::path_list_separator +
            testsupport::host_text(host("bin")))
               .c_str(),
           1);
    del_lone_info_files();
    setenv("PATH", old.c_str(), 1);
    EXPECT_TRUE(fs::exists(host("WEIT.TVI")));
}

TEST_F(LoneInfo, HiddenLoneInformationFileGoes) {
    file(".VERSTECKT.TVI", info(1));
    del_lone_info_files();
    EXPECT_FALSE(fs::exists(host(".VERSTECKT.TVI")));
}

TEST_F(LoneInfo, LongHostNamesKeepTheirPair) {
    // Both names get aliases; the pair must still be recognised as one.
    file("Brief an Anna.tvd", "x");
    file("Brief an Anna.tvi", info(1));
    file("Brief an Otto.tvi", info(1));
    del_lone_info_files();
    EXPECT_TRUE(fs::exists(host("Brief an Anna.tvi")));
    EXPECT_FALSE(fs::exists(host("Brief an Otto.tvi")));
}

TEST_F(LoneInfo, ManyLoneFilesAllGo) {
    std::string old = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", "", 1);  // only this folder is searched
    for (int i = 0; i < 300; ++i) file("L" + std::to_string(i) + ".TVI", info(1));
    for (int i = 0; i < 5; ++i) {
        file("P" + std::to_string(i) + ".TVI", info(1));
        file("P" + std::to_string(i) + ".TVD", "x");
    }
    del_lone_info_files();
    setenv("PATH", old.c_str(), 1);
    int left = 0;
    for (const auto& e : fs::directory_iterator(root_)) {
        (void)e;
        ++left;
    }
    EXPECT_EQ(left, 10);
}

TEST_F(LoneInfo, PairIsKeptWhenAliasesAreNumberedApart) {
    // Two information files share the alias base, only the second has its
    // data file: BRIEFA~1.TVI / BRIEFA~2.TVI, but the data file is BRIEFA~1.TVD.
    // The data file's own information file must stay.
    file("Brief an Anna.tvi", info(1));
    file("Brief an Anton.tvi", info(1));
    file("Brief an Anton.tvd", "x");
    del_lone_info_files();
    EXPECT_TRUE(fs::exists(host("Brief an Anton.tvi")));
    EXPECT_TRUE(fs::exists(host("Brief an Anton.tvd")));
}
