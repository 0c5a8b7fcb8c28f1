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

#include "device/voice.h"
#include "platform/bytes.h"
#include "tests/support/pty_launch.h"
#include "tests/support/sim_fixture.h"

namespace fs = std::filesystem;

namespace {

class KeysSession {
   public:
    // Starts `tivoxsim --keys [extra] -- tivoxcom -s -1` in `work`, with
    // drive C: at `drive`, on a new pseudo-terminal (kept open here so the
    // terminal's settings can be read at the end). Without a command the
    // extra arguments say where the device plays (`--listen PATH`).
    // `path`, when given, is PATH for tivoxsim.
    enum class Command { tivoxcom, none };
    KeysSession(const fs::path& drive, const fs::path& work, std::vector<std::string> extra = {},
                const char* path = nullptr, Command command = Command::tivoxcom)
        : screen_(pty_.master) {
        EXPECT_TRUE(pty_.ok());
        tcgetattr(pty_.slave, &before);
        testsupport::Launch l;
        l.path = TIVOXSIM_PATH;
        l.name = "tivoxsim";
        l.args = {"--keys"};
        l.args.insert(l.args.end(), extra.begin(), extra.end());
        if (command == Command::tivoxcom)
            for (const char* a : {"--", TIVOXCOM_PATH, "-s", "-1"}) l.args.push_back(a);
        l.env = {{"TIVOX_DRIVES", "C:" + drive.string()}};
        l.limits = {{RLIMIT_CORE, 0}};  // the signals that dump core leave none
        if (path) l.env.emplace_back("PATH", path);
        l.dir = work;
        l.terminal = pty_.path;
        l.input = testsupport::Launch::Input::terminal;
        child_ = testsupport::spawn(l);
        EXPECT_GT(child_.pid, 0);
    }

    // Reads the screen until it shows `text` after what was found last.
    bool wait_for(const std::string& text, int seconds = 20) {
        bool found = screen_.wait_for(text, seconds * 1000);
        screen = screen_.text;
        return found;
    }
    void type(const std::string& keys) { EXPECT_TRUE(testsupport::send_keys(pty_.master, keys)); }
    // Waits for tivoxsim to end; true when it did.
    bool wait_end(int seconds = 20) {
        bool ended = child_.wait_end(seconds * 1000, [this] {
            screen_.read_some();
            usleep(10000);
        });
        if (ended) screen_.read_rest();
        screen = screen_.text;
        status = child_.status;
        return ended;
    }
    termios now() {
        termios t{};
        tcgetattr(pty_.slave, &t);
        return t;
    }
    pid_t pid() const { return child_.pid; }

    std::string screen;
    termios before{};
    int status = -1;

   private:
    testsupport::Pty pty_;
    testsupport::Screen screen_;
    testsupport::Child child_;
};

using testsupport::same_modes;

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
    // A hang-up ends tivoxsim in order, and the terminal is given back on
    // the way.
    kill(s.pid(), SIGHUP);
    ASSERT_TRUE(s.wait_end()) << s.screen;
    EXPECT_TRUE(WIFEXITED(s.status) && WEXITSTATUS(s.status) == 128 + SIGHUP) << s.status;
    EXPECT_TRUE(same_modes(s.now(), s.before)) << "the terminal is given back";
}

TEST(KeysPty, StoppedBySignalItEndsWith128PlusTheSignalAndTheTerminalBack) {
    for (int sig : {SIGINT, SIGTERM, SIGPROF}) {
        SCOPED_TRACE(sigabbrev_np(sig));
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

// The signals that tivoxsim does not take itself end it by their default
// action, as for any program; the keyboard is given back on the way all the
// same. (No command here: it would be left running.)
TEST(KeysPty, ASignalLeftToItsDefaultActionStillGivesTheTerminalBack) {
    for (int sig : {SIGABRT, SIGXCPU, SIGSYS, SIGPWR, SIGRTMIN}) {
        SCOPED_TRACE(sig);
        testsupport::TempDir dir;
        fs::create_directories(dir.path() / "WORK");
        const std::string cable = (dir.path() / "cable").string();
        KeysSession s(dir.path(), dir.path() / "WORK", {"--quiet", "--listen", cable}, nullptr,
                      KeysSession::Command::none);
        ASSERT_TRUE(s.wait_for("Keyboard mode:")) << s.screen;
        // Raw from the start of the mode on.
        for (int i = 0; i < 200 && same_modes(s.now(), s.before); ++i) usleep(10000);
        EXPECT_FALSE(same_modes(s.now(), s.before)) << "the keyboard is raw while it runs";
        kill(s.pid(), sig);
        ASSERT_TRUE(s.wait_end()) << s.screen;
        EXPECT_TRUE(WIFSIGNALED(s.status) && WTERMSIG(s.status) == sig) << s.status;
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
    EXPECT_EQ(plat::le32(u + 40), w.size() - 44) << "the data chunk is the rest of the file";
    // Two words take more than a second at espeak-ng's 22050 samples a second.
    EXPECT_GT((w.size() - 44) / 2, 22050u);
}

TEST(KeysPty, KeysFromAPipeWaitForThePcAndAreAllPlayedBeforeTheEnd) {
    // The keyboard need not be a terminal: keys given on a pipe are played
    // once the PC is there, and tivoxsim ends when the last one is done.
    testsupport::TempDir dir;
    fs::create_directories(dir.path() / "WORK" / "ALT");
    const fs::path screen = dir.path() / "screen.txt";
    testsupport::Child sim = testsupport::spawn(testsupport::usual_launch(
        TIVOXSIM_PATH, "tivoxsim", {"--keys", "--", TIVOXCOM_PATH, "-s", "-1"}, dir.path(),
        dir.path() / "WORK", screen.string()));
    ASSERT_GT(sim.pid, 0);
    const std::string typed = "\x1b[B\x1b[B\x1b[Bq\x7f";  // Down three times, q, Backspace
    EXPECT_TRUE(sim.press(typed));
    sim.close_keys();
    if (!sim.wait_end(30000) || !WIFEXITED(sim.status)) {
        sim.kill_now();
        FAIL() << "tivoxsim did not end";
    }
    EXPECT_EQ(WEXITSTATUS(sim.status), 0);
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
