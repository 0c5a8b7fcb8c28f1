// SPDX-License-Identifier: GPL-3.0-or-later
// A folder fixture on the DOS view for the rooms under the remote room, with
// the link stood in for (link_stub.cpp): the real speech requests go into
// block_send, which records what would be spoken, and every request is
// acknowledged at once.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/host_path.h"

namespace stub {

// Every speech request sent, in order: "text" for a text in reading mode 0,
// "text/1" for another mode, "#n" / "#n/f" for a number (f its form byte).
extern std::vector<std::string> spoken;
// What time_out(t) answers for t != 0.
extern int timer_expired;
// Console output of the program and the command interpreter.
extern std::string console;
// The PC keyboard: keys waiting to be read, which the program sees only from
// its look number `keys_from_look` on (counted in `key_looks`).
extern std::deque<int> keys;
extern unsigned key_looks, keys_from_look;

// Spoken texts turned into UTF-8 for readable comparisons.
std::vector<std::string> heard();

}  // namespace stub

// A temporary folder as the PC's drive C: (and its current directory).
class DosFolder : public ::testing::Test {
   protected:
    void SetUp() override;
    void TearDown() override;

    // Creates a file (parent folders too) with the given bytes.
    void file(const std::string& rel, const std::string& bytes = "");
    void folder(const std::string& rel);
    // Sets the modification time to noon of that day, local time.
    void set_date(const std::string& rel, int year, int month, int day);
    // The names of the list, in order, in UTF-8.
    static std::vector<std::string> listed();
    // Takes every permission of a folder away (given back at the end).
    // Returns false when that does not stop this user from reading it (root).
    bool lock(const std::string& rel);
    // The host path of `rel` (UTF-8) below the drive's folder.
    std::filesystem::path host(const std::string& rel) const {
        return testsupport::u8path(root_, rel);
    }
    // Makes the DOS view read the drive mapping again (after changes of the
    // environment or of the host working directory).
    void remap(const std::string& drives);

    std::filesystem::path root_;
    std::filesystem::path saved_cwd_;
    std::vector<std::filesystem::path> locked_;
};
