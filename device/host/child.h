// SPDX-License-Identifier: GPL-3.0-or-later
// tivoxsim's command: the program it starts as a child, with TIVOX_PORTS
// naming its far end, its standard input a pipe when tivoxsim types into
// it, and waited for. One interface, one implementation per host
// (child.cpp on POSIX, win/child.cpp on Windows). On POSIX the
// pseudo-terminal pair comes with it (pty_pair.h).
#pragma once

#include <cstdint>

#include "platform/host/backend.h"

#ifdef _WIN32
namespace plat {
// The child's process handle, held as an integer (-1: none).
using ChildId = std::intptr_t;
}  // namespace plat
#else
#include <sys/types.h>

#include "device/host/pty_pair.h"
namespace plat {
using ChildId = pid_t;
}  // namespace plat
#endif

namespace plat {

// Starts argv (searched on PATH) with env_name=env_value added to its
// environment; it never outlives tivoxsim, however tivoxsim ends (POSIX: its
// death signal is SIGTERM, its signals at their default actions but those
// ignored; Windows: it runs in a job object that ends with tivoxsim). With
// `input`, the child's standard input is a new pipe and *input its write
// end, tivoxsim's (close it with close_input); without, the child reads
// tivoxsim's own standard input. Returns 0 and sets id, or an errno value
// (the program was not started).
int run_child(char** argv, const char* env_name, const char* env_value, ChildId& id,
              host::Handle* input = nullptr);

// Whether the child has ended (without waiting unless `block`); then
// exit_code is its exit status (POSIX: or 128 + the signal that ended it),
// and the child is gone (reaped): asked again, it gives -1 and true.
bool child_ended(ChildId id, int& exit_code, bool block = false);

// Ends the child: POSIX: SIGTERM, and SIGKILL when it has not ended within
// `grace_ms`; Windows: at once, with status 143 as a SIGTERM would give,
// and the console's modes as they were before it started. It is reaped,
// exit_code as child_ended gives it.
void end_child(ChildId id, int& exit_code, int grace_ms = 2000);

// Types `byte` into the child's input pipe once and closes it (input is
// then no_handle). A child that has ended has left the pipe without a
// reader: that is no failure and never ends tivoxsim; any other failure is
// said on standard error ("tivoxsim: ESC: ...").
void type_into_child(host::Handle& input, uint8_t byte);

// Closes the write end of the child's input pipe (nothing when no_handle).
void close_input(host::Handle& input);

}  // namespace plat
