// SPDX-License-Identifier: GPL-3.0-or-later
// The real tivoxcom program on a pseudo-terminal copies a file into the
// virtual device on the master side: the copy chord, the question, the yes
// chord, and the file in the device's form. In UTF-8 mode a Linux letter
// goes to the device and one comes from it, and goes back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "device/comm_device.h"
#include "device/host/cable_end.h"
#include "tests/support/pty_launch.h"
#include "tests/support/sim_fixture.h"

namespace fs = std::filesystem;

namespace {

// Runs the device's script against tivoxcom on the pty until it has been
// played (or tivoxcom ends, or a minute passes), then types ESC on the PC's
// keyboard and waits up to 30 s for tivoxcom to end.
struct Played {
    bool done = false;     // the script was played
    bool pressed = false;  // ESC reached tivoxcom's keyboard
    bool ended = false;    // tivoxcom ended after it
};
Played play_then_esc(testsupport::Child& child, plat::HostCableEnd& cable, vdev::CommDevice& dev) {
    Played p;
    dev.on_script_done = [&p] { p.done = true; };
    vdev::Task<void> task = dev.run();
    task.start();
    auto serve = [&] {
        if (!cable.step(50)) usleep(10000);
    };
    testsupport::Deadline give_up(60000);
    while (!p.done && !child.poll_end() && !give_up.passed()) serve();
    p.pressed = child.press("\x1b");
    child.close_keys();
    if (p.pressed) p.ended = child.wait_end(30000, serve);
    child.kill_now();
    dev.on_script_done = {};
    return p;
}

TEST(PtyCopy, TivoxcomCopiesAFileIntoTheDevice) {
    testsupport::TempDir dir;
    fs::create_directories(dir.path() / "WORK");
    std::ofstream(dir.path() / "WORK" / "BRIEF.TXT", std::ios::binary) << "Gr\xFC\xDF"
                                                                          "e\r\n\r\n\r\nEnde\r\n";

    testsupport::Pty pty(false, false);
    ASSERT_TRUE(pty.ok());
    // ANSI mode: the umlauts of the Windows file reach the device in code page 850.
    testsupport::Child child = testsupport::spawn(
        testsupport::usual_launch(TIVOXCOM_PATH, "tivoxcom", {"-s", "-1", "-w"}, dir.path(),
                                  dir.path() / "WORK", "/dev/null", pty.path));
    ASSERT_GT(child.pid, 0);

    auto cable = plat::HostCableEnd::over_pty_master(pty.master);
    vdev::CommScript script;
    std::string error;
    // Past "..", to the letter; copy; yes.
    ASSERT_TRUE(vdev::parse_comm_script("6\n6\ncmd+13\ncmd+245\n", script, error)) << error;
    vdev::CommDevice dev(*cable, std::move(script));
    // ESC on the PC's keyboard ends tivoxcom.
    const Played played = play_then_esc(child, *cable, dev);
    EXPECT_TRUE(played.done);
    ASSERT_TRUE(played.pressed);
    const int status = child.status;

    EXPECT_TRUE(played.ended);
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

// tivoxcom -u: the device sends a letter, which the PC stores as a Linux
// text file; then both letters, the PC's own UTF-8 one and the received
// one, are marked and copied into the device, in code page 850 and each
// exactly as long as announced (the received one as it came, with its
// position mark).
TEST(PtyCopy, Utf8ModeMovesALinuxLetterBothWays) {
    testsupport::TempDir dir;
    fs::create_directories(dir.path() / "WORK");
    std::ofstream(dir.path() / "WORK" / "BRIEF.TXT", std::ios::binary)
        << "\xEF\xBB\xBFLieber Hans,\n\n\t\xE2\x80\x9EGr\xC3\xBC\xC3\x9F"
           "e\xE2\x80\x9C zur\xC3\xBC"
           "ck \xE2\x80\x93 bis Sonntag\xE2\x80\xA6\nAnna\n";
    const std::string brief_on_device =
        "Lieber Hans,\x0B\t\"Gr\x81\xE1"
        "e\" zur\x81"
        "ck - bis Sonntag...\rAnna\r";

    testsupport::Pty pty(false, false);
    ASSERT_TRUE(pty.ok());
    testsupport::Child child = testsupport::spawn(testsupport::usual_launch(
        TIVOXCOM_PATH, "tivoxcom", {"-s", "-1", "-u"}, dir.path(), dir.path() / "WORK",
        (dir.path() / "screen.txt").string(), pty.path));
    ASSERT_GT(child.pid, 0);

    // The device's letter: code page 850, an empty line, a tab, a position mark.
    vdev::DeviceFile answer;
    answer.name = "ANTWORT.TVD";
    answer.data = vdev::make_stream(
        "Liebe Anna,\x0B\tGr\x81\xE1"
        "e aus K\x94ln, \"bis bald\"\rHans",
        {{12, 0x05}});
    vdev::CommScript script;
    script.steps.push_back(vdev::make_send_step(answer));
    std::string error;
    // Mark all, copy, yes.
    ASSERT_TRUE(vdev::parse_comm_script("wait 500\ncmd+123456\ncmd+13\ncmd+245\n", script, error))
        << error;
    auto cable = plat::HostCableEnd::over_pty_master(pty.master);
    vdev::CommDevice dev(*cable, std::move(script));
    const Played played = play_then_esc(child, *cable, dev);
    EXPECT_TRUE(played.done);
    ASSERT_TRUE(played.pressed);
    EXPECT_TRUE(played.ended);
    EXPECT_EQ(child.exit_code(), 0);

    // On the PC: a Linux text file.
    EXPECT_EQ(testsupport::file_text(dir.path() / "WORK" / "ANTWORT.TVD"),
              "Liebe Anna,\n\n\tGr\xC3\xBC\xC3\x9F"
              "e aus K\xC3\xB6ln, \"bis bald\"\nHans");
    EXPECT_TRUE(fs::exists(dir.path() / "WORK" / "ANTWORT.TVI"));

    // On the device: both letters in its form, each as long as announced.
    auto kept = [&](const std::string& name) -> std::string {
        auto f = std::find_if(dev.store.files.begin(), dev.store.files.end(),
                              [&](const vdev::DeviceFile& k) { return k.name == name; });
        return f == dev.store.files.end() ? "(none)" : std::string(f->data.begin(), f->data.end());
    };
    EXPECT_EQ(dev.store.files.size(), 2u);
    EXPECT_EQ(kept("BRIEF.TXT"), brief_on_device);
    // The received letter goes back without a name, as every file with a
    // valid information file does (the device names it itself).
    std::vector<std::string> back;
    for (const vdev::DeviceFile& f : dev.store.files)
        if (f.name != "BRIEF.TXT") back.emplace_back(f.data.begin(), f.data.end());
    EXPECT_EQ(back,
              (std::vector<std::string>{std::string(answer.data.begin(), answer.data.end())}));
    std::vector<vdev::Transfer::Result> results;
    for (const vdev::Transfer& t : dev.transfers) results.push_back(t.result);
    EXPECT_EQ(results, (std::vector<vdev::Transfer::Result>(3, vdev::Transfer::Result::done)));
    const std::string screen = testsupport::file_text(dir.path() / "screen.txt");
    EXPECT_NE(screen.find("UTF-8-Modus"), std::string::npos) << screen;
    EXPECT_NE(screen.find(" kopiert:  " + std::to_string(brief_on_device.size()) + " Byte"),
              std::string::npos)
        << screen;
}

}  // namespace
