// tivoxsim --script with the real tivoxcom on a pseudo-terminal pair: once
// the script is played the device stays connected, and a signal ends
// tivoxsim with 128 + the signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/sim_fixture.h"

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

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
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(screen.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        setenv("TIVOX_DRIVES", ("C:" + dir.path().string()).c_str(), 1);
        if (chdir((dir.path() / "WORK").c_str()) != 0) _exit(99);
        execl(TIVOXSIM_PATH, "tivoxsim", "--script", "../keys.txt", "--", TIVOXCOM_PATH, "-s", "-1",
              static_cast<char*>(nullptr));
        _exit(98);
    }
    // (Bounds against a hanging test only; nothing is measured.)
    auto shown_within = [&](const std::string& text, std::size_t from, int ms) {
        auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        do {
            if (read_all(screen).find(text, from) != std::string::npos) return true;
            usleep(20000);
        } while (std::chrono::steady_clock::now() < give_up);
        return false;
    };
    const std::string said = "say \"übergeordnetes Verzeichnis\" (mode 0)";
    EXPECT_TRUE(shown_within(said, 0, 20000)) << read_all(screen);
    const std::size_t played = read_all(screen).find(said);
    // Well beyond tivoxcom's 2000 ms for the device's next block: a device
    // that had gone would have it wait for a new connection.
    EXPECT_FALSE(shown_within("PC wartet", played == std::string::npos ? 0 : played, 4000))
        << read_all(screen);
    const std::string shown = read_all(screen);
    EXPECT_EQ(count(shown, "Verbindung über com1 aktiv!"), 1u) << shown;

    kill(pid, SIGTERM);
    int status = -1;
    for (int i = 0; i < 1000 && waitpid(pid, &status, WNOHANG) != pid; ++i) usleep(10000);
    if (!WIFEXITED(status) && !WIFSIGNALED(status)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "tivoxsim did not end";
    }
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
}

}  // namespace
