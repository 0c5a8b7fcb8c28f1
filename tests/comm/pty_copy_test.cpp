// The real tivoxcom program on a pseudo-terminal copies a file into the
// virtual device on the master side: the copy chord, the question, the yes
// chord, and the file in the device's form.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "device/comm_device.h"
#include "platform/host/host_cable.h"
#include "tests/support/sim_fixture.h"

namespace fs = std::filesystem;

namespace {

TEST(PtyCopy, TivoxcomCopiesAFileIntoTheDevice) {
    testsupport::TempDir dir;
    fs::create_directories(dir.path() / "WORK");
    std::ofstream(dir.path() / "WORK" / "BRIEF.TXT", std::ios::binary) << "Gr\xFC\xDF"
                                                                          "e\r\n\r\n\r\nEnde\r\n";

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
        // ANSI mode: the umlauts of the Windows file reach the device in code page 850.
        execl(TIVOXCOM_PATH, "tivoxcom", "-s", "-1", "-w", static_cast<char*>(nullptr));
        _exit(98);
    }
    close(keys[0]);

    auto cable = plat::HostCableEnd::over_pty_master(master);
    vdev::CommScript script;
    std::string error;
    // Past "..", to the letter; copy; yes.
    ASSERT_TRUE(vdev::parse_comm_script("6\n6\ncmd+13\ncmd+245\n", script, error)) << error;
    vdev::CommDevice dev(*cable, std::move(script));
    bool done = false;
    dev.on_script_done = [&done] { done = true; };
    vdev::Task<void> task = dev.run();
    task.start();

    int status = -1;
    bool child_ended = false;
    // (A bound against a hanging test only, no measurement.)
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done && !child_ended && std::chrono::steady_clock::now() < give_up) {
        if (waitpid(child, &status, WNOHANG) == child) child_ended = true;
        if (!cable->step(50)) usleep(10000);
    }
    EXPECT_TRUE(done);

    // ESC on the PC's keyboard ends tivoxcom.
    ASSERT_EQ(write(keys[1], "\x1b", 1), 1);
    close(keys[1]);
    give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!child_ended && std::chrono::steady_clock::now() < give_up) {
        if (waitpid(child, &status, WNOHANG) == child) child_ended = true;
        if (!cable->step(50)) usleep(10000);
    }
    if (!child_ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    close(master);

    EXPECT_TRUE(child_ended);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(dev.store.files.size(), 1u);
    const vdev::DeviceFile& f = dev.store.files[0];
    EXPECT_EQ(std::string(f.data.begin(), f.data.end()),
              "Gr\x81\xE1"
              "e\x0B\rEnde\r");
    EXPECT_FALSE(f.flash);
    ASSERT_EQ(dev.transfers.size(), 1u);
    EXPECT_EQ(dev.transfers[0].result, vdev::Transfer::Result::done);
    std::vector<std::string> heard = dev.heard_str();
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.back(), "Menü Dateiverwaltung, Empfangen");
}

}  // namespace
