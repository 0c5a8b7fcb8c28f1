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

}  // namespace
