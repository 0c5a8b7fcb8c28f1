// SPDX-License-Identifier: GPL-3.0-or-later
// The launcher of the real programs leaves nothing running, however a test
// ends: a Child that goes out of scope while its program runs (a failed
// assertion), and a test process killed outright, as ctest's time limit
// kills it (SIGKILL: none of its destructors runs). Each case starts what
// the tests start, tivoxsim with the updater on its cable, and a program
// that left for a session of its own, and looks for every process it made.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/pty_launch.h"
#include "tests/support/sim_fixture.h"

namespace fs = std::filesystem;

namespace {

// The name a process runs under, empty once it is gone.
std::string comm_of(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(f, name);
    return name;
}

// The processes carrying the mark and the names they run under, once the
// named ones are all there (a bound against a hanging test only).
std::vector<pid_t> wait_for_processes(const std::string& mark,
                                      const std::vector<std::string>& names) {
    testsupport::Deadline give_up(20000);
    for (;;) {
        std::vector<pid_t> all = testsupport::marked_processes(mark);
        // A name given twice wants two processes of that name.
        std::vector<std::string> missing;
        std::vector<pid_t> taken;
        for (const std::string& n : names) {
            bool seen = false;
            for (pid_t p : all) {
                if (seen || comm_of(p) != n) continue;
                if (std::find(taken.begin(), taken.end(), p) != taken.end()) continue;
                taken.push_back(p);
                seen = true;
            }
            if (!seen) missing.push_back(n);
        }
        if (missing.empty() || give_up.passed()) {
            EXPECT_TRUE(missing.empty()) << "not started: " << testing::PrintToString(missing);
            return all;
        }
        usleep(20000);
    }
}

// Those of `pids` still running with the mark (a zombie has no environment
// left and costs nothing; a number taken again by another process has not
// the mark), after waiting a little for them to go.
std::vector<pid_t> still_running(const std::vector<pid_t>& pids, const std::string& mark) {
    testsupport::Deadline give_up(10000);
    std::vector<pid_t> left;
    do {
        left.clear();
        for (pid_t p : pids)
            if (testsupport::launch_detail::holds(testsupport::launch_detail::marks_of(p), mark,
                                                  false))
                left.push_back(p);
        if (left.empty()) break;
        usleep(20000);
    } while (!give_up.passed());
    return left;
}

std::string names_of(const std::vector<pid_t>& pids) {
    std::string s;
    for (pid_t p : pids) s += " " + std::to_string(p) + " (" + comm_of(p) + ")";
    return s;
}

// What the cases start: tivoxsim with tivoxup2 on its cable, and, through a
// shell, tivoxup2 in a session of its own with nobody on its cable (the
// program that was left running at a full core).
struct Programs {
    fs::path dir;
    testsupport::Launch sim, detached;

    explicit Programs(const fs::path& d) : dir(d) {
        auto img = std::vector<uint8_t>(8 + 16, 0x11);
        img[0] = 0x00, img[1] = 0x00, img[2] = 0x20, img[3] = 0x00;  // 0x200000
        img[4] = 0x10, img[5] = 0x00, img[6] = 0x20, img[7] = 0x00;  // 0x200010
        std::ofstream(dir / "img.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(img.data()), static_cast<long>(img.size()));
        sim.path = TIVOXSIM_PATH;
        // Busy erasing for ever: the updater stays connected.
        sim.args = {"--quiet", "--busy", "1000000",     "--erase-ms",
                    "500",     "--",     TIVOXUP2_PATH, "img.bin"};
        sim.dir = dir;
        sim.input = testsupport::Launch::Input::null;
        sim.output = (dir / "sim.txt").string();
        sim.errors_too = true;
        detached.path = "/bin/sh";
        detached.args = {"-c", std::string("setsid ") + TIVOXUP2_PATH + " img.bin & wait"};
        detached.dir = dir;
        detached.env = {{"TIVOX_PORTS", "unix:" + (dir / "nobody").string()}};
        detached.input = testsupport::Launch::Input::null;
        detached.output = (dir / "detached.txt").string();
        detached.errors_too = true;
    }
};

// A Child going out of scope ends its program and all the program started,
// also what runs in another session now.
TEST(Launch, AChildLeftRunningEndsWithAllItStarted) {
    testsupport::TempDir dir;
    Programs progs(dir.path());
    std::vector<pid_t> made;
    std::vector<std::string> marks;
    {
        testsupport::Child sim = testsupport::spawn(progs.sim);
        testsupport::Child detached = testsupport::spawn(progs.detached);
        ASSERT_GT(sim.pid, 0);
        ASSERT_GT(detached.pid, 0);
        for (const testsupport::Child* c : {&sim, &detached}) {
            marks.push_back(c->mark);
            bool is_sim = c == &sim;
            auto found = wait_for_processes(
                c->mark, is_sim ? std::vector<std::string>{"tivoxsim", "tivoxup2"}
                                : std::vector<std::string>{"sh", "tivoxup2"});
            made.insert(made.end(), found.begin(), found.end());
        }
        ASSERT_GE(made.size(), 4u);
    }  // as after a failed assertion
    for (const std::string& m : marks)
        EXPECT_EQ(names_of(still_running(made, m)), "") << "left running";
}

// The test process killed as ctest's time limit kills it: what it started
// dies with it (its children by the parent's death, all else by its
// watchdog).
TEST(Launch, ATestProcessKilledLeavesNothingRunning) {
    testsupport::TempDir dir;
    Programs progs(dir.path());
    int pids[2];
    ASSERT_EQ(pipe2(pids, O_CLOEXEC), 0);
    // A test process of its own: starts both, tells, and waits to be killed.
    testsupport::Child test = testsupport::fork_child();
    ASSERT_GE(test.pid, 0);
    if (test.pid == 0) {
        close(pids[0]);
        testsupport::Child sim = testsupport::spawn(progs.sim);
        testsupport::Child detached = testsupport::spawn(progs.detached);
        char ok = sim.pid > 0 && detached.pid > 0 ? 'y' : 'n';
        if (write(pids[1], &ok, 1) != 1) _exit(1);
        for (;;) pause();
    }
    close(pids[1]);
    char ok = 0;
    ASSERT_EQ(read(pids[0], &ok, 1), 1);
    close(pids[0]);
    ASSERT_EQ(ok, 'y');
    // Everything it started carries its mark as well as its own.
    std::vector<pid_t> made =
        wait_for_processes(test.mark, {"tivoxsim", "tivoxup2", "tivoxup2", "sh"});
    std::size_t up2 = 0;
    for (pid_t p : made) up2 += comm_of(p) == "tivoxup2";
    ASSERT_EQ(up2, 2u) << names_of(made);

    ASSERT_EQ(kill(test.pid, SIGKILL), 0);
    ASSERT_TRUE(test.wait_end());
    std::vector<pid_t> others;
    for (pid_t p : made)
        if (p != test.pid) others.push_back(p);
    EXPECT_EQ(names_of(still_running(others, test.mark)), "") << "left running";
}

}  // namespace
