// SPDX-License-Identifier: GPL-3.0-or-later
// tivoxsim's process handling: a pseudo-terminal pair for a program to use
// as its COM port, and that program started and waited for as a child.
#pragma once

#include <sys/types.h>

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

// Starts argv (searched on PATH) with env_name=env_value added to its
// environment, its signals at their default actions (but those ignored),
// and SIGTERM for it when tivoxsim dies, however that happens. Returns 0 and
// sets pid, or an errno value (the program was not started).
int run_child(char** argv, const char* env_name, const char* env_value, pid_t& pid);

// Whether the child has ended (without waiting unless `block`); then
// exit_code is its exit status, or 128 + the signal that ended it.
bool child_ended(pid_t pid, int& exit_code, bool block = false);

// Ends the child: SIGTERM, and SIGKILL when it has not ended within
// `grace_ms`; it is reaped, exit_code as child_ended gives it.
void end_child(pid_t pid, int& exit_code, int grace_ms = 2000);

}  // namespace plat
