// SPDX-License-Identifier: GPL-3.0-or-later
// tivoxcom at the edges of what it takes: the highest port number, a lone
// dot 7 or 8 typed without the space-break flag, a memory report whose first
// two bytes are not quite right, the kilobyte figures of a Fixspeicher
// shortage, and a file from the device that needs exactly the free space.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "comm/state.h"
#include "link/link.h"
#include "platform/cp850.h"
#include "tests/comm/comm_fixture.h"

using namespace commtest;

namespace {

const std::string NEXT = "6\n", COPY = "cmd+13\n", STORE = "cmd+234\n";

// The port digit runs up to 4, with or without its dash; one past is no
// option at all.
TEST_F(Comm, TheHighestPortNumberIsTakenAndOnePastItIsRefused) {
    struct Case {
        std::string arg;
        int status;
        const char* console;
    } cases[] = {
        {"-4", 0, "\rSchnittstelle COM4 nicht gefunden!"},
        {"4", 0, "\rSchnittstelle COM4 nicht gefunden!"},
        {"-5", 1, "\n\rtivoxcom: falscher Parameter '-5'"},
        {"5", 1, "\n\rtivoxcom: falscher Parameter '5'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        EXPECT_EQ(play("", {c.arg}), c.status);
        EXPECT_TRUE(console_has(c.console)) << console;
        if (c.status == 0) {
            EXPECT_EQ(tivox::switch_comx, 4);
        }
        EXPECT_EQ(dev->connections, 0u);  // the PC has COM1 alone
    }
}

// Dot 7 or 8 alone does nothing only as part of a space-break chord; without
// the flag it types its character, as every other chord does.
TEST_F(Comm, ALoneDot7Or8TypesItsCharacterUnlessItIsPartOfASpaceBreak) {
    const std::string dot7 = cp850::to_utf8("\xFF") + "/1";  // chord 0x80
    const std::string dot8 = cp850::to_utf8("\xCA") + "/1";  // chord 0x08
    struct Case {
        const char* script;
        V heard;
    } cases[] = {
        {"7\n", {dot7}},
        {"8\n", {dot8}},
        {"7+spbrk\n", {}},
        {"8+spbrk\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        EXPECT_EQ(hear(c.script), c.heard);
        EXPECT_EQ(dev->closings, 1u);
    }
}

// C:\ with one letter: the list is BRIEF.TXT alone.
class Limits : public Comm {
   protected:
    void SetUp() override { file("BRIEF.TXT", "Hallo\r\n"); }
};

// The memory report is long block 00 0D: a block with the right first byte
// and another code, or the right code behind another first byte, is none.
// The copy question is then not asked and no shortage spoken.
TEST_F(Limits, AMemoryReportWithAWrongFirstOrSecondByteIsRefused) {
    const V brief = {"brief", "./1", "txt"};
    for (const char* report : {"00 0E", "01 0D"}) {
        SCOPED_TRACE(report);
        play(std::string("fault report wrong ") + report + "\n" + NEXT + COPY);
        EXPECT_EQ(dev->memory_queries, 1u);
        EXPECT_EQ(heard, brief);
        EXPECT_TRUE(dev->transfers.empty());
    }
    // The report itself, for comparison: the question follows.
    play(NEXT + COPY);
    EXPECT_EQ(heard, (V{"brief", "./1", "txt", "eine Datei", "vom Peh Zeh kopieren?",
                        "ja, nein, Abbruch?"}));
}

// Storing a file of 6115 bytes needs 6115 + 29 = 6144 bytes of Fixspeicher:
// six whole kilobytes, spoken as 7. Free at once and after reorganising
// together 3000 + 2120 = 5120 bytes: exactly 5 kilobytes.
TEST_F(Limits, AFixspeicherShortageSpeaksTheNeedRoundedUpAndBothFreeFiguresTogether) {
    file("BRIEF.TXT", std::string(6115, 'a'));
    play("memory 100000 3000 2120\n" + NEXT + STORE);
    EXPECT_EQ(heard, (V{"brief", "./1", "txt", "zu wenig Fixspeicher vorhanden", "#7",
                        "kilobait benötigt", "#5", "kilobait frei"}));
    EXPECT_EQ(dev->reorganisations, 0u);
}

// Receiving needs the announced length + 8 per hypertext record + 12 bytes
// of free space. The DOS view reports at most 2^31 - 1024 bytes free, so on a
// disk with more than that free the need can be set to exactly the free
// space: a file needing that much is taken, one byte more is refused.
TEST_F(Comm, AFileFromTheDeviceThatNeedsExactlyTheFreeSpaceIsTaken) {
    constexpr uint32_t reported_free = 0x7FFFFC00;
    if (std::filesystem::space(root).available < reported_free + (64ull << 20))
        GTEST_SKIP() << "needs 2 GiB free to know what the DOS view reports";
    folder("SRC");
    file("SRC/neu.txt", "x");
    auto header = [](uint32_t length) {
        std::string h = "00 01";
        char b[8];
        for (int i = 0; i < 4; ++i) {
            std::snprintf(b, sizeof b, " %02X", (length >> (8 * i)) & 0xFF);
            h += b;
        }
        for (int i = 6; i < 20; ++i) h += " 00";
        for (char ch : std::string("NEU     .TXT")) {
            std::snprintf(b, sizeof b, " %02X", static_cast<unsigned char>(ch));
            h += b;
        }
        return h;
    };
    struct Case {
        uint32_t length;
        bool taken;
    } cases[] = {
        {reported_free - 12, true},
        {reported_free - 11, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        fs::remove(root / "NEU.TXT");
        fs::remove(root / "NEU.TXI");
        play("fault header wrong " + header(c.length) + "\nsend SRC/neu.txt\n");
        ASSERT_EQ(dev->transfers.size(), 1u) << console;
        EXPECT_EQ(dev->transfers[0].result == vdev::Transfer::Result::refused, !c.taken) << console;
        EXPECT_EQ(console_has("zu wenig Speicher am PC"), !c.taken) << console;
        EXPECT_EQ(fs::exists(root / "NEU.TXT"), c.taken);
    }
}

}  // namespace
