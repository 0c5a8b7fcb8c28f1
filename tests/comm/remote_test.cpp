// SPDX-License-Identifier: GPL-3.0-or-later
// tivoxcom's options, connection loop, command blocks and the faults of the
// link: what the console shows, what the device hears, how the program ends.
#include "comm/browser/file_list.h"
#include "link/link.h"
#include "tests/comm/comm_fixture.h"

using namespace commtest;

namespace {

// The ull factor keeps the products in 64 bits: 30000 * MS is 30,000,000,000 ns, more than a
// 32-bit integer holds.
constexpr uint64_t MS = 1000000ull;  // virtual nanoseconds

// Compared as part of the whole console text, so a changed blank, dot or line end in the program's
// usage text fails the test.
const std::string usage_tail =
    "\n\r          gültige Parameter: '-b' ..Binärmodus"
    "\n\r                             '-w' ..Windows (ANSI-Übersetzung)"
    "\n\r                             '-u' ..Linux (UTF-8-Übersetzung)"
    "\n\r                             '-1' .. COM1 verwenden"
    "\n\r                             '-2' .. COM2 verwenden"
    "\n\r                             '-3' .. COM3 verwenden"
    "\n\r                             '-4' .. COM4 verwenden"
    "\n\r                             '-s' .. Softwarehandshake"
    "\n\r                             '-96'.. Baudrate 9600Bd"
    "\n\r                             '-192'..Baudrate 19200Bd"
    "\n\r                             '-bios'..nur bios verwenden (Spezialkabel!)"
    "\n\r";

// The valid -1 comes first in each run, so the refusal comes from the second argument alone. The
// empty string counts as a wrong option too, and upper case or a second dash does not match.
// Whole-text equality also shows that no banner comes before the message.
TEST_F(Comm, AWrongOptionPrintsTheUsageAndEndsWithStatusOne) {
    for (std::string bad : {"-B", "5", "", "-5", "--1", "-bin", "größe"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(play("", {"-1", bad}), 1);
        EXPECT_EQ(console, "\n\rtivoxcom: falscher Parameter '" + bad + "'" + usage_tail);
        EXPECT_EQ(dev->connections, 0u);
    }
}

TEST_F(Comm, BannersFollowTheModeOptions) {
    const std::string bin =
        "\n\n\r***tivoxcom Version 1.6 - Binärmodus (für Hilfe F1 drücken)***\n\r";
    const std::string ansi =
        "\n\n\r***tivoxcom Version 1.6 - ANSI-Modus (für Hilfe F1 drücken)***\n\r";
    const std::string text =
        "\n\n\r***tivoxcom Version 1.6 - Textmodus (für Hilfe F1 drücken)***\n\r";
    const std::string utf8 =
        "\n\n\r***tivoxcom Version 1.6 - UTF-8-Modus (für Hilfe F1 drücken)***\n\r";
    // The flags describe the outcome after the whole argument list, not after each option. With -b
    // -u binary mode holds and utf8 is 0, yet with -b -u -t the -t takes back -b and the earlier
    // -u takes effect. The dash may be left out, as in "b" and "t".
    struct Case {
        std::vector<std::string> args;
        std::string banner;
        uint8_t bin, ansi, utf8;
    } cases[] = {
        {{"-1", "-w", "-b"}, bin, 1, 0, 0},
        {{"-1", "-b", "-w"}, bin, 1, 0, 0},
        {{"-1", "-b", "-t"}, text, 0, 0, 0},
        {{"-1", "b", "t", "-w"}, ansi, 0, 1, 0},
        {{"1"}, text, 0, 0, 0},
        // -b clears -u as it clears -w; of -u and -w the later one holds.
        {{"-1", "-u"}, utf8, 0, 0, 1},
        {{"-1", "-u", "-b"}, bin, 1, 0, 0},
        {{"-1", "-b", "-u"}, bin, 1, 0, 0},
        {{"-1", "-b", "-u", "-t"}, utf8, 0, 0, 1},
        {{"-1", "-w", "-u"}, utf8, 0, 0, 1},
        {{"-1", "-u", "-w"}, ansi, 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(play("", c.args), 0);
        // rfind with position 0 can match only at index 0, so this tests that the console output
        // starts with the banner, without searching the rest.
        EXPECT_EQ(console.rfind(c.banner, 0), 0u) << console;
        EXPECT_EQ(tivox::switch_bin, c.bin);
        EXPECT_EQ(tivox::switch_ansi, c.ansi);
        EXPECT_EQ(tivox::switch_utf8, c.utf8);
        EXPECT_EQ(dev->connections, 1u);
    }
}

TEST_F(Comm, PortHandshakeRateAndDebugOptions) {
    EXPECT_EQ(play("6\n", {"-1", "-s", "-192", "-debug"}), 0);
    EXPECT_TRUE(console_has("DEBUG-Modus!\n\rSoftwarehandshake\n\r"));
    EXPECT_TRUE(dev->link.swhs());
    EXPECT_EQ(dev->link.rate_code(), 8);
    // The list of an empty root directory has no ".." entry, so the first 6 already answers "keine
    // weitere Datei". Many tests here use that text as the sign that a command was carried out.
    EXPECT_EQ(heard, V{"keine weitere Datei"});

    // Options must not survive from one run to the next: without -s the software handshake of the
    // run above is off again. The port may also come after the rate.
    EXPECT_EQ(play("6\n", {"-96", "-1"}), 0);
    EXPECT_EQ(dev->link.rate_code(), 7);
    EXPECT_FALSE(dev->link.swhs());
    EXPECT_FALSE(console_has("Softwarehandshake"));

    // A later port option wins; COM3 is not there on a PC with one port.
    EXPECT_EQ(play("6\n", {"-1", "3"}), 0);
    EXPECT_EQ(tivox::switch_comx, 3);
    EXPECT_TRUE(
        console_has("\rSchnittstelle COM3 nicht gefunden!"
                    "\n\rtivoxcom mit gültiger Schnittstelle neu aufrufen!"));
    // A port that is not there ends the program before a connection but still with status 0,
    // unlike a wrong option, which gives 1.
    EXPECT_EQ(dev->connections, 0u);
}

TEST_F(Comm, BiosModeNeedsAPortAndForcesSoftwareHandshakeAt9600) {
    EXPECT_EQ(play("", {"-bios"}), 1);
    EXPECT_TRUE(console_has(
        "\n\rBIOS-Modus: Schnittstelle beim Aufruf angeben, zB 'tivoxcom.exe -bios -1'\n\r"));
    EXPECT_FALSE(console_has("Verbindung"));

    // BIOS mode overrides the rate given: -192 alone would give code 8, but both the link and
    // tivox::baudrate must hold 7, the code that -96 gives.
    EXPECT_EQ(play("6\n", {"-bios", "-192", "-1"}), 0);
    EXPECT_TRUE(
        console_has("BIOS-Modus: COM1  (9600Bd und Softwarehandshake automatisch "
                    "eingestellt)\n\r"));
    EXPECT_FALSE(console_has("Softwarehandshake\n\r"));  // -s was not given
    EXPECT_TRUE(dev->link.swhs());
    EXPECT_EQ(dev->link.rate_code(), 7);
    EXPECT_EQ(tivox::baudrate, 7);
    EXPECT_EQ(heard, V{"keine weitere Datei"});
}

TEST_F(Comm, EscWithoutADeviceEndsAfterOneAttemptAndRestoresTheDirectory) {
    folder("WORK");
    device_setup = [](vdev::CommDevice& d) { d.link.faults.silent = true; };
    pc_keys = {{100 * MS, 27}};
    EXPECT_EQ(play("6\n", {"-1"}, "WORK"), 0);
    EXPECT_LT(m->now_ns(), 2000 * MS);
    EXPECT_TRUE(console_has("\rVerbindung wird aufgebaut:  PC wartet. Bitte tivox aktivieren!"));
    char cwd[DOS_MAXDIR];
    ASSERT_EQ(dos_getcwd(cwd, sizeof cwd), 0);
    EXPECT_EQ(std::string(cwd), "C:\\WORK");
}

TEST_F(Comm, F1PrintsTheHelpAndTheConnectionGoesOn) {
    // A function key arrives as two codes, 0 and then 59 for F1 or 60 for F2. The letter and F2
    // must leave no trace.
    pc_keys = {{0, 0}, {0, 59}, {0, 'x'}, {0, 0}, {0, 60}};  // F1, a letter, F2
    EXPECT_EQ(play("6\n"), 0);
    EXPECT_TRUE(
        console_has("\n\n\r**************** T I V O X C O M    Version 1.6 (2/2001) ********"
                    "\n\r       ein Kommunikationsprogramm für tivox und PC\n\r"));
    EXPECT_TRUE(
        console_has("\n\r           tivox erkennt das verwendete Handshake automatisch."
                    "\n\r*****************************************************************\n\r"));
    std::size_t first = console.find("T I V O X C O M");
    // A search from just behind the first title must find nothing, so the help was printed once.
    // If the title were missing, first + 1 would wrap to 0 and this check would still pass; the
    // console_has checks above rule that out.
    EXPECT_EQ(console.find("T I V O X C O M", first + 1), std::string::npos);
    EXPECT_EQ(heard, V{"keine weitere Datei"});
}

TEST_F(Comm, StatusLinesOfTheConnection) {
    EXPECT_EQ(play("6\n"), 0);
    EXPECT_TRUE(console_has("\rVerbindung wird aufgebaut: "));
    EXPECT_TRUE(console_has("\r" + std::string(76, ' ') + "\rVerbindung über com1 aktiv!" +
                            std::string(32, ' ')));
}

TEST_F(Comm, WaitBlockGivesTheDeviceTwentySeconds) {
    // F6 09 asks for the longer wait; F6 is the bitwise complement of 09, just as FA is of 05 and
    // F3 of 0C below. The pause of 15 s then stays within the limit, and the 6 is answered on the
    // same connection.
    EXPECT_EQ(play("block F6 09\nwait 15000\n6\n", {"-1", "-debug"}), 0);
    EXPECT_EQ(heard, V{"keine weitere Datei"});
    EXPECT_EQ(dev->connections, 1u);
    EXPECT_TRUE(console_has("\rVerbindung über com1:warten\rVerbindung über com1 aktiv!"));
    // The longer limit holds for the wait only; by the end of the run the value must be 2000
    // again.
    EXPECT_EQ(tivox::time_out_time, 2000u);

    // Without it, 3 s without a block end the connection; the next one goes on.
    EXPECT_EQ(play("6\nwait 3000\n6\n", {"-1", "-debug"}), 0);
    EXPECT_EQ(heard, (V{"keine weitere Datei", "keine weitere Datei"}));
    EXPECT_EQ(dev->connections, 2u);
    EXPECT_TRUE(console_has("  Abbruch wegen Zeitüberschreitung!\n\r"));
}

TEST_F(Comm, OtherBlocksAreAcknowledgedAndPrinted) {
    file("A.TXT", "x");
    EXPECT_EQ(play("block FA 05\nblock 00 05\nblock 00 0E 01 02\n6\n"), 0);
    EXPECT_TRUE(console_has("\n\rBefehl:0  5  "));
    EXPECT_TRUE(console_has("\n\rBefehl:0  e  "));
    EXPECT_EQ(heard, (V{"a", "./1", "txt"}));
    EXPECT_TRUE(dev->odd.empty());
    EXPECT_EQ(tivox::lbef, tivox::LBEF_NEXT);
    EXPECT_EQ(dev->connections, 1u);
}

TEST_F(Comm, ReconnectionAfterAFailedClosingKeepsTheStateButNotTheCycle) {
    folder("WORK/ALT");
    file("WORK/B.TXT");
    // Entry ALT in modes 0 and 1, then the closing is answered wrongly; after the
    // reconnection the cycle starts again at mode 0, at the same entry.
    EXPECT_EQ(play("6\n6\n36\n36\nfault ack closing F3 0C\n36\n36\ntype x\n",
                   {"-1", "-debug", "-s"}, "WORK"),
              0);
    EXPECT_EQ(heard,
              (V{"übergeordnetes Verzeichnis", "Verzeichnis", "alt", "Verzeichnis", "alt",
                 "Verzeichnis", "alt/1", "Verzeichnis", "alt/2", "Verzeichnis", "alt", "x/1"}));
    EXPECT_EQ(dev->connections, 2u);
    EXPECT_TRUE(console_has("\n\r Übertragungsfehler 004 \n\r"));
    // Index 1 is ALT, after ".." at 0 and before B.TXT at 2. The place in the list outlives the
    // reconnection.
    EXPECT_EQ(tivox::di, 1);

    // The pattern goes back to "*.*" for the new connection, but the list is
    // not read again.
    EXPECT_EQ(play("type *.txt\ncmd+space\nfault ack closing F3 0C\n6\n6\n", {"-1"}, "WORK"), 0);
    EXPECT_EQ(heard, (V{"*/1", "./1", "t/1", "x/1", "t/1", "eine Datei", "gefunden", "b", "./1",
                        "txt", "keine weitere Datei"}));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(tivox::s_p)), "*.*");
    // Only B.TXT matched *.txt. Reading the list again with "*.*" would give three entries: "..",
    // ALT and B.TXT.
    EXPECT_EQ(tivox::flist_cnt, 1);
    EXPECT_EQ(dev->connections, 2u);
}

TEST_F(Comm, AWithheldSpokenAnswerCostsTwentySecondsAndTheCommandGoesOn) {
    folder("WORK/ALT");
    EXPECT_EQ(play("fault no-done\n6\n6\n", {"-1"}, "WORK"), 0);
    EXPECT_EQ(heard, (V{"übergeordnetes Verzeichnis", "Verzeichnis", "alt"}));
    EXPECT_TRUE(console_has("speak_txt:Time-Out!(Empfang)"));
    EXPECT_GT(m->now_ns(), 20000 * MS);
    // A missing answer to a speech request costs time but not the link.
    EXPECT_EQ(dev->connections, 1u);
}

TEST_F(Comm, WrongAnswersToSpeechRequests) {
    folder("WORK/ALT");
    // A long key block as the answer is refused; a complemented short block is fine.
    EXPECT_EQ(play("6\nfault ack speech 00 0B\n6\nfault ack speech F3 0C\n36\n", {"-1"}, "WORK"),
              0);
    EXPECT_TRUE(console_has("speak_txt:Antwort 0"));
    EXPECT_EQ(console.find("speak_txt:Antwort", console.find("speak_txt:Antwort") + 1),
              std::string::npos);
    // The refused answer ends that request; the command goes on.
    EXPECT_EQ(heard, (V{"übergeordnetes Verzeichnis", "Verzeichnis", "alt", "Verzeichnis", "alt"}));
    EXPECT_EQ(dev->connections, 1u);
}

TEST_F(Comm, ADamagedBlockEndsTheConnectionAndTheNextOneGoesOn) {
    // Text mode is the default, so -t changes nothing and stands for the run without software
    // handshake.
    for (const char* hs : {"-t", "-s"}) {
        SCOPED_TRACE(hs);
        EXPECT_EQ(play("fault damaged\n6\n36\n", {"-1", hs}), 0);
        EXPECT_TRUE(console_has("\n\rungültige Daten!\n\r"));
        // On an empty list 6 and 36 both answer with this text, so a single entry means that only
        // one of the two chords was answered.
        EXPECT_EQ(heard, V{"keine weitere Datei"});
        EXPECT_EQ(dev->connections, 2u);
    }
}

TEST_F(Comm, ASilentDeviceEndsTheConnection) {
    for (const char* hs : {"-t", "-s"}) {
        SCOPED_TRACE(hs);
        EXPECT_EQ(play("fault silent 3000\n6\n36\n", {"-1", "-debug", hs}), 0);
        EXPECT_TRUE(console_has("\n\r Übertragungsfehler 001 \n\r"));
        EXPECT_EQ(heard, V{"keine weitere Datei"});
        EXPECT_EQ(dev->connections, 2u);
    }

    // Falling silent for good: tivoxcom keeps trying until ESC.
    pc_keys = {{30000 * MS, 27}};
    EXPECT_EQ(play("6\nfault silent\n6\n6\n", {"-1"}), 0);
    EXPECT_EQ(heard, V{"keine weitere Datei"});
    EXPECT_TRUE(console_has(" PC wartet. Bitte tivox aktivieren!"));
}

}  // namespace
