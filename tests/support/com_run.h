// SPDX-License-Identifier: GPL-3.0-or-later
// tivoxcom in-process on the simulated machine: the one way the tests, the
// soak, the benchmark and the conversation fuzzer run the program's main
// against devices of their own.
//
//   plat::SimMachine m{1};
//   vdev::CommDevice dev(m.device_end(0), std::move(script));
//   dev.on_script_done = [&m] { m.press_key(27); };  // ESC ends tivoxcom
//   testsupport::ComRun run(m, folder);  // drive C: and the working directory
//   run.start(dev.run());
//   int status = run.tivoxcom({"-1", "-s"});
//
// The runner puts the machine in use, maps drive C: to a host folder (or
// takes a whole mapping), starts in a folder below it and gives the program
// a fresh DOS view. It holds the device tasks it started: when it goes it
// ends them and takes the machine out of use, so it is made after the
// devices the tasks run on. It never changes the working directory back.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "comm/remote/remote.h"
#include "device/task.h"
#include "platform/dos/dos.h"
#include "platform/sim/sim_machine.h"
#include "tests/support/args.h"

namespace testsupport {

class ComRun {
   public:
    // `start` is taken below `drive_c` (an absolute one as it is); `drives`,
    // when given, is the whole TIVOX_DRIVES mapping instead of C: alone.
    ComRun(plat::SimMachine& machine, const std::filesystem::path& drive_c,
           const std::filesystem::path& start = {}, const std::string& drives = {})
        : m(machine) {
        plat::use_machine(&m);
        std::filesystem::current_path(drive_c / start);
        const std::string map = drives.empty() ? "C:" + drive_c.string() : drives;
        setenv("TIVOX_DRIVES", map.c_str(), 1);
        dos_reset();
    }
    ~ComRun() {
        tasks_.clear();
        plat::use_machine(nullptr);
    }
    ComRun(const ComRun&) = delete;
    ComRun& operator=(const ComRun&) = delete;

    // Starts a device's task (also while tivoxcom runs: a device that takes
    // over); it lives as long as the runner.
    void start(vdev::Task<void> task) {
        tasks_.push_back(std::move(task));
        tasks_.back().start();
    }

    // Runs tivoxcom's main with these arguments ("tivoxcom" goes in front)
    // and gives its exit status.
    int tivoxcom(std::vector<std::string> args) const {
        args.insert(args.begin(), "tivoxcom");
        Args a(std::move(args));
        return tivox::tivoxcom_main(a.argc(), a.argv());
    }

    plat::SimMachine& m;

   private:
    std::list<vdev::Task<void>> tasks_;
};

}  // namespace testsupport
