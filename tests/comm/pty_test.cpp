// SPDX-License-Identifier: GPL-3.0-or-later
// The host path: the real tivoxcom program on a pseudo-terminal, the virtual
// device on its master side playing a script file, as `tivoxsim --script
// FILE -- tivoxcom -s -1` does. Over a pty only the software handshake works.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "device/comm_device.h"
#include "device/host/cable_end.h"
#include "tests/support/line_play.h"
#include "tests/support/pty_launch.h"
#include "tests/support/sim_fixture.h"

namespace fs = std::filesystem;

namespace {

// Runs the real tivoxcom with `args` in `work` on the slave side of a
// pseudo-terminal while the virtual device on the master side plays
// `script`; then ESC on the PC's keyboard ends tivoxcom. With `esc_when`,
// ESC is typed as soon as the device has printed that text instead.
testsupport::ScriptPlay run_over_pty(const fs::path& drive, const fs::path& work,
                                     const fs::path& script, std::vector<std::string> args,
                                     const std::string& esc_when = "") {
    testsupport::Pty pty(false, false);
    EXPECT_TRUE(pty.ok());

    // tivoxcom's screen goes nowhere, or into the file TIVOX_PTY_LOG
    // names when a failing test is looked into.
    const char* log = getenv("TIVOX_PTY_LOG");
    testsupport::Child child = testsupport::spawn(
        testsupport::usual_launch(TIVOXCOM_PATH, "tivoxcom", std::move(args), drive, work,
                                  log ? log : "/dev/null", pty.path));
    EXPECT_GT(child.pid, 0);

    auto cable = plat::HostCableEnd::over_pty_master(pty.master);
    return testsupport::play_script_file(
        child, *cable, [&] { return cable->step(50); }, script, esc_when);
}

TEST(Pty, TivoxsimScriptDrivesTivoxcomAndPrintsWhatTheDeviceSaid) {
    testsupport::TempDir dir;
    const fs::path script = testsupport::Walk::prepare(dir.path());
    testsupport::ScriptPlay run =
        run_over_pty(dir.path(), dir.path() / "WORK", script, {"-s", "-1"});
    EXPECT_EQ(run.played, 0) << run.err;
    EXPECT_TRUE(run.ended);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
    EXPECT_EQ(run.said, testsupport::Walk::said);
}

TEST(Pty, TivoxcomReceivesAFileFromTheDevice) {
    // A letter of 1212 bytes in the device's form (19 data blocks), with line
    // ends, empty lines, umlauts and a position mark, sent in ANSI mode.
    testsupport::TempDir dir;
    fs::create_directories(dir.path() / "WORK");
    std::string letter, pc;
    for (int i = 0; i < 100; ++i) {
        letter +=
            "Gr\x81\xe1"
            "e Nr. " +
            std::to_string(i % 10) + "\r";
        pc +=
            "Gr\xfc\xdf"
            "e Nr. " +
            std::to_string(i % 10) + "\r\n";
        if (i % 10 == 9) {
            letter += "\x0b";
            pc += "\r\n\r\n";
        }
    }
    letter += std::string("\0\x07", 2);
    std::ofstream(dir.path() / "brief.tvd", std::ios::binary) << letter;
    const fs::path script = dir.path() / "receive.txt";
    std::ofstream(script) << "send " << (dir.path() / "brief.tvd").string()
                          << " as BRIEF.TVD\nwait 300\n6\n6\n";

    testsupport::ScriptPlay run =
        run_over_pty(dir.path(), dir.path() / "WORK", script, {"-s", "-1", "-w"});
    EXPECT_EQ(run.played, 0) << run.err;
    EXPECT_TRUE(run.ended);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
    auto got = testsupport::read_file(dir.path() / "WORK" / "BRIEF.TVD");
    EXPECT_EQ(std::string(got.begin(), got.end()), pc);
    EXPECT_EQ(fs::file_size(dir.path() / "WORK" / "BRIEF.TVI"), 43u + 5);
    EXPECT_NE(run.said.find("file to the PC: BRIEF.TVD, 1212 bytes"), std::string::npos)
        << run.said;
    // The new entry is in the list (after "..") and spoken.
    EXPECT_NE(run.said.find("say \"brief\" (mode 0)\n"), std::string::npos) << run.said;
}

// ESC on the PC's keyboard ends the count of a file far too long to count
// in any patience (4 TiB, sparse): the details chord on it, ESC once the PC
// asks the user to wait, and tivoxcom ends as after any ESC, saying nothing
// of the file's size.
TEST(Pty, EscEndsTheCountOfAHugeFile) {
    testsupport::TempDir dir;
    fs::create_directories(dir.path() / "WORK");
    { std::ofstream(dir.path() / "WORK" / "NULLEN.BIN"); }
    fs::resize_file(dir.path() / "WORK" / "NULLEN.BIN", 4ull << 40);
    const fs::path script = dir.path() / "details.txt";
    std::ofstream(script) << "6\n6\ncmd+145\n";

    testsupport::ScriptPlay run = run_over_pty(dir.path(), dir.path() / "WORK", script,
                                               {"-s", "-1", "-b"}, "say \"bitte warten!\"");
    EXPECT_TRUE(run.ended) << run.said;
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
    EXPECT_NE(run.said.find("say \"nullen\" (mode 0)\n"), std::string::npos) << run.said;
    EXPECT_EQ(run.said.find("Größe"), std::string::npos) << run.said;
}

}  // namespace

namespace {

// A port in TIVOX_PORTS that cannot be opened, a serial line or a cable, is
// named with its open error at once, before the program first waits for the
// device; it is named once, and ESC ends the wait as on a silent port.
TEST(Pty, APortThatCannotBeOpenedIsNamedAtOnce) {
    testsupport::TempDir dir;
    const fs::path plain = dir.path() / "plain.txt";
    std::ofstream(plain) << "no line\n";
    struct Case {
        const char* what;
        std::string port, error;
    };
    const Case cases[] = {
        {"a serial line that does not exist", "/nonexistent/ttyS9",
         "open: No such file or directory"},
        {"a file that is no line", plain.string(), "isatty: Inappropriate ioctl for device"},
        {"a cable nobody has laid", "unix:" + (dir.path() / "nobody").string(),
         "connect: No such file or directory"},
        {"a cable path that is a plain file", "unix:" + plain.string(),
         "connect: Connection refused"},
    };
    const std::string waits = " PC wartet. Bitte tivox aktivieren!";
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path screen = dir.path() / ("screen" + std::to_string(++n) + ".txt");
        testsupport::Child com = testsupport::spawn(testsupport::usual_launch(
            TIVOXCOM_PATH, "tivoxcom", {"-s", "-1"}, dir.path(), {}, screen.string(), c.port));
        ASSERT_GT(com.pid, 0);
        ASSERT_TRUE(testsupport::file_shows(screen, waits, 0, 20000))
            << testsupport::file_text(screen);
        ASSERT_TRUE(com.press("\x1b"));
        ASSERT_TRUE(com.wait_end());
        EXPECT_EQ(com.exit_code(), 0);

        const std::string shown = testsupport::file_text(screen);
        const std::string named = "Schnittstelle " + c.port + " kann nicht geöffnet werden: ";
        const std::size_t at = shown.find(named);
        ASSERT_NE(at, std::string::npos) << shown;
        EXPECT_EQ(shown.substr(at + named.size(), c.error.size()), c.error) << shown;
        EXPECT_LT(at, shown.find(waits)) << "named before the first wait\n" << shown;
        EXPECT_EQ(at, shown.rfind(named)) << "named once\n" << shown;
    }
}

}  // namespace
