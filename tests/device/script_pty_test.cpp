// SPDX-License-Identifier: GPL-3.0-or-later
// tivoxsim --script with the real tivoxcom on a pseudo-terminal pair: once
// the script is played the device stays connected, and a signal ends
// tivoxsim with 128 + the signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/pty_launch.h"
#include "tests/support/sim_fixture.h"

namespace fs = std::filesystem;

namespace {

using testsupport::file_text;

std::size_t count(const std::string& s, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

TEST(ScriptPty, PlayedOutTheDeviceStaysConnectedUntilASignalEndsIt) {
    testsupport::TempDir dir;
    fs::create_directories(dir.path() / "WORK");
    std::ofstream(dir.path() / "keys.txt") << "cmd+6\n";
    const fs::path screen = dir.path() / "screen.txt";
    testsupport::Launch l = testsupport::usual_launch(
        TIVOXSIM_PATH, "tivoxsim", {"--script", "../keys.txt", "--", TIVOXCOM_PATH, "-s", "-1"},
        dir.path(), dir.path() / "WORK", screen.string());
    l.input = testsupport::Launch::Input::null;
    testsupport::Child sim = testsupport::spawn(l);
    ASSERT_GT(sim.pid, 0);
    auto shown_within = [&](const std::string& text, std::size_t from, int ms) {
        return testsupport::file_shows(screen, text, from, ms);
    };
    const std::string said = "say \"übergeordnetes Verzeichnis\" (mode 0)";
    EXPECT_TRUE(shown_within(said, 0, 20000)) << file_text(screen);
    const std::size_t played = file_text(screen).find(said);
    // Well beyond tivoxcom's 2000 ms for the device's next block: a device
    // that had gone would have it wait for a new connection.
    EXPECT_FALSE(shown_within("PC wartet", played == std::string::npos ? 0 : played, 4000))
        << file_text(screen);
    const std::string shown = file_text(screen);
    EXPECT_EQ(count(shown, "Verbindung über com1 aktiv!"), 1u) << shown;

    kill(sim.pid, SIGTERM);
    if (!sim.wait_end(10000)) {
        sim.kill_now();
        FAIL() << "tivoxsim did not end";
    }
    const int status = sim.status;
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
}

// On the terminal it shares with tivoxcom, tivoxsim's lines never run on
// from tivoxcom's open line ("...aktiv!   say ..."), and tivoxcom never
// writes over them: each stands on a line of its own.
TEST(ScriptPty, TivoxsimsLinesStartOnALineOfTheirOwn) {
    testsupport::TempDir dir;
    fs::create_directories(dir.path() / "WORK");
    std::ofstream(dir.path() / "brief.tvd") << "Liebe Anna,\rbis bald";
    std::ofstream(dir.path() / "keys.txt")
        << "send ../brief.tvd as BRIEF.TVD\nwait 300\ncmd+6\ncmd+6\nwait 300\n";
    testsupport::Pty pty;
    ASSERT_TRUE(pty.ok());
    testsupport::Screen screen(pty.master);
    testsupport::Launch l;
    l.path = TIVOXSIM_PATH;
    l.name = "tivoxsim";
    l.args = {"--script", "../keys.txt", "--esc-when-done", "--", TIVOXCOM_PATH, "-s", "-1"};
    l.env = {{"TIVOX_DRIVES", "C:" + dir.path().string()}};
    l.dir = dir.path() / "WORK";
    l.terminal = pty.path;
    l.input = testsupport::Launch::Input::null;
    testsupport::Child sim = testsupport::spawn(l);
    ASSERT_GT(sim.pid, 0);
    bool ended = sim.wait_end(30000, [&] {
        screen.read_some();
        usleep(10000);
    });
    if (!ended) sim.kill_now();
    ASSERT_TRUE(ended) << screen.text;
    screen.read_rest();
    const std::string& shown = screen.text;
    unsigned lines = 0;
    for (const char* what : {"say \"", "file from the PC", "file to the PC"}) {
        for (std::size_t at = shown.find(what); at != std::string::npos;
             at = shown.find(what, at + 1)) {
            ++lines;
            EXPECT_TRUE(at > 0 && shown[at - 1] == '\n') << what << " inside a line:\n" << shown;
            // ... and tivoxcom's next output does not write over it: the
            // line ends before a CR or backspace of tivoxcom's comes.
            std::size_t end = shown.find('\n', at);
            ASSERT_NE(end, std::string::npos) << shown;
            std::string line = shown.substr(at, end - at);
            if (!line.empty() && line.back() == '\r') line.pop_back();  // the terminal's CR LF
            EXPECT_EQ(line.find_first_of("\r\b"), std::string::npos) << line;
        }
    }
    EXPECT_GE(lines, 3u) << shown;
    EXPECT_NE(shown.find("Verbindung über com1 aktiv!"), std::string::npos) << shown;
}

}  // namespace
