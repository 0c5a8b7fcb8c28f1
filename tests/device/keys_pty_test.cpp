// SPDX-License-Identifier: GPL-3.0-or-later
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

// What every session here runs with: drive C:, tivoxsim's own texts in
// English, a terminal that shows braille cells, and no speech service to
// reach (a voice, when a test wants one, is espeak-ng or none).
std::vector<std::pair<std::string, std::string>> session_env(const fs::path& drive) {
    return {{"TIVOX_DRIVES", "C:" + drive.string()},
            {"LC_ALL", "C.UTF-8"},
            {"LANGUAGE", ""},
            {"TERM", "xterm"},
            {"SPEECHD_ADDRESS", "unix_socket:" + (drive / "no-speech-service").string()}};
}

class KeysSession {
   public:
    // Starts `tivoxsim --keys [extra] -- tivoxcom -s -1` in `work`, with
    // drive C: at `drive`, on a new pseudo-terminal (kept open here so the
    // terminal's settings can be read at the end). Without a command the
    // extra arguments say where the device plays (`--listen PATH`).
    // `path`, when given, is PATH for tivoxsim.
    enum class Command { tivoxcom, none };
    using Env = std::vector<std::pair<std::string, std::string>>;
    KeysSession(const fs::path& drive, const fs::path& work, std::vector<std::string> extra = {},
                const char* path = nullptr, Command command = Command::tivoxcom, Env env = {})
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
        l.env = session_env(drive);
        l.env.insert(l.env.end(), env.begin(), env.end());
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
    // Each text alone on its line; on this terminal its cells on the next.
    ASSERT_TRUE(s.wait_for("\n\rübergeordnetes Verzeichnis\r\n  ⢳⠃⠑⠗")) << s.screen;
    s.type("\x1b[B");
    ASSERT_TRUE(s.wait_for("\n\ralt\r\n  ⠁⠇⠞\r\n")) << s.screen;
    s.type("\x1bOP");  // F1: the table
    ASSERT_TRUE(s.wait_for("F6                     copy into")) << s.screen;
    s.type("\r");  // Enter: into ALT
    ASSERT_TRUE(s.wait_for("\n\rc:\\work\\alt  (spelled)")) << s.screen;
    // A typed line: "cd .." and Enter go back up.
    s.type("cd ..");
    ASSERT_TRUE(s.wait_for("\n\r.  (spelled)\r\n  ⠄")) << s.screen;
    ASSERT_TRUE(s.wait_for("\n\r.  (spelled)\r\n  ⠄")) << s.screen;
    s.type("\r");
    s.type("\x1b[D");  // Left: the current folder
    ASSERT_TRUE(s.wait_for("\n\rc:\\work  (spelled)\r\n  ⠉⠒⡌⠺⠕⠗⠅")) << s.screen;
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
    // Neither speech-dispatcher nor espeak-ng: said once, with what to install
    // (a build without speech-dispatcher can only use espeak-ng).
#ifdef TIVOX_HAVE_SPEECHD
    const std::string no_voice =
        "tivoxsim: voice: no speech engine can be used (install one: apt install "
        "speech-dispatcher, or apt install espeak-ng); what the device says is only printed";
#else
    const std::string no_voice =
        "tivoxsim: voice: espeak-ng is not installed (apt install espeak-ng); what the device "
        "says is only printed";
#endif
    ASSERT_TRUE(s.wait_for(no_voice)) << s.screen;
    ASSERT_TRUE(s.wait_for("(the PC is connected)")) << s.screen;
    s.type("\x1b[B");
    ASSERT_TRUE(s.wait_for("\n\rübergeordnetes Verzeichnis\r\n")) << s.screen;
    s.type("\x1b[B");
    ASSERT_TRUE(s.wait_for("\n\rkeine weitere Datei\r\n")) << s.screen;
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
        KeysSession s(dir.path(), dir.path() / "WORK", {"--listen", cable}, nullptr,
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
        ASSERT_TRUE(s.wait_for("\n\rübergeordnetes Verzeichnis")) << s.screen;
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

// tivoxsim in keyboard mode with its keys from a pipe and its screen (and
// tivoxcom's, which shares it) into a file: what it showed, line by line.
struct PipeRun {
    std::string shown;
    std::vector<std::string> lines;  // split at line ends, a leading carriage return dropped
    int status = -1;
};
PipeRun keys_from_pipe(const fs::path& drive, const fs::path& work,
                       const std::vector<std::string>& extra, const std::string& typed,
                       int linger_ms = 0, const std::string& later = "") {
    PipeRun run;
    const fs::path screen = drive / "screen.txt";
    std::vector<std::string> args = {"--keys"};
    args.insert(args.end(), extra.begin(), extra.end());
    for (const char* a : {"--", TIVOXCOM_PATH, "-s", "-1"}) args.push_back(a);
    testsupport::Launch l =
        testsupport::usual_launch(TIVOXSIM_PATH, "tivoxsim", args, drive, work, screen.string());
    l.env = session_env(drive);
    testsupport::Child sim = testsupport::spawn(l);
    EXPECT_GT(sim.pid, 0);
    EXPECT_TRUE(sim.press(typed));
    // Kept open a while, the keyboard lets tivoxcom go on after the last key;
    // `later` is typed after that pause, and then it pauses again.
    if (linger_ms) usleep(static_cast<useconds_t>(linger_ms) * 1000);
    if (!later.empty()) {
        EXPECT_TRUE(sim.press(later));
        usleep(static_cast<useconds_t>(linger_ms) * 1000);
    }
    sim.close_keys();
    if (!sim.wait_end(30000) || !WIFEXITED(sim.status)) {
        sim.kill_now();
        ADD_FAILURE() << "tivoxsim did not end";
    }
    run.status = sim.status;
    run.shown = testsupport::file_text(screen);
    std::string line;
    for (char c : run.shown + "\n") {
        if (c != '\n') {
            if (c != '\r' || !line.empty()) line += c;
            continue;
        }
        run.lines.push_back(line);
        line.clear();
    }
    return run;
}

bool has_cells(const std::string& s) {
    // U+2800..U+28FF in UTF-8: E2 A0..A3 xx.
    for (std::size_t i = 0; i + 1 < s.size(); ++i)
        if (static_cast<uint8_t>(s[i]) == 0xE2 && (static_cast<uint8_t>(s[i + 1]) & 0xFC) == 0xA0)
            return true;
    return false;
}

// `want` in order among `lines`, each a whole line.
bool in_order(const std::vector<std::string>& lines, const std::vector<std::string>& want) {
    std::size_t at = 0;
    for (const std::string& l : lines)
        if (at < want.size() && l == want[at]) ++at;
    return at == want.size();
}

// The screen a terminal shows for `bytes`: a line end starts a new line (as
// a terminal's output does), a carriage return goes back to the start of the
// line, a backspace one place back, and what comes then overwrites.
std::vector<std::string> rendered(const std::string& bytes) {
    std::vector<std::vector<std::string>> rows(1);
    std::size_t col = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const auto b = static_cast<uint8_t>(bytes[i]);
        if (b == '\n') {
            rows.emplace_back();
            col = 0;
            ++i;
            continue;
        }
        if (b == '\r' || b == '\b') {
            col = b == '\r' ? 0 : col - (col > 0);
            ++i;
            continue;
        }
        std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        auto& row = rows.back();
        if (row.size() <= col) row.resize(col + 1, " ");
        row[col++] = bytes.substr(i, n);
        i += n;
    }
    std::vector<std::string> out;
    for (const auto& r : rows) {
        std::string l;
        for (const auto& c : r) l += c;
        while (!l.empty() && l.back() == ' ') l.pop_back();
        out.push_back(l);
    }
    return out;
}

TEST(KeysPty, KeysFromAPipeWaitForThePcAndAreAllPlayedBeforeTheEnd) {
    // The keyboard need not be a terminal: keys given on a pipe are played
    // once the PC is there, and tivoxsim ends when the last one is done.
    testsupport::TempDir dir;
    fs::create_directories(dir.path() / "WORK" / "ALT");
    const std::string typed = "\x1b[B\x1b[B\x1b[Bq\x7f";  // Down three times, q, Backspace
    PipeRun run = keys_from_pipe(dir.path(), dir.path() / "WORK", {}, typed);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
    // One line for each text, and nothing before it on that line.
    EXPECT_TRUE(
        in_order(run.lines, {"übergeordnetes Verzeichnis", "Verzeichnis", "alt",
                             "keine weitere Datei", "q  (spelled)", "q  (spelled)", "gelöscht"}))
        << run.shown;
    EXPECT_TRUE(in_order(run.lines, {"key Down: cmd+6", "key Down: cmd+6", "key Down: cmd+6",
                                     "key q: 12345", "key Backspace: cmd+17"}))
        << run.shown;
}

// Into a pipe no cells, unless asked for; on a terminal cells unless it is
// TERM=dumb or they are turned off; --quiet leaves the echo of keys and the
// device's state out and keeps what the device says.
TEST(KeysPty, CellsAndEchoAreShownOnlyWhereTheyAreWanted) {
    const struct {
        const char* what;
        std::vector<std::string> args;
        bool cells, echo;
    } cases[] = {
        {"into a pipe", {}, false, true},
        {"into a pipe, asked for", {"--cells"}, true, true},
        {"quiet", {"--quiet"}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir dir;
        fs::create_directories(dir.path() / "WORK");
        PipeRun run = keys_from_pipe(dir.path(), dir.path() / "WORK", c.args, "\x1b[B\x1b[B");
        EXPECT_TRUE(in_order(run.lines, {"übergeordnetes Verzeichnis", "keine weitere Datei"}))
            << run.shown;
        EXPECT_EQ(has_cells(run.shown), c.cells) << run.shown;
        if (c.cells) {
            EXPECT_TRUE(
                in_order(run.lines, {"übergeordnetes Verzeichnis", "  ⢳⠃⠑⠗⠛⠑⠕⠗⠙⠝⠑⠞⠑⠎⠀⡧⠑⠗⠵⠑⠊⠉⠓⠝⠊⠎"}))
                << run.shown;
        }
        for (const char* echo : {"key Down: cmd+6", "(the PC is connected)"})
            EXPECT_EQ(run.shown.find(echo) != std::string::npos, c.echo) << echo;
    }
    const struct {
        const char* term;
        std::vector<std::string> args;
        bool cells;
    } terminals[] = {{"xterm", {}, true}, {"dumb", {}, false}, {"xterm", {"--no-cells"}, false}};
    for (const auto& t : terminals) {
        SCOPED_TRACE(t.term + std::string(t.args.empty() ? "" : " --no-cells"));
        testsupport::TempDir dir;
        fs::create_directories(dir.path() / "WORK");
        KeysSession s(dir.path(), dir.path() / "WORK", t.args, nullptr,
                      KeysSession::Command::tivoxcom, {{"TERM", t.term}});
        ASSERT_TRUE(s.wait_for("(the PC is connected)")) << s.screen;
        s.type("\x1b[B");
        ASSERT_TRUE(s.wait_for("\n\rübergeordnetes Verzeichnis\r\n")) << s.screen;
        s.type("\x03");
        ASSERT_TRUE(s.wait_end()) << s.screen;
        EXPECT_EQ(has_cells(s.screen), t.cells) << s.screen;
    }
}

// After a copy the PC says where the user is; tivoxcom rewrites its status
// line right after it, and the device's text stays on the screen all the
// same.
TEST(KeysPty, AfterACopyTheMenuStaysOnTheScreen) {
    testsupport::TempDir dir;
    fs::create_directories(dir.path() / "WORK");
    std::ofstream(dir.path() / "WORK" / "brief.txt") << "Hallo\r\n";
    // Down twice to the letter, F6 copy, F9 yes; the list after a while.
    PipeRun run = keys_from_pipe(dir.path(), dir.path() / "WORK", {"--received", "../got"},
                                 "\x1b[B\x1b[B\x1b[17~\x1b[20~", 1500);
    std::vector<std::string> screen = rendered(run.shown);
    EXPECT_TRUE(in_order(screen, {"ja, nein, Abbruch?", "Menü Dateiverwaltung, Empfangen"}))
        << run.shown;
    EXPECT_TRUE(fs::exists(dir.path() / "got" / "BRIEF.TXT"));
}

TEST(KeysPty, KeysFromAPipeSendListAndGiveF1ToTheProgram) {
    testsupport::TempDir dir;
    fs::create_directories(dir.path() / "WORK");
    fs::create_directories(dir.path() / "OUT");
    std::ofstream(dir.path() / "WORK" / "brief.txt") << "Hallo\r\n";
    std::ofstream(dir.path() / "OUT" / "a.txt") << "eins\r";
    std::ofstream(dir.path() / "OUT" / "b.txt") << "zwei\r";
    std::ofstream(dir.path() / "OUT" / "b.txt.hdr") << std::string(12, '\0');
    // Copy the letter; list; F1 for tivoxcom; then, once tivoxcom has had
    // its keyboard (it looks at it between blocks, and a file coming in
    // takes every key but ESC), send the second file of OUT.
    const std::string typed =
        "\x1b[B\x1b[B\x1b[17~\x1b[20~"
        "\x0c"
        "\x10";
    PipeRun run = keys_from_pipe(dir.path(), dir.path() / "WORK", {"--send-dir", "../OUT"}, typed,
                                 1500, "\x13\x1b[B\r");
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
    EXPECT_TRUE(in_order(run.lines,
                         {"The device keeps 1 file:", "BRIEF.TXT, 6 bytes, working memory",
                          "Free: 2097130 bytes of working memory, 2097152 bytes of Fixspeicher."}))
        << run.shown;
    // The files of the folder one by one (b.txt.hdr goes with b.txt).
    EXPECT_TRUE(in_order(
        run.lines, {"send a.txt? (1 of 2)", "send b.txt? (2 of 2)", "the device sends B.TXT"}))
        << run.shown;
    EXPECT_NE(run.shown.find("file to the PC: B.TXT, 5 bytes"), std::string::npos) << run.shown;
    EXPECT_EQ(testsupport::file_text(dir.path() / "WORK" / "B.TXT"), "zwei\r\n");
    EXPECT_NE(run.shown.find("T I V O X C O M    Version 1.6"), std::string::npos)
        << "tivoxcom's own help" << run.shown;
}

// The send key with nothing to send, or sending nothing.
TEST(KeysPty, TheSendKeyWithoutAFileOrAbortedSendsNothing) {
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string typed;
        const char* shown;
    } cases[] = {
        {"no folder", {}, "\x13", "no folder to send from: give --send-dir DIR"},
        {"an empty folder", {"--send-dir", "../EMPTY"}, "\x13", "no file to send in ../EMPTY"},
        {"aborted", {"--send-dir", "../OUT"}, "\x13\x1b", "nothing sent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir dir;
        for (const char* d : {"WORK", "EMPTY", "OUT"}) fs::create_directories(dir.path() / d);
        std::ofstream(dir.path() / "OUT" / "a.txt") << "eins\r";
        PipeRun run = keys_from_pipe(dir.path(), dir.path() / "WORK", c.args, c.typed, 300);
        EXPECT_TRUE(in_order(run.lines, {c.shown})) << run.shown;
        EXPECT_TRUE(fs::is_empty(dir.path() / "WORK")) << "nothing reached the PC";
    }
}

}  // namespace
