// SPDX-License-Identifier: GPL-3.0-or-later
// The base of a fixture that runs tivoxcom in-process again and again
// (com_run.h): a temporary folder as drive C:, and for each run a fresh
// simulated machine and its runner. The fixture makes its device on the new
// machine, then the runner; it ends the runner before the device, in every
// run and in its destructor.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/sim/sim_machine.h"
#include "tests/support/com_run.h"
#include "tests/support/sim_fixture.h"

namespace testsupport {

class ComTest : public ::testing::Test {
   protected:
    ComTest() : root(tmp.path()) {}

    // A fresh machine for the next run; the last run's runner and device
    // must be gone.
    void new_machine() { m = std::make_unique<plat::SimMachine>(1); }

    TempDir tmp;
    std::filesystem::path root;
    std::unique_ptr<plat::SimMachine> m;
    std::optional<ComRun> run;
    std::string console;  // what the last run showed (UTF-8)
};

}  // namespace testsupport
