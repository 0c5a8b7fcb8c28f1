// SPDX-License-Identifier: GPL-3.0-or-later
// argv from strings, for the programs' main functions.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace testsupport {

// Keeps the argument strings and builds a null-ended array of writable pointers into them, valid
// only while the object lives.
class Args {
   public:
    Args(std::initializer_list<std::string> a) : s_(a) { point(); }
    explicit Args(std::vector<std::string> a) : s_(std::move(a)) { point(); }
    // A copied pointer array would still point into the source's strings.
    Args(const Args&) = delete;
    Args& operator=(const Args&) = delete;
    int argc() const { return static_cast<int>(s_.size()); }
    char** argv() { return p_.data(); }

   private:
    void point() {
        for (auto& x : s_) p_.push_back(x.data());
        // Not counted by argc(): two strings give argc 2 and three pointers.
        p_.push_back(nullptr);
    }
    std::vector<std::string> s_;
    std::vector<char*> p_;
};

}  // namespace testsupport
