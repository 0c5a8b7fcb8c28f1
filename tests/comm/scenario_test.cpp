// Scenarios: the device user walks the PC's folders with tivoxcom.
#include "tests/comm/comm_fixture.h"

using namespace commtest;

namespace {

// A folder with subfolders, files, ".." and an umlaut name.
class Walk : public Comm {
   protected:
    void SetUp() override {
        folder("WORK/ALT");
        folder("WORK/2000");
        file("WORK/BRIEF1.TXT", "hallo");
        file("WORK/Müll.txt", "x");
    }
};

TEST_F(Walk, NextEntryWalksTheListAndStopsAtItsEnds) {
    EXPECT_EQ(hear("6\n6\n6\n6\n6\n6\n6\n3\n", "WORK"),
              (V{"übergeordnetes Verzeichnis",                 // ..
                 "Verzeichnis", "2/1", "0/1", "0/1", "0/1",  // 2000
                 "Verzeichnis", "alt",                        // ALT
                 "brief", "1/1", "./1", "txt",                // BRIEF1.TXT
                 "m", "ü/1", "ll", "./1", "txt",              // MÜLL.TXT
                 "keine weitere Datei", "keine weitere Datei",
                 "m", "ü/1", "ll", "./1", "txt"}));
    EXPECT_EQ(tivox::di, 4);
}

}  // namespace
