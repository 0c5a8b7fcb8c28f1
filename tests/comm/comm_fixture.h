// SPDX-License-Identifier: GPL-3.0-or-later
// tivoxcom in-process on the simulated machine against the virtual device,
// with a temporary folder as drive C:. A test writes the folder, plays a
// device script and reads what the device heard.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "comm/remote/remote.h"
#include "device/comm_device.h"
#include "platform/dos/dos.h"
#include "platform/sim/sim_machine.h"
#include "tests/support/com_fixture.h"
#include "tests/support/host_path.h"
#include "tests/support/sim_fixture.h"

namespace commtest {

namespace fs = std::filesystem;

// Ten minutes of virtual time: a script that never ends is cut off there.
inline constexpr uint64_t LAST_ESC_NS = 600ull * 1000000000ull;

class Comm : public testsupport::ComTest {
   protected:
    ~Comm() override {
        run.reset();
        dev.reset();
    }

    // `rel` is UTF-8 (host_path.h).
    void file(const std::string& rel, const std::string& bytes = "") {
        fs::path p = testsupport::u8path(root, rel);
        fs::create_directories(p.parent_path());
        std::ofstream f(p, std::ios::binary);
        f << bytes;
    }
    void folder(const std::string& rel) { fs::create_directories(testsupport::u8path(root, rel)); }
    // Takes every permission of a folder away; false when that does not stop
    // this user from reading it (root).
    bool lock(const std::string& rel) {
        fs::permissions(root / rel, fs::perms::none);
        bool blocked = ::access((root / rel).string().c_str(), R_OK) != 0;
        if (!blocked) fs::permissions(root / rel, fs::perms::owner_all);
        return blocked;
    }

    // Runs tivoxcom with `args` in the folder `start` (below the drive root)
    // while the device plays `script`; ESC ends it once the script is played.
    // Returns tivoxcom's exit status; `heard` and `console` hold the results.
    int play(const std::string& script, std::vector<std::string> args = {"-1"},
             const std::string& start = "", const std::string& drives = "") {
        run.reset();
        dev.reset();
        new_machine();
        vdev::CommScript s;
        std::string error;
        EXPECT_TRUE(vdev::parse_comm_script(script, s, error)) << error;
        dev = std::make_unique<vdev::CommDevice>(m->device_end(0), std::move(s));
        dev->on_script_done = [this] { m->press_key(27); };
        if (device_setup) device_setup(*dev);
        run.emplace(*m, root, start, drives);
        run->start(dev->run());
        m->press_key(27, LAST_ESC_NS);
        for (auto& [at, key] : pc_keys) m->press_key(key, at);
        int status = run->tivoxcom(std::move(args));
        EXPECT_LT(m->now_ns(), LAST_ESC_NS) << "the script did not end";
        heard = dev->heard_str();
        console = m->console_utf8();
        fs::current_path(root);
        return status;
    }

    // Plays and returns what the device heard.
    std::vector<std::string> hear(const std::string& script, const std::string& start = "",
                                  std::vector<std::string> args = {"-1"}) {
        play(script, std::move(args), start);
        return heard;
    }

    bool console_has(const std::string& text) const {
        return console.find(text) != std::string::npos;
    }

    std::unique_ptr<vdev::CommDevice> dev;
    std::function<void(vdev::CommDevice&)> device_setup;
    std::vector<std::pair<uint64_t, int>> pc_keys;  // (virtual ns, key) for the PC keyboard
    std::vector<std::string> heard;
};

using V = std::vector<std::string>;

}  // namespace commtest
