// What the host machine changed on terminals and serial lines, kept where a
// signal handler can reach it: the termios and modem lines found on every
// opened line, its exclusive mode, the keyboard's termios, the cursor.
// An open last line on the terminal is ended then too.
// Everything is given back by its owner's destructor, at exit(), and on
// every signal that ends a process and can be caught (then the signal is
// raised again with its default action), and when AddressSanitizer ends a
// program after a report. A stop (SIGTSTP) gives the keyboard back until the
// program goes on; SIGCONT takes it again. SIGXFSZ is ignored instead, so
// that a write beyond the file-size limit fails with EFBIG and the program
// reports it.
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
    int serial_flags = 0;    // serial_struct.flags as found (low latency)
    bool exclusive = false;  // taken with TIOCEXCL: cleared again on the way out
};

// Sets up the signal handling once (also done by the first registration).
void install_signal_handlers();
// Called from the signal handler before the process dies of a signal (it
// must be async-signal-safe): the line trace writes out what it holds.
extern void (*volatile fatal_signal_hook)();

// Registers a line; returns its slot, or -1 when every slot is taken (the
// line is then restored only by its destructor).
int register_line(const SavedLine& s);
void unregister_line(int slot);

// The keyboard's termios as found (on `fd`, standard input unless said),
// and the program's own while it is in use: the first is given back on the
// way out and during a stop, the second applied again when the program is
// continued in the foreground (SIGCONT). A null `in_use` keeps the first
// only; a null `found` clears. One keyboard at a time.
void register_keyboard(const termios* found, const termios* in_use = nullptr, int fd = 0);
// Whether the cursor is hidden, so that an exit shows it again.
void register_cursor_hidden(bool hidden);
// Whether the terminal's last line is still open (text after the last line
// end, such as a status line), so that an exit ends it and the shell's
// prompt starts a line of its own.
void register_open_line(bool open);

// Gives a line back what it had: termios, modem lines, serial flags, and
// clears exclusive mode. `drain` lets queued output leave first (not from a
// signal handler). Async-signal-safe; returns the name of the first system
// call that failed, or null.
const char* restore_line(const SavedLine& s, bool drain);

}  // namespace plat::host
