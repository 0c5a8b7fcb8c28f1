// What the host machine changed on terminals and serial lines, kept where a
// signal handler can reach it: the termios and modem lines found on every
// opened line, the keyboard's termios, the cursor. Everything is given back
// by its owner's destructor, at exit(), and on SIGINT, SIGTERM, SIGHUP and
// SIGQUIT (then the signal is raised again with its default action).
#pragma once

#include <termios.h>

namespace plat::host {

struct SavedLine {
    int fd = -1;
    termios tio{};
    bool has_tio = false;
    bool has_modem = false;
    int modem = 0;  // TIOCMGET value as found
    bool has_serial_flags = false;
    int serial_flags = 0;  // serial_struct.flags as found (low latency)
};

// Registers a line; returns its slot, or -1 when every slot is taken (the
// line is then restored only by its destructor).
int register_line(const SavedLine& s);
void unregister_line(int slot);

// The keyboard's termios as found (fd 0), while raw mode is on; null clears.
void register_keyboard(const termios* found);
// Whether the cursor is hidden, so that an exit shows it again.
void register_cursor_hidden(bool hidden);

// Gives a line back what it had: termios, modem lines, serial flags.
// `drain` lets queued output leave first (not from a signal handler).
void restore_line(const SavedLine& s, bool drain);

}  // namespace plat::host
