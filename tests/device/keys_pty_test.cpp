// A keyboard session by hand, as a person has it: the real tivoxsim in
// keyboard mode on a pseudo-terminal (its keyboard and screen), the real
// tivoxcom as its command. The test types into the terminal and reads the
// screen; the terminal's settings come back however tivoxsim ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "device/le.h"
#include "device/voice.h"
#include "tests/support/sim_fixture.h"

namespace fs = std::filesystem;

namespace {

class KeysSession {
   public:
    // Starts `tivoxsim --keys [extra] -- tivoxcom -s -1` in `work`, with
    // drive C: at `drive`, on a new pseudo-terminal.
    // `path`, when given, is PATH for tivoxsim.
    KeysSession(const fs::path& drive, const fs::path& work, std::vector<std::string> extra = {},
                const char* path = nullptr) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(master_, 0);
        EXPECT_EQ(grantpt(master_), 0);
        EXPECT_EQ(unlockpt(master_), 0);
        std::string slave = ptsname(master_);
        // Kept open here so the terminal's settings can be read at the end.
        slave_ = open(slave.c_str(), O_RDWR | O_NOCTTY);
        EXPECT_GE(slave_, 0);
        tcgetattr(slave_, &before);
        pid_ = fork();
        EXPECT_GE(pid_, 0);
        if (pid_ == 0) {
            setsid();
            int t = open(slave.c_str(), O_RDWR);  // the controlling terminal
            dup2(t, 0);
            dup2(t, 1);
            dup2(t, 2);
            setenv("TIVOX_DRIVES", ("C:" + drive.string()).c_str(), 1);
            if (path) setenv("PATH", path, 1);
            if (chdir(work.c_str()) != 0) _exit(99);
            std::vector<std::string> args = {"tivoxsim", "--keys"};
            args.insert(args.end(), extra.begin(), extra.end());
            for (const char* a : {"--", TIVOXCOM_PATH, "-s", "-1"}) args.push_back(a);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(TIVOXSIM_PATH, argv.data());
            _exit(98);
        }
        fcntl(master_, F_SETFL, O_NONBLOCK);
    }
    ~KeysSession() {
        if (pid_ > 0 && !ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        close(slave_);
        close(master_);
    }

    // Reads the screen until it shows `text` after what was found last
    // (a bound against a hanging test only, no measurement).
    bool wait_for(const std::string& text, int seconds = 20) {
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < give_up) {
            std::size_t at = screen.find(text, seen_);
            if (at != std::string::npos) {
                seen_ = at + text.size();
                return true;
            }
            if (!read_some()) usleep(10000);
        }
        return false;
    }
    void type(const std::string& keys) {
        EXPECT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    // Waits for tivoxsim to end; true when it did.
    bool wait_end(int seconds = 20) {
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < give_up) {
            read_some();
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                ended_ = true;
                while (read_some()) {
                }
                return true;
            }
            usleep(10000);
        }
        return false;
    }
    termios now() {
        termios t{};
        tcgetattr(slave_, &t);
        return t;
    }
    pid_t pid() const { return pid_; }

    std::string screen;
    termios before{};
    int status = -1;

   private:
    bool read_some() {
        char buf[4096];
        ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) return false;
        screen.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    int master_ = -1, slave_ = -1;
    pid_t pid_ = -1;
    bool ended_ = false;
    std::size_t seen_ = 0;
};

bool same_modes(const termios& a, const termios& b) {
    return a.c_lflag == b.c_lflag && a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag;
}

TEST(KeysPty, WalkAFolderTypeALineAndEndWithTheTerminalBack) {
    testsupport::TempDir dir;
    fs::create_directories(dir.path() / "WORK" / "ALT");
    std::ofstream(dir.path() / "WORK" / "brief.txt") << "Hallo\r\n";
    KeysSession s(dir.path(), dir.path() / "WORK");
    ASSERT_TRUE(s.wait_for("(the PC is connected)")) << s.screen;
    EXPECT_FALSE(s.now().c_lflag & (ICANON | ECHO)) << "the keyboard is raw while it runs";

    s.type("\x1b[B");  // Down: next entry
    ASSERT_TRUE(s.wait_for("key Down: cmd+6")) << s.screen;
    ASSERT_TRUE(s.wait_for("tivox: \"übergeordnetes Verzeichnis\"  ⢳⠃⠑⠗")) << s.screen;
    s.type("\x1b[B");
    ASSERT_TRUE(s.wait_for("tivox: \"alt\"  ⠁⠇⠞")) << s.screen;
    s.type("\x1bOP");  // F1: the table
    ASSERT_TRUE(s.wait_for("F6                     copy into")) << s.screen;
    s.type("\r");  // Enter: into ALT
    ASSERT_TRUE(s.wait_for("tivox: \"c:\\work\\alt\" spelled")) << s.screen;
    // A typed line: "cd .." and Enter go back up.
    s.type("cd ..");
    ASSERT_TRUE(s.wait_for("tivox: \".\" spelled  ⠄")) << s.screen;
    ASSERT_TRUE(s.wait_for("tivox: \".\" spelled  ⠄")) << s.screen;
    s.type("\r");
    s.type("\x1b[D");  // Left: the current folder
    ASSERT_TRUE(s.wait_for("tivox: \"c:\\work\" spelled  ⠉⠒⡌⠺⠕⠗⠅")) << s.screen;
    s.type("\x1b[H");  // Home: no key of the device
    ASSERT_TRUE(s.wait_for("(Home: no key of the device")) << s.screen;

    s.type("\x03");  // Ctrl+C ends; tivoxcom ends with it
    ASSERT_TRUE(s.wait_end()) << s.screen;
    EXPECT_TRUE(WIFEXITED(s.status) && WEXITSTATUS(s.status) == 0) << s.status << s.screen;
    EXPECT_TRUE(same_modes(s.now(), s.before)) << "the terminal is given back";
}

TEST(KeysPty, WithoutAVoiceItPrintsAndASignalGivesTheTerminalBack) {
    testsupport::TempDir dir;
    fs::create_directories(dir.path() / "WORK");
    fs::create_directories(dir.path() / "bin");
    // No voice on this PATH: tivoxsim says so once and goes on printing.
    KeysSession s(dir.path(), dir.path() / "WORK", {"--speak"}, (dir.path() / "bin").c_str());
    const std::string no_voice = "espeak-ng is not installed: what the device says is only printed";
    ASSERT_TRUE(s.wait_for(no_voice)) << s.screen;
    ASSERT_TRUE(s.wait_for("(the PC is connected)")) << s.screen;
    s.type("\x1b[B");
    ASSERT_TRUE(s.wait_for("tivox: \"übergeordnetes Verzeichnis\"")) << s.screen;
    s.type("\x1b[B");
    ASSERT_TRUE(s.wait_for("tivox: \"keine weitere Datei\"")) << s.screen;
    EXPECT_EQ(s.screen.find(no_voice), s.screen.rfind(no_voice)) << "said once";
    EXPECT_FALSE(same_modes(s.now(), s.before));
    // A hang-up has no handler of tivoxsim's own: it ends by it, and the
    // terminal is given back on the way.
    kill(s.pid(), SIGHUP);
    ASSERT_TRUE(s.wait_end()) << s.screen;
    EXPECT_TRUE(WIFSIGNALED(s.status) && WTERMSIG(s.status) == SIGHUP) << s.status;
    EXPECT_TRUE(same_modes(s.now(), s.before)) << "the terminal is given back";
}

TEST(KeysPty, StoppedBySignalItEndsWith128PlusTheSignalAndTheTerminalBack) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
        testsupport::TempDir dir;
        fs::create_directories(dir.path() / "WORK");
        KeysSession s(dir.path(), dir.path() / "WORK");
        ASSERT_TRUE(s.wait_for("(the PC is connected)")) << s.screen;
        EXPECT_FALSE(same_modes(s.now(), s.before)) << "the keyboard is raw while it runs";
        kill(s.pid(), sig);
        ASSERT_TRUE(s.wait_end()) << s.screen;
        ASSERT_TRUE(WIFEXITED(s.status)) << s.status;
        EXPECT_EQ(WEXITSTATUS(s.status), 128 + sig);
        EXPECT_TRUE(same_modes(s.now(), s.before)) << "the terminal is given back";
    }
}

TEST(KeysPty, WhatTheDeviceSaysIsRenderedIntoAWavFile) {
    if (vdev::Voice::find_program().empty()) GTEST_SKIP() << "espeak-ng is not installed";
    testsupport::TempDir dir;
    fs::create_directories(dir.path() / "WORK");
    const fs::path wav = dir.path() / "said.wav";
    {
        KeysSession s(dir.path(), dir.path() / "WORK", {"--speak-wav", wav.string()});
        ASSERT_TRUE(s.wait_for("(the PC is connected)")) << s.screen;
        s.type("\x1b[B");
        ASSERT_TRUE(s.wait_for("tivox: \"übergeordnetes Verzeichnis\"")) << s.screen;
        s.type("\x03");
        ASSERT_TRUE(s.wait_end()) << s.screen;
        EXPECT_EQ(s.screen.find("voice:"), std::string::npos) << s.screen;
    }
    std::ifstream f(wav, std::ios::binary);
    std::string w((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_GE(w.size(), 44u);
    EXPECT_EQ(w.substr(0, 4), "RIFF");
    EXPECT_EQ(w.substr(8, 8), "WAVEfmt ");
    auto u = reinterpret_cast<const uint8_t*>(w.data());
    EXPECT_EQ(vdev::le32(u + 40), w.size() - 44) << "the data chunk is the rest of the file";
    // Two words take more than a second at espeak-ng's 22050 samples a second.
    EXPECT_GT((w.size() - 44) / 2, 22050u);
}

TEST(KeysPty, KeysFromAPipeWaitForThePcAndAreAllPlayedBeforeTheEnd) {
    // The keyboard need not be a terminal: keys given on a pipe are played
    // once the PC is there, and tivoxsim ends when the last one is done.
    testsupport::TempDir dir;
    fs::create_directories(dir.path() / "WORK" / "ALT");
    const fs::path screen = dir.path() / "screen.txt";
    int keys[2];
    ASSERT_EQ(pipe(keys), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(keys[0], 0);
        close(keys[1]);
        int out = open(screen.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(out, 2);
        setenv("TIVOX_DRIVES", ("C:" + dir.path().string()).c_str(), 1);
        if (chdir((dir.path() / "WORK").c_str()) != 0) _exit(99);
        execl(TIVOXSIM_PATH, "tivoxsim", "--keys", "--", TIVOXCOM_PATH, "-s", "-1",
              static_cast<char*>(nullptr));
        _exit(98);
    }
    close(keys[0]);
    const std::string typed = "\x1b[B\x1b[B\x1b[Bq\x7f";  // Down three times, q, Backspace
    EXPECT_EQ(write(keys[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    close(keys[1]);
    int status = -1;
    // (A bound against a hanging test only.)
    for (int i = 0; i < 3000 && waitpid(pid, &status, WNOHANG) != pid; ++i) usleep(10000);
    if (!WIFEXITED(status)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "tivoxsim did not end";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::ifstream f(screen);
    std::string shown((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<std::string> said;
    for (std::size_t at = 0; (at = shown.find("tivox: \"", at)) != std::string::npos;) {
        at += 8;
        said.push_back(shown.substr(at, shown.find('"', at) - at));
    }
    EXPECT_EQ(said, (std::vector<std::string>{"übergeordnetes Verzeichnis", "Verzeichnis", "alt",
                                              "keine weitere Datei", "q", "q", "gelöscht"}))
        << shown;
}

}  // namespace
