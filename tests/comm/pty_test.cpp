// The host path: the real tivoxcom program on a pseudo-terminal, the virtual
// device on its master side playing a script file, as `tivoxsim --script
// FILE -- tivoxcom -s -1` does. Over a pty only the software handshake works.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "device/comm_device.h"
#include "platform/host/host_cable.h"
#include "tests/support/sim_fixture.h"

namespace fs = std::filesystem;

namespace {

std::string read_all(std::FILE* f) {
    std::rewind(f);
    std::string s;
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
}

TEST(Pty, TivoxsimScriptDrivesTivoxcomAndPrintsWhatTheDeviceSaid) {
    testsupport::TempDir dir;
    fs::create_directories(dir.path() / "WORK" / "ALT");
    std::ofstream(dir.path() / "WORK" / "Müll.txt") << "x";
    const fs::path script = dir.path() / "walk.txt";
    std::ofstream(script) << "# walk the folder\n6\n6\n6   # the umlaut name\ncmd+1236\n";

    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string slave = ptsname(master);

    int keys[2];
    ASSERT_EQ(pipe(keys), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(keys[0], 0);
        close(keys[1]);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        setenv("TIVOX_PORTS", slave.c_str(), 1);
        setenv("TIVOX_DRIVES", ("C:" + dir.path().string()).c_str(), 1);
        if (chdir((dir.path() / "WORK").c_str()) != 0) _exit(99);
        execl(TIVOXCOM_PATH, "tivoxcom", "-s", "-1", static_cast<char*>(nullptr));
        _exit(98);
    }
    close(keys[0]);

    auto cable = plat::HostCableEnd::over_pty_master(master);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    int status = -1;
    bool child_ended = false;
    auto pump = [&] {
        if (waitpid(child, &status, WNOHANG) == child) {
            child_ended = true;
            return false;
        }
        return cable->step(50);
    };
    int played = vdev::tivoxsim_play_script(script.c_str(), *cable, pump, out, err);

    // ESC on the PC's keyboard ends tivoxcom.
    ASSERT_EQ(write(keys[1], "\x1b", 1), 1);
    close(keys[1]);
    // (A bound against a hanging test only, no measurement.)
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!child_ended && std::chrono::steady_clock::now() < give_up) {
        if (waitpid(child, &status, WNOHANG) == child) child_ended = true;
        if (!cable->step(50)) usleep(10000);
    }
    if (!child_ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    close(master);

    EXPECT_EQ(played, 0) << read_all(err);
    EXPECT_TRUE(child_ended);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read_all(out),
              "say \"übergeordnetes Verzeichnis\" (mode 0)\n"
              "say \"Verzeichnis\" (mode 0)\n"
              "say \"alt\" (mode 0)\n"
              "say \"m\" (mode 0)\n"
              "say \"ü\" (mode 1)\n"
              "say \"ll\" (mode 0)\n"
              "say \".\" (mode 1)\n"
              "say \"txt\" (mode 0)\n"
              "say \"Verzeichnis\" (mode 0)\n"
              "say \"c:\\work\" (mode 1)\n");
    std::fclose(out);
    std::fclose(err);
}

}  // namespace
