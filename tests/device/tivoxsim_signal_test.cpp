// SPDX-License-Identifier: GPL-3.0-or-later
// The command that tivoxsim starts never outlives it. Stopped by a signal it
// can take, tivoxsim ends the command and removes the folder of its cable,
// and exits with 128 + the signal; killed outright, the command ends by its
// own death signal; a command that ignores SIGTERM is ended all the same;
// and a script that cannot be used starts no command at all.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/pty_launch.h"

namespace {

namespace fs = std::filesystem;

// Polls every 5 ms until the condition holds or the limit is over. The last look after the loop
// counts a condition that came true during the final sleep.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

// Gone, or only a zombie that no one has reaped yet.
bool process_gone(pid_t pid) {
    if (kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

// tivoxsim with a command in a folder of its own: the command writes its
// pid into command.pid, and the cable is laid under cables/.
class TivoxsimCommand : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');  // a parameterised test's name
        tmp = fs::temp_directory_path() /
              ("tivoxsim-command-" + std::to_string(getpid()) + "-" + name);
        fs::remove_all(tmp);
        fs::create_directories(cables());
    }
    void TearDown() override {
        if (command > 0 && !process_gone(command)) kill(command, SIGKILL);
        sim.kill_now();
        fs::remove_all(tmp);
    }

    fs::path cables() const { return tmp / "cables"; }
    fs::path pidfile() const { return tmp / "command.pid"; }

    // Starts tivoxsim with `options`, then `--` and a shell that runs
    // `then` after writing its pid (`exec sleep 30`: the shell becomes the
    // sleep).
    void start(std::vector<std::string> options, const std::string& then = "exec sleep 30") {
        testsupport::Launch l;
        l.path = TIVOXSIM_PATH;
        l.name = "tivoxsim";
        l.args = std::move(options);
        l.args.insert(l.args.end(),
                      {"--", "/bin/sh", "-c", "echo $$ >'" + pidfile().string() + "'; " + then});
        l.env = {{"TMPDIR", cables().string()}};
        l.dir = tmp;
        l.output = (tmp / "screen.txt").string();
        l.errors_too = true;
        l.default_signals = true;
        sim = testsupport::spawn(l);
        ASSERT_GT(sim.pid, 0);
    }
    // Waits until the command runs; its pid in `command`.
    void wait_for_command() {
        ASSERT_TRUE(wait_until(
            [&] {
                std::ifstream f(pidfile());
                return static_cast<bool>(f >> command) && command > 0;
            },
            std::chrono::seconds(10)))
            << "the command did not start";
        EXPECT_FALSE(fs::is_empty(cables())) << "no cable folder while tivoxsim runs";
    }
    // Sends `sig` and waits for tivoxsim's end.
    void stop_with(int sig) {
        ASSERT_EQ(kill(sim.pid, sig), 0);
        bool ended = sim.wait_end(15000);
        if (!ended) sim.kill_now();
        ASSERT_TRUE(ended) << "tivoxsim did not end on signal " << sig;
    }
    void expect_command_gone() {
        EXPECT_TRUE(wait_until([&] { return process_gone(command); }, std::chrono::seconds(5)))
            << "the command outlived tivoxsim";
    }
    std::string screen() const { return testsupport::file_text(tmp / "screen.txt"); }

    fs::path tmp;
    testsupport::Child sim;
    pid_t command = 0;
};

class TivoxsimSignal : public TivoxsimCommand, public ::testing::WithParamInterface<int> {};

TEST_P(TivoxsimSignal, EndsTheCommandAndRemovesTheCable) {
    const int sig = GetParam();
    start({"--quiet"});
    wait_for_command();
    stop_with(sig);
    ASSERT_TRUE(WIFEXITED(sim.status)) << "tivoxsim died of the signal instead of ending in order";
    EXPECT_EQ(WEXITSTATUS(sim.status), 128 + sig);
    EXPECT_TRUE(fs::is_empty(cables())) << "the cable's folder was left behind";
    expect_command_gone();
}

INSTANTIATE_TEST_SUITE_P(Signals, TivoxsimSignal,
                         ::testing::Values(SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1,
                                           SIGALRM, SIGVTALRM, SIGPROF),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return std::string(sigabbrev_np(i.param));
                         });

// Killed, or ended by a fault (as an abort after an exception that no one
// caught), tivoxsim cannot end the command itself: the command's death
// signal does.
TEST_F(TivoxsimCommand, KilledTivoxsimTakesTheCommandAlong) {
    for (int sig : {SIGKILL, SIGABRT}) {
        SCOPED_TRACE(sigabbrev_np(sig));
        fs::remove(pidfile());
        command = 0;
        start({"--quiet"});
        wait_for_command();
        stop_with(sig);
        EXPECT_TRUE(WIFSIGNALED(sim.status) && WTERMSIG(sim.status) == sig) << sim.status;
        expect_command_gone();
        if (command > 0 && !process_gone(command)) kill(command, SIGKILL);
    }
}

// Ended by itself, the command gives tivoxsim its status, 128 + the signal
// when a signal ended it.
TEST_F(TivoxsimCommand, TheCommandsStatusIsTivoxsimsStatus) {
    struct Case {
        const char* then;
        int status;
    } cases[] = {{"exit 0", 0}, {"exit 7", 7}, {"kill -USR2 $$", 128 + SIGUSR2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.then);
        start({"--quiet"}, c.then);
        ASSERT_TRUE(sim.wait_end(15000)) << "tivoxsim did not end";
        EXPECT_EQ(sim.exit_code(), c.status) << sim.status;
        EXPECT_TRUE(fs::is_empty(cables())) << "the cable's folder was left behind";
    }
}

// A command that does not take SIGTERM is killed once it has had its time.
TEST_F(TivoxsimCommand, ACommandThatIgnoresTheRequestIsEndedAllTheSame) {
    start({"--quiet"}, "trap '' TERM; exec sleep 30");
    wait_for_command();
    stop_with(SIGTERM);
    ASSERT_TRUE(WIFEXITED(sim.status)) << sim.status;
    EXPECT_EQ(WEXITSTATUS(sim.status), 128 + SIGTERM);
    expect_command_gone();
    EXPECT_TRUE(fs::is_empty(cables())) << "the cable's folder was left behind";
}

// A script tivoxsim cannot use is a script error: named, exit 1, and no
// command started that would wait for a device that never comes. A file to
// send that fails to read (/proc/self/mem reads with EIO) is one of them.
TEST_F(TivoxsimCommand, AScriptThatCannotBeUsedStartsNoCommand) {
    struct Case {
        const char* what;
        std::string script;
        std::string said;
    } cases[] = {
        {"a file that fails to read", "6\nsend /proc/self/mem as MEM.TXT\n",
         "tivoxsim: line 2: cannot read /proc/self/mem: "},
        {"a bad line", "6\ncmd+9\n", "tivoxsim: line 2: '9'"},
        {"a folder to send", "send " + fs::temp_directory_path().string() + "\n",
         "tivoxsim: line 1: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(pidfile());
        const fs::path script = tmp / "script.txt";
        std::ofstream(script) << c.script;
        start({"--quiet", "--script", script.string()}, "exit 0");
        ASSERT_TRUE(sim.wait_end(15000)) << "tivoxsim did not end";
        EXPECT_TRUE(WIFEXITED(sim.status)) << "not ended in order: " << sim.status;
        EXPECT_EQ(sim.exit_code(), 1);
        EXPECT_NE(screen().find(c.said), std::string::npos) << screen();
        EXPECT_FALSE(fs::exists(pidfile())) << "the command was started";
        EXPECT_TRUE(fs::is_empty(cables())) << "the cable's folder was left behind";
    }
}

}  // namespace
