// tivoxsim stopped by a signal ends the command it started and removes the
// folder of its cable, whatever the signal (short of SIGKILL).
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/pty_launch.h"

namespace {

namespace fs = std::filesystem;

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

class TivoxsimSignal : public ::testing::TestWithParam<int> {};

TEST_P(TivoxsimSignal, EndsTheCommandAndRemovesTheCable) {
    const int sig = GetParam();
    fs::path tmp = fs::temp_directory_path() /
                   ("tivoxsim-signal-" + std::to_string(getpid()) + "-" + std::to_string(sig));
    fs::remove_all(tmp);
    fs::create_directories(tmp);
    fs::path pidfile = tmp / "command.pid";
    fs::path cables = tmp / "cables";
    fs::create_directories(cables);

    // Ended with its command should the test fail before it does.
    testsupport::Launch l;
    l.path = TIVOXSIM_PATH;
    l.name = "tivoxsim";
    l.args = {"--quiet", "--", "/bin/sh", "-c",
              "echo $$ >'" + pidfile.string() + "'; exec sleep 30"};
    l.env = {{"TMPDIR", cables.string()}};
    l.input = testsupport::Launch::Input::null;
    testsupport::Child run = testsupport::spawn(l);
    const pid_t sim = run.pid;
    ASSERT_GT(sim, 0);
    pid_t command = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            std::ifstream f(pidfile);
            return static_cast<bool>(f >> command) && command > 0;
        },
        std::chrono::seconds(10)))
        << "the command did not start";
    EXPECT_FALSE(fs::is_empty(cables)) << "no cable folder while tivoxsim runs";

    ASSERT_EQ(kill(sim, sig), 0);
    bool ended = wait_until([&] { return run.poll_end(); }, std::chrono::seconds(10));
    const int status = run.status;
    ASSERT_TRUE(ended) << "tivoxsim did not end on signal " << sig;
    ASSERT_TRUE(WIFEXITED(status)) << "tivoxsim died of the signal instead of ending in order";
    EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
    EXPECT_TRUE(fs::is_empty(cables)) << "the cable's folder was left behind";
    bool command_gone = kill(command, 0) != 0;
    if (!command_gone) kill(command, SIGKILL);
    EXPECT_TRUE(command_gone) << "the command outlived tivoxsim";
    fs::remove_all(tmp);
}

INSTANTIATE_TEST_SUITE_P(Signals, TivoxsimSignal,
                         ::testing::Values(SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return std::string(sigabbrev_np(i.param));
                         });

}  // namespace
