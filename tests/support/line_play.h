// SPDX-License-Identifier: GPL-3.0-or-later
// The virtual device playing a script file to a real program on a line, as
// `tivoxsim --script FILE -- PROGRAM` does: the device at a pseudo-terminal's
// master or at the cable's listening end, the program started with
// pty_launch.h. Once the script is played, ESC on the program's keyboard
// ends it.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "device/comm_device.h"
#include "platform/cable.h"
#include "tests/support/files.h"
#include "tests/support/host_path.h"
#include "tests/support/pty_launch.h"

namespace testsupport {

struct ScriptPlay {
    int played = -1;        // what tivoxsim_play_script gave
    bool ended = false;     // the program ended after the ESC
    int status = -1;        // its wait status
    std::string said, err;  // what the device printed: the requests; its errors
};

// Plays `script` on `end` to `program`. `serve` runs the line once (a step
// of the device's end with a short wait) and gives false when the line is
// gone. With `esc_when`, ESC is typed as soon as the device has printed that
// text instead of at the end. (Every wait is a bound against a hanging test
// only: 30 s for the program to end after the ESC.)
inline ScriptPlay play_script_file(Child& program, plat::CableEnd& end,
                                   const std::function<bool()>& serve,
                                   const std::filesystem::path& script,
                                   const std::string& esc_when = "") {
    ScriptPlay run;
    std::FILE* said = std::tmpfile();
    std::FILE* err = std::tmpfile();
    bool esc_sent = false;
    Deadline ignored_esc(0);
    auto pump = [&] {
        if (program.poll_end()) return false;
        if (!esc_when.empty() && !esc_sent) {
            bool seen = stream_text(said).find(esc_when) != std::string::npos;
            std::fseek(said, 0, SEEK_END);  // for the device's next line
            if (seen) {
                EXPECT_TRUE(program.press("\x1b"));
                esc_sent = true;
                ignored_esc = Deadline(30000);
            }
        }
        // A program that ignores the ESC is given up on below.
        if (esc_sent && ignored_esc.passed()) return false;
        return serve();
    };
    run.played = vdev::tivoxsim_play_script(script.c_str(), end, pump, said, err);
    if (!esc_sent) {
        EXPECT_TRUE(program.press("\x1b"));
    }
    program.close_keys();
    program.wait_end(30000, [&] {
        if (!serve()) usleep(10000);
    });
    run.ended = program.ended;
    program.kill_now();
    run.status = program.status;
    run.said = stream_text(said);
    run.err = stream_text(err);
    std::fclose(said);
    std::fclose(err);
    return run;
}

// The walk every line plays: in the folder WORK (with a folder ALT and a
// file "Müll.txt") the device steps past "..", to ALT and to the umlaut
// name, and asks for the current folder.
struct Walk {
    // Makes WORK below `drive` and writes the script file; gives the script.
    static std::filesystem::path prepare(const std::filesystem::path& drive) {
        std::filesystem::create_directories(drive / "WORK" / "ALT");
        write_text(u8path(drive / "WORK", "Müll.txt"), "x");
        const std::filesystem::path script = drive / "walk.txt";
        write_text(script, "# walk the folder\n6\n6\n6   # the umlaut name\ncmd+1236\n");
        return script;
    }
    // What the device prints of it.
    static constexpr const char* said =
        "say \"übergeordnetes Verzeichnis\" (mode 0)\n"
        "say \"Verzeichnis\" (mode 0)\n"
        "say \"alt\" (mode 0)\n"
        "say \"m\" (mode 0)\n"
        "say \"ü\" (mode 1)\n"
        "say \"ll\" (mode 0)\n"
        "say \".\" (mode 1)\n"
        "say \"txt\" (mode 0)\n"
        "say \"Verzeichnis\" (mode 0)\n"
        "say \"c:\\work\" (mode 1)\n";
};

}  // namespace testsupport
