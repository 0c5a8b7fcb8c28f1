// The real tivoxcom program on a pseudo-terminal copies a file into the
// virtual device on the master side: the copy chord, the question, the yes
// chord, and the file in the device's form.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "device/comm_device.h"
#include "platform/host/host_cable.h"
#include "tests/support/pty_launch.h"
#include "tests/support/sim_fixture.h"

namespace fs = std::filesystem;

namespace {

TEST(PtyCopy, TivoxcomCopiesAFileIntoTheDevice) {
    testsupport::TempDir dir;
    fs::create_directories(dir.path() / "WORK");
    std::ofstream(dir.path() / "WORK" / "BRIEF.TXT", std::ios::binary) << "Gr\xFC\xDF"
                                                                          "e\r\n\r\n\r\nEnde\r\n";

    testsupport::Pty pty(false, false);
    ASSERT_TRUE(pty.ok());
    testsupport::Launch l;
    l.path = TIVOXCOM_PATH;
    l.name = "tivoxcom";
    // ANSI mode: the umlauts of the Windows file reach the device in code page 850.
    l.args = {"-s", "-1", "-w"};
    l.env = {{"TIVOX_PORTS", pty.path}, {"TIVOX_DRIVES", "C:" + dir.path().string()}};
    l.dir = dir.path() / "WORK";
    l.input = testsupport::Launch::Input::pipe;
    l.output = "/dev/null";
    testsupport::Child child = testsupport::spawn(l);
    ASSERT_GT(child.pid, 0);

    auto cable = plat::HostCableEnd::over_pty_master(pty.master);
    vdev::CommScript script;
    std::string error;
    // Past "..", to the letter; copy; yes.
    ASSERT_TRUE(vdev::parse_comm_script("6\n6\ncmd+13\ncmd+245\n", script, error)) << error;
    vdev::CommDevice dev(*cable, std::move(script));
    bool done = false;
    dev.on_script_done = [&done] { done = true; };
    vdev::Task<void> task = dev.run();
    task.start();

    auto serve = [&] {
        if (!cable->step(50)) usleep(10000);
    };
    testsupport::Deadline give_up(60000);
    while (!done && !child.poll_end() && !give_up.passed()) serve();
    EXPECT_TRUE(done);

    // ESC on the PC's keyboard ends tivoxcom.
    ASSERT_TRUE(child.press("\x1b"));
    child.close_keys();
    const bool child_ended = child.wait_end(30000, serve);
    child.kill_now();
    const int status = child.status;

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
