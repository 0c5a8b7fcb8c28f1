// SPDX-License-Identifier: GPL-3.0-or-later
// Deleting PC files from the device: the question, the answer by the very
// next key command, read-only files, and what stays on the disk.
#include <filesystem>

#include "comm/browser/file_list.h"
#include "platform/dos/dos.h"
#include "tests/comm/comm_fixture.h"

using namespace commtest;

namespace {

// Chords of the commands.
const std::string DELETE = "cmd+123\n", YES = "cmd+245\n", NO = "cmd+1345\n", ABORT = "cmd+1\n",
                  MARK_ALL = "cmd+123456\n", SPEAK_DIR = "cmd+1236\n", NEXT = "6\n";

const V question = {"am Peh Zeh wirklich löschen? ja, nein, Abbruch"};

V operator+(V a, const V& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// C:\ with three files and a folder: the list is ALT, A.TXT, B.TVD, C.TXT.
class Delete : public Comm {
   protected:
    void SetUp() override {
        folder("ALT");
        file("A.TXT", "a");
        file("B.TVD", "b");
        file("B.TVI", "tivox-Informationsdatei\r\n" + std::string(18, '\0'));
        file("C.TXT", "c");
    }
    bool exists(const std::string& name) const { return fs::exists(root / name); }
};

TEST_F(Delete, MarkedFilesAreDeletedAndTheirInformationFilesStay) {
    EXPECT_EQ(hear(MARK_ALL + DELETE + YES), (V{"#4", "Dateien markiert", "#4", "Dateien"} +
                                              question + V{"#4", "Dateien", "gelöscht"}));
    for (const char* f : {"A.TXT", "B.TVD", "B.TVI", "C.TXT"}) EXPECT_FALSE(exists(f)) << f;
    EXPECT_TRUE(exists("ALT"));

    // Deleting X.TVD alone leaves X.TVI until the next start.
    SetUp();
    EXPECT_EQ(hear(NEXT + NEXT + NEXT + DELETE + YES),
              (V{"Verzeichnis", "alt", "a", "./1", "txt", "b", "./1", "tvd", "eine Datei"} +
               question + V{"eine Datei", "gelöscht"}));
    EXPECT_FALSE(exists("B.TVD"));
    EXPECT_TRUE(exists("B.TVI"));
    EXPECT_EQ(tivox::is_marked(), 0);
}

TEST_F(Delete, AReadOnlyFileIsNamedAndKept) {
    fs::permissions(root / "C.TXT", fs::perms::owner_read | fs::perms::group_read);
    dos_reset();
    if (!(dos_getattr("C.TXT") & FA_RDONLY)) GTEST_SKIP() << "C.TXT is not read-only here";
    EXPECT_EQ(
        hear(MARK_ALL + DELETE + YES),
        (V{"#4", "Dateien markiert", "#4", "Dateien"} + question +
         V{"Datei", "c", "./1", "txt", "kann nicht gelöscht werden", "#3", "Dateien", "gelöscht"}));
    EXPECT_TRUE(exists("C.TXT"));
    EXPECT_FALSE(exists("A.TXT"));
    // After the command no marks are left, the kept file's included.
    EXPECT_EQ(tivox::is_marked(), 0);
}

TEST_F(Delete, WithNothingMarkedTheCurrentEntryIsTaken) {
    // On A.TXT: that one file.
    EXPECT_EQ(hear(NEXT + NEXT + DELETE + YES),
              (V{"Verzeichnis", "alt", "a", "./1", "txt", "eine Datei"} + question +
               V{"eine Datei", "gelöscht"}));
    EXPECT_FALSE(exists("A.TXT"));
    EXPECT_TRUE(exists("C.TXT"));

    // On the folder: refused, no question; a yes then deletes nothing.
    EXPECT_EQ(hear(NEXT + DELETE + YES),
              (V{"Verzeichnis", "alt", "Verzeichnis kann nicht gelöscht werden",
                 "bitte eine Datei auswählen", "keine Datei", "gelöscht"}));
    EXPECT_TRUE(exists("ALT"));
}

// Marks set in one folder stay in the entries of the list beyond a smaller
// folder read after it; a deletion there reaches only that folder's own
// entries. (Here the entry just past the list is B.TVI, marked in C:\, and
// ALT holds a B.TVI too.)
TEST_F(Delete, MarksLeftFromALongerListAreNeverTaken) {
    file("ALT/B.TVI", "bleibt");
    file("ALT/X.TXT", "x");
    play(MARK_ALL + "type cd alt\ncmd+space\n" + NEXT + NEXT + NEXT + DELETE + YES);
    ASSERT_GE(heard.size(), 7u);
    EXPECT_EQ(V(heard.end() - 7, heard.end()),
              (V{"x", "./1", "txt", "eine Datei"} + question + V{"eine Datei", "gelöscht"}))
        << testing::PrintToString(heard);
    EXPECT_FALSE(exists("ALT/X.TXT"));
    EXPECT_TRUE(exists("ALT/B.TVI"));
    for (const char* f : {"A.TXT", "B.TVD", "B.TVI", "C.TXT"}) EXPECT_TRUE(exists(f)) << f;
}

TEST_F(Delete, OnlyTheVeryNextCommandAnswersTheQuestion) {
    struct Case {
        std::string answer;
        V heard;
        bool deleted;
    } cases[] = {
        {YES, {"eine Datei", "gelöscht"}, true},
        {NO, {"abgerochen"}, false},
        {ABORT, {"abgerochen"}, false},
        {SPEAK_DIR + YES, {"Verzeichnis", "c:\\/1", "ungültiger Befehl"}, false},
        {SPEAK_DIR + NO, {"Verzeichnis", "c:\\/1", "ungültiger Befehl"}, false},
        {NEXT + ABORT, {"b", "./1", "tvd", "ungültiger Befehl"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        file("A.TXT", "a");
        EXPECT_EQ(hear(NEXT + NEXT + DELETE + c.answer),
                  (V{"Verzeichnis", "alt", "a", "./1", "txt", "eine Datei"} + question + c.heard));
        EXPECT_EQ(exists("A.TXT"), !c.deleted);
        // The mark that the delete chord set stays when the question is dropped.
        if (!c.deleted) {
            EXPECT_EQ(tivox::is_marked(), 1);
        }
        EXPECT_EQ(tivox::lbef, tivox::LBEF_NONE);
    }
}

}  // namespace
