// SPDX-License-Identifier: GPL-3.0-or-later
// What the POSIX host found on a line and on the keyboard, to give it back
// (see restore.h).
#pragma once

#include <termios.h>

#include "platform/host/restore.h"

namespace plat::host {

struct SavedLine {
    int fd = -1;
    termios tio{};
    bool has_tio = false;
    bool has_modem = false;
    int modem = 0;  // TIOCMGET value as found
    bool has_serial_flags = false;
    int serial_flags = 0;    // serial_struct.flags as found (low latency)
    bool exclusive = false;  // taken with TIOCEXCL: cleared again on the way out
};

struct SavedKeyboard {
    int fd = 0;
    termios found{};
    bool has_in_use = false;
    termios in_use{};
};

// The keyboard's termios as found (on `fd`, standard input unless said),
// and the program's own while it is in use: the first is given back on the
// way out and during a stop, the second applied again when the program is
// continued in the foreground (SIGCONT). A null `in_use` keeps the first
// only; a null `found` clears.
inline void register_keyboard(const termios* found, const termios* in_use = nullptr, int fd = 0) {
    if (!found) {
        register_keyboard_state(nullptr);
        return;
    }
    SavedKeyboard k;
    k.fd = fd;
    k.found = *found;
    if (in_use) {
        k.has_in_use = true;
        k.in_use = *in_use;
    }
    register_keyboard_state(&k);
}

}  // namespace plat::host
