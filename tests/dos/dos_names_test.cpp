// SPDX-License-Identifier: GPL-3.0-or-later
// 8.3 names, aliases and DOS pattern matching.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "platform/cp850.h"
#include "platform/dos/names.h"

using namespace dosview;

namespace {

std::string alone(const std::string& host) {
    return dos_names({host})[0];
}

TEST(DosNames, OneNameInItsFolder) {
    struct Case {
        std::string host;
        std::string dos;
    };
    const Case cases[] = {
        {"README.TXT", "README.TXT"},
        {"readme.txt", "README.TXT"},           // upper-cased, keeps its form
        {"ABCDEFGH.TXT", "ABCDEFGH.TXT"},       // full 8.3
        {"ärger.doc", "ÄRGER.DOC"_cp},          // umlaut in code page 850
        {"größe.txt", "GRÖßE.TXT"_cp},          // ß has no capital: stays ß
        {"Brief an Anna.txt", "BRIEFA~1.TXT"},  // blanks dropped
        {"briefanfang.txt", "BRIEFA~1.TXT"},    // too long
        {"toolongname", "TOOLON~1"},
        {"x.html", "X~1.HTM"},              // extension too long
        {"archive.tar.gz", "ARCHIV~1.GZ"},  // last dot gives the extension
        {".bashrc", "BASHRC~1"},            // hidden: leading dot dropped
        {"name.", "NAME~1"},                // trailing dot
        {"a+b.txt", "A_B~1.TXT"},           // character DOS forbids
        {"€uro.txt", "_URO~1.TXT"},         // beyond code page 850
        {"日本語.txt", "___~1.TXT"},
        {"\xff\xfe.txt", "__~1.TXT"},  // not UTF-8
        {"\xc3\x28.txt", "_(~1.TXT"},  // broken sequence: one byte each
        {"\xc1\x81.txt", "__~1.TXT"},  // overlong 'A' is not an 'A'
        {" .txt", "~1.TXT"},           // nothing left of the base
        {std::string(255, 'q'), "QQQQQQ~1"},
        {"new\nline", "NEW_LI~1"},
        {"back\\slash:colon", "BACK_S~1"},
    };
    for (const auto& c : cases) {
        std::string got = alone(c.host);
        EXPECT_EQ(got, c.dos) << "host name " << c.host;
        EXPECT_TRUE(valid_83(got)) << got;
    }
}

TEST(DosNames, CollisionsNumberInHostNameOrderWhateverTheInputOrder) {
    std::vector<std::string> hosts = {"Briefende.txt", "Briefanfang.txt", "Brief an Anna.txt",
                                      "BRIEF.TXT"};
    std::map<std::string, std::string> want = {
        {"Brief an Anna.txt", "BRIEFA~1.TXT"},
        {"Briefanfang.txt", "BRIEFA~2.TXT"},
        {"Briefende.txt", "BRIEFE~1.TXT"},
        {"BRIEF.TXT", "BRIEF.TXT"},
    };
    std::mt19937 rng(7);
    for (int round = 0; round < 5; ++round) {
        std::shuffle(hosts.begin(), hosts.end(), rng);
        auto dos = dos_names(hosts);
        for (std::size_t i = 0; i < hosts.size(); ++i) EXPECT_EQ(dos[i], want[hosts[i]]);
    }
}

// A data file and its information file (X.TVD / X.TVI, X.TXT / X.TXI) are
// paired by DOS name, so host names that differ only in their extension must
// share the alias base, whatever else lies in the folder.
TEST(DosNames, NamesDifferingOnlyInTheirExtensionShareTheAliasBase) {
    const std::map<std::string, std::string> want = {
        {"Brief an Anna.tvi", "BRIEFA~1.TVI"},  // lone information file first
        {"Brief an Anton.tvd", "BRIEFA~2.TVD"},
        {"Brief an Anton.tvi", "BRIEFA~2.TVI"},
        {"Brief an Berta.tvd", "BRIEFA~3.TVD"},  // lone data file
        {"Briefanfang.txt", "BRIEFA~4.TXT"},
        {"Briefanfang.txi", "BRIEFA~4.TXI"},
        {"Protokoll vom Dienstag.tvi", "PROTOK~1.TVI"},
        {"Protokoll vom Montag.TVD", "PROTOK~2.TVD"},
        {"protokoll vom montag.tvi", "PROTOK~2.TVI"},  // case aside
        {"Bericht.tvd", "BERICHT.TVD"},                // valid 8.3 names keep their form
        {"Bericht.tvi", "BERICHT.TVI"},
        {"Bericht.html", "BERICH~1.HTM"},
        {"Bericht.htmx", "BERICH~2.HTM"},  // alias extensions clash: a number of its own
        {"ärger über alles.tvd", "ÄRGERÜ~1.TVD"_cp},
        {"ärger über alles.tvi", "ÄRGERÜ~1.TVI"_cp},
        {".versteckt.tvd", "VERSTE~1.TVD"},
        {".versteckt.tvi", "VERSTE~1.TVI"},
        {"archiv.2020.tvd", "ARCHIV~1.TVD"},  // the base ends at the last dot
        {"archiv.2020.tvi", "ARCHIV~1.TVI"},
        {"archiv.2021.tvi", "ARCHIV~2.TVI"},
    };
    std::vector<std::string> hosts;
    for (auto& [h, d] : want) hosts.push_back(h);
    std::mt19937 rng(11);
    for (int round = 0; round < 4; ++round) {
        std::shuffle(hosts.begin(), hosts.end(), rng);
        auto dos = dos_names(hosts);
        for (std::size_t i = 0; i < hosts.size(); ++i)
            EXPECT_EQ(dos[i], want.at(hosts[i])) << hosts[i];
        EXPECT_EQ(std::set<std::string>(dos.begin(), dos.end()).size(), hosts.size());
    }
}

TEST(DosNames, PairsStayPairedAmongHundredsOfSimilarNames) {
    // Pairs, lone information files and lone data files, all of one alias base.
    std::vector<std::string> hosts;
    for (int i = 0; i < 300; ++i) {
        std::string base = "Brief Nummer " + std::to_string(i);
        if (i % 3 != 1) hosts.push_back(base + ".tvd");
        if (i % 3 != 2) hosts.push_back(base + ".tvi");
    }
    hosts.push_back("BRIEFN~7.TVD");  // a real 8.3 name in the way of one number
    auto dos = dos_names(hosts);
    std::map<std::string, std::string> base_of;  // host base -> DOS base
    std::set<std::string> seen;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        ASSERT_TRUE(valid_83(dos[i])) << hosts[i];
        EXPECT_TRUE(seen.insert(dos[i]).second) << dos[i];
        if (hosts[i] == "BRIEFN~7.TVD") {
            EXPECT_EQ(dos[i], "BRIEFN~7.TVD");
            continue;
        }
        std::string hb = hosts[i].substr(0, hosts[i].rfind('.'));
        std::string db = dos[i].substr(0, dos[i].rfind('.'));
        auto [it, fresh] = base_of.emplace(hb, db);
        EXPECT_EQ(it->second, db) << hosts[i] << " is not paired";
    }
    // Two host bases never share a DOS base.
    std::set<std::string> bases;
    for (auto& [h, d] : base_of) EXPECT_TRUE(bases.insert(d).second) << h;
    EXPECT_EQ(dos_names(hosts), dos);
}

TEST(DosNames, SpellingsDifferingInCaseKeepTheirOwnPairs) {
    // On DOS these would be one pair; on the host they are two. Each exact
    // spelling keeps its pair, and all four names stay apart.
    auto dos = dos_names(
        {"Brief an Anton.TVD", "brief an anton.tvd", "Brief an Anton.TVI", "brief an anton.tvi"});
    EXPECT_EQ(dos[0], "BRIEFA~1.TVD");
    EXPECT_EQ(dos[2], "BRIEFA~1.TVI");
    EXPECT_EQ(dos[1], "BRIEFA~2.TVD");
    EXPECT_EQ(dos[3], "BRIEFA~2.TVI");
    // A spelling that lacks one extension joins the first pair that has room.
    dos = dos_names({"Brief an Anton.TVD", "brief an anton.tvd", "brief an anton.tvi"});
    EXPECT_EQ(dos[0], "BRIEFA~1.TVD");
    EXPECT_EQ(dos[1], "BRIEFA~2.TVD");
    EXPECT_EQ(dos[2], "BRIEFA~2.TVI");
}

TEST(DosNames, NamesEqualButForCaseBothGetAliasesAndAvoidExistingNames) {
    auto dos = dos_names({"a.txt", "A.TXT", "A~1.TXT"});
    EXPECT_EQ(dos[2], "A~1.TXT");  // a real 8.3 name keeps its form
    EXPECT_EQ(dos[1], "A~2.TXT");  // "A.TXT" < "a.txt" by bytes
    EXPECT_EQ(dos[0], "A~3.TXT");
}

TEST(DosNames, BaseShortensAsTheNumberGrows) {
    std::vector<std::string> hosts;
    for (int i = 1; i <= 12; ++i) hosts.push_back("longname" + std::to_string(100 + i) + ".txt");
    auto dos = dos_names(hosts);
    EXPECT_EQ(dos[0], "LONGNA~1.TXT");
    EXPECT_EQ(dos[8], "LONGNA~9.TXT");
    EXPECT_EQ(dos[9], "LONGN~10.TXT");
    EXPECT_EQ(dos[11], "LONGN~12.TXT");
}

// The alias a name takes when it joins names handed out already: formed as a
// folder read forms it, with the first number no other name holds.
TEST(DosNames, AFreeAliasIsFormedAsAFolderReadFormsItAndSkipsTakenNames) {
    for (const std::string host :
         {"Brief an Anna.txt", ".profile", "x.html", "größe der welt.txt"}) {
        SCOPED_TRACE(host);
        std::set<std::string> taken;
        auto free = [&] {
            return free_alias(host,
                              [&](std::string_view a) { return taken.count(std::string(a)) > 0; });
        };
        std::vector<std::string> given;
        for (int i = 0; i < 11; ++i) {
            given.push_back(free());
            EXPECT_TRUE(valid_83(given.back())) << given.back();
            taken.insert(given.back());
        }
        EXPECT_EQ(given[0], alone(host));
        EXPECT_EQ(taken.size(), given.size());  // each one new
        taken.erase(given[4]);                  // a number freed is taken again
        EXPECT_EQ(free(), given[4]);
    }
    // A valid 8.3 name that is taken gets the alias its case twins get.
    EXPECT_EQ(free_alias("NOTIZ.TXT", [](std::string_view) { return false; }),
              dos_names({"NOTIZ.TXT", "notiz.txt"})[0]);
    EXPECT_EQ(free_alias("NOTIZ.TXT", [](std::string_view a) { return a < "NOTIZ~9.TXT"; }),
              "NOTIZ~9.TXT");
    EXPECT_EQ(
        free_alias("Brief an Anna.txt",
                   [](std::string_view a) { return a.find("~10.") == std::string_view::npos; }),
        "BRIEF~10.TXT");  // the base shortens as the number grows
    EXPECT_EQ(free_alias("x", [](std::string_view) { return true; }), "");
}

TEST(DosNames, TwelveHundredSimilarNamesStayUniqueValidAndStable) {
    std::vector<std::string> hosts;
    for (int i = 0; i < 1200; ++i) hosts.push_back("Bericht vom Tag " + std::to_string(i) + ".txt");
    auto dos = dos_names(hosts);
    std::set<std::string> seen(dos.begin(), dos.end());
    EXPECT_EQ(seen.size(), hosts.size());
    for (auto& d : dos) EXPECT_TRUE(valid_83(d)) << d;
    EXPECT_EQ(dos_names(hosts), dos);
}

TEST(DosNames, Valid83) {
    struct Case {
        const char* s;
        bool ok;
    };
    const Case cases[] = {
        {"A", true},          {"ABCDEFGH.TXT", true}, {"A~1.T", true},  {"$#!-_.{}@", true},
        {"ABCDEFGHI", false}, {"A.TEXT", false},      {"A.", false},    {".A", false},
        {"A.B.C", false},     {"A B", false},         {"a.txt", false}, {"A+B", false},
        {"", false},          {".", false},           {"..", false},    {"A*", false},
        {"\x99.TXT", true},   {"\xff", false},
    };
    for (auto& c : cases) EXPECT_EQ(valid_83(c.s), c.ok) << c.s;
}

TEST(DosNames, PatternMatching) {
    struct Case {
        std::string pattern;
        std::string name;
        bool match;
    };
    const Case cases[] = {
        {"*.*", "README", true},
        {"*.*", "A.TXT", true},
        {"*", "README", true},
        {"*", "A.TXT", false},  // DOS: no dot, no extension
        {"*.TXT", "A.TXT", true},
        {"*.txt", "A.TXT", true},
        {"*.TXT", "A.DOC", false},
        {"*.T", "A.TXT", false},
        {"A?.TXT", "A.TXT", true},
        {"A?.TXT", "AB.TXT", true},  // '?' also matches the end
        {"A?.TXT", "ABC.TXT", false},
        {"?", "AB", false},
        {"B*.DOC", "BRIEF.DOC", true},
        {"*A.TXT", "B.TXT", true},  // after '*' ignored
        {"*.tvi", "X.TVI", true},
        {"README", "README", true},
        {"README", "README.TXT", false},
        {"readme.txt", "README.TXT", true},
        {"*.*", "..", true},
        {"*", "..", true},
        {"*.TXT", "..", false},
        {"A*", "..", false},
        {"größe.*"_cp, "GRÖßE.TXT"_cp, true},
        {"G*.TXT", "GRÖßE.TXT"_cp, true},
        {"BRIEFA~1.TXT", "BRIEFA~1.TXT", true},
        {"briefanfang.txt", "BRIEFA~1.TXT", false},
    };
    for (auto& c : cases)
        EXPECT_EQ(fcb_match(fcb_pattern(c.pattern), fcb_name(c.name)), c.match)
            << c.pattern << " vs " << c.name;
}

TEST(DosNames, TypedNamesAreReadAsDosReadsThem) {
    struct Case {
        const char* typed;
        std::string normal;
    };
    const Case cases[] = {
        {"abc     .tvd", "ABC.TVD"},  // the blank-padded 12-character form
        {"ABC____1.TXT", "ABC____1.TXT"},
        {"longname1.txt", "LONGNAME.TXT"},
        {"a.html", "A.HTM"},
        {"texte", "TEXTE"},
        {"größe.txt", "GRÖßE.TXT"_cp},
        {"..", ".."},
        {"*.txt", ""},
        {"a?", ""},
        {"", ""},
        {".txt", ""},
    };
    for (auto& c : cases) {
        std::string typed = cp850::from_utf8(c.typed);
        EXPECT_EQ(normal_name(typed), c.normal) << c.typed;
    }
}

}  // namespace
