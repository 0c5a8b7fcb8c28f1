// SPDX-License-Identifier: GPL-3.0-or-later
// POSIX only: a pseudo-terminal pair for a program to use as its COM port
// (tivoxsim --pty). The child runner is child.h.
#pragma once

#include <string>

namespace plat {

// A pseudo-terminal pair: the master for tivoxsim's device end, the slave
// path for the program that opens it as its COM port. The slave is raw, so
// that the program sees the bytes as they are, and stays open here too, so
// that the master does not report a hang-up between the program's opens.
class PtyPair {
   public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool ok() const { return master_ >= 0; }
    int error() const { return error_; }
    int master_fd() const { return master_; }
    const std::string& slave_path() const { return slave_path_; }
    int slave_fd() const { return slave_; }  // -1 once closed
    void close_slave();

   private:
    int master_ = -1, slave_ = -1;
    int error_ = 0;
    std::string slave_path_;
};

}  // namespace plat
