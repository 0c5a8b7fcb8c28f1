// Receiving from the virtual device: its `send` script step sends a host
// file in the device's form; tivoxcom stores it, lists it and speaks it.
#include <string>

#include "comm/browser/file_list.h"
#include "tests/comm/comm_fixture.h"
#include "tests/support/sim_fixture.h"

using namespace commtest;

namespace {

std::string read(const fs::path& p) {
    auto b = testsupport::read_file(p);
    return std::string(b.begin(), b.end());
}

TEST_F(Comm, FileFromTheDeviceIsStoredListedAndSpoken) {
    // The letter in the device's form, with a position mark and two
    // hypertext records beside it.
    const std::string letter =
        "Liebe Anna,\x0bSch\x94ne Gr\x81\xe1"
        "e\r" +
        std::string("\0\x05", 2) + "Dein Hans";
    folder("WORK");
    file("brief.tvd", letter);
    file("brief.tvd.hyp", "ABCDEFGHabcdefgh");
    EXPECT_EQ(play("send " + (root / "brief.tvd").string() + " as BRIEF.TVD\nwait 200\n6\n6\n",
                   {"-1"}, "WORK"),
              0);
    EXPECT_EQ(read(root / "WORK" / "BRIEF.TVD"),
              "Liebe Anna,\r\n\r\nSch\x94ne Gr\x81\xe1"
              "e\r\nDein Hans");
    std::string info = read(root / "WORK" / "BRIEF.TVI");
    ASSERT_EQ(info.size(), 43u + 16 + 5);
    EXPECT_EQ(info.substr(0, 25), "tivox-Informationsdatei\r\n");
    EXPECT_EQ(info.substr(43, 16), "ABCDEFGHabcdefgh");
    EXPECT_EQ(info.substr(59, 5), std::string("\x19\0\0\0\x05", 5));  // the mark at 25
    EXPECT_TRUE(console_has("Datei 'BRIEF   .TVD' empfangen: "));
    // The new file is in the list at once (the information file only when
    // the list is read again).
    EXPECT_EQ(heard, (V{"übergeordnetes Verzeichnis", "brief", "./1", "tvd"}));
}

TEST_F(Comm, TransfersThatTheDeviceBreaksOff) {
    struct Case {
        const char* fault;
        const char* trace;
        const char* why;  // the end of the line that names the failure
    } cases[] = {
        {"fault data:2 damaged", " err6:4 ", "CRC-Empfangsfehler!"},
        {"fault data silent 3000", " err4:8 ", "Verbindung unterbrochen!"},
        {"fault hypertext late 1500", " err4:8 ", "Verbindung unterbrochen!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        fs::remove_all(root / "WORK");
        folder("WORK");
        file("lang.txt", std::string(300, 'x'));
        file("lang.txt.hyp", "12345678");
        file("ok.txt", "ok");
        EXPECT_EQ(play(std::string(c.fault) + "\nsend " + (root / "lang.txt").string() +
                           " as LANG.TXT\nwait 3000\nsend " + (root / "ok.txt").string() + "\n",
                       {"-1", "-debug"}, "WORK"),
                  0);
        EXPECT_TRUE(console_has(c.trace)) << console;
        EXPECT_TRUE(console_has("\n\r Übertragungsfehler 002 \n\r"));
        EXPECT_FALSE(console_has("'LANG    .TXT' empfangen: "));
        EXPECT_TRUE(
            console_has("\n\rDatei 'LANG.TXT' nicht empfangen: " + std::string(c.why) + "\n\r"))
            << console;
        // What arrived stays; the information file keeps the announced length.
        std::string info = read(root / "WORK" / "LANG.TXI");
        ASSERT_GE(info.size(), 43u);
        EXPECT_EQ(info.substr(25, 4), std::string("\x2c\x01\0\0", 4));
        EXPECT_LT(fs::file_size(root / "WORK" / "LANG.TXT"), 300u);
        // The connection is set up anew and the next file arrives.
        EXPECT_EQ(read(root / "WORK" / "OK.TXT"), "ok");
        EXPECT_TRUE(m->cursor_visible);
    }
}

TEST_F(Comm, ANameEndingInTheInformationFilesIHasNoInformationFile) {
    // The information file takes the name with its last character made I:
    // for a name that already ends in I both would be one file. Such a file
    // arrives as its data file alone. X.TVI itself is refused: beside no
    // X.TVD it would be taken for a lone information file and deleted at the
    // next start. The next file arrives as usual.
    struct Case {
        const char* name;
        bool stored;
    } cases[] = {{"NOTIZ.TVI", false}, {"DATEN.ABI", true}, {"CONFIG.INI", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root / "WORK");
        folder("WORK");
        file("data.txt", "Daten, die ankommen sollen");
        file("ok.txt", "ok");
        EXPECT_EQ(play("send " + (root / "data.txt").string() + " as " + c.name + "\nsend " +
                           (root / "ok.txt").string() + "\n",
                       {"-1"}, "WORK"),
                  0);
        std::string base = std::string(c.name).substr(0, std::string(c.name).find('.'));
        std::string padded = base + std::string(8 - base.size(), ' ') + (c.name + base.size());
        ASSERT_EQ(dev->transfers.size(), 2u);
        if (c.stored) {
            EXPECT_EQ(dev->transfers[0].result, vdev::Transfer::Result::done);
            EXPECT_TRUE(console_has("\rDatei '" + padded + "' empfangen: ")) << console;
            EXPECT_EQ(read(root / "WORK" / c.name), "Daten, die ankommen sollen");
            EXPECT_EQ(fs::file_size(root / "WORK" / c.name), 26u);
        } else {
            EXPECT_EQ(dev->transfers[0].result, vdev::Transfer::Result::refused);
            EXPECT_TRUE(
                console_has("\n\rungültiger Dateiname '" + padded + "': Datei abgelehnt\n\r"))
                << console;
            EXPECT_FALSE(console_has("'" + padded + "' empfangen: "));
            EXPECT_FALSE(fs::exists(root / "WORK" / c.name));
        }
        EXPECT_EQ(read(root / "WORK" / "OK.TXT"), "ok");
        EXPECT_TRUE(fs::exists(root / "WORK" / "OK.TXI"));
        EXPECT_EQ(std::distance(fs::directory_iterator(root / "WORK"), fs::directory_iterator()),
                  c.stored ? 3 : 2);
    }
}

}  // namespace
