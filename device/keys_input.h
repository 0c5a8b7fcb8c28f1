// SPDX-License-Identifier: GPL-3.0-or-later
// The keyboard of tivoxsim's keyboard mode, the system's part: the keys as
// the bytes a terminal sends (keyboard.h decodes them, the same on every
// system), and the program's keyboard, a pipe that the F1 key writes to.
//
// A terminal (POSIX) or the console (Windows) is taken in raw input: no
// line editing, no echo, no signals or flow control from keys (Ctrl+C,
// Ctrl+S come as keys); output stays as it was, so that "\n" still starts a
// new line. What was found is given back on every way out: at the end of the
// scope, at exit(), on the signals or console events that end the program
// (one that the program handles itself is left to it: it ends through this
// scope or exit()), and, on POSIX, while the program is stopped. One at a
// time. A pipe or a file is read as it is: on Windows by a thread of its
// own (Wine cannot peek at a pipe).
//
// The device's keyboard is a file descriptor on both systems; on Windows
// one of the C runtime (a HANDLE becomes one through _open_osfhandle). The
// program's keyboard is the handle tivoxsim's child runner gives: a file
// descriptor on POSIX, a HANDLE on Windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vdev {

class KeysInput {
   public:
    explicit KeysInput(int fd);
    ~KeysInput();
    KeysInput(const KeysInput&) = delete;
    KeysInput& operator=(const KeysInput&) = delete;

    // A terminal or console: its keys are read at once (a pipe's wait in it
    // until a PC is connected).
    bool interactive() const { return interactive_; }
    // Whether the terminal or console is in raw input now.
    bool raw() const;
    // Up to `n` bytes that have come, without waiting: their number, 0 when
    // none has, -1 at the keyboard's end or when it cannot be read.
    long read(char* buf, std::size_t n);
    // Gives the terminal or console back what it had, now.
    void restore();

    struct System;  // the system's part (posix/ or win/keys_input.cpp)

   private:
    bool interactive_ = false;
    std::unique_ptr<System> sys_;
};

// Writes `n` bytes to the program's keyboard (a pipe; a file descriptor,
// on Windows a HANDLE). A program that
// has ended has left the pipe without a reader: that fails with `why` set
// and never ends tivoxsim (no SIGPIPE).
bool write_program_keys(std::intptr_t keyboard, const char* p, std::size_t n, std::string& why);

}  // namespace vdev
