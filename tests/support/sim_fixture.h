// SPDX-License-Identifier: GPL-3.0-or-later
// A simulated PC with one virtual device per test, and a temporary folder as
// the working directory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/sim/sim_machine.h"
#include "tests/support/args.h"
#include "tests/support/files.h"

namespace testsupport {

// Runs the test inside a fresh temporary folder.
class TempDir {
   public:
    TempDir() {
        char tmpl[] = "/tmp/tivox-test-XXXXXX";
        char* d = mkdtemp(tmpl);
        if (!d) throw std::runtime_error("mkdtemp");
        path_ = d;
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::current_path(old_, ec);
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

   private:
    std::filesystem::path path_, old_;
};

}  // namespace testsupport
