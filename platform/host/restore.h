// SPDX-License-Identifier: GPL-3.0-or-later
// What the host machine changed on terminals and serial lines, kept where a
// signal handler can reach it: what every opened line had, the keyboard's
// settings, the cursor, an open last line on the terminal.
// Everything is given back by its owner's destructor, at exit(), on every
// way out the system lets the program see (POSIX: every signal that ends a
// process and can be caught, then the signal is raised again with its
// default action), and when AddressSanitizer ends a program after a report.
// On POSIX a stop (SIGTSTP) gives the keyboard back until the program goes
// on, SIGCONT takes it again, and SIGXFSZ is ignored instead, so that a
// write beyond the file-size limit fails with EFBIG and the program reports
// it.
//
// The bookkeeping is the same on every system (restore.cpp); what a line
// and the keyboard had, and how it is given back, are the system's
// (SavedLine and SavedKeyboard in posix/saved.h or win/saved.h, the calls in
// backend.h). tivoxsim's keyboard mode registers its terminal here too: this
// part is a library of its own (platform_restore) that the device side
// links without the programs' host layer.
#pragma once

namespace plat::host {

// What a line and the keyboard had: the system's (saved.h, included below).
struct SavedLine;
struct SavedKeyboard;

// Sets up the handling of the ways out once (also done by the first
// registration).
void install_signal_handlers();
// Called from the signal handler before the process dies of a signal (it
// must be async-signal-safe): the line trace writes out what it holds.
extern void (*volatile fatal_signal_hook)();

// Registers a line; returns its slot, or -1 when every slot is taken (the
// line is then restored only by its destructor).
int register_line(const SavedLine& s);
void unregister_line(int slot);

// The keyboard as found, and (if it has them) the program's own settings
// while it is in use: the first is given back on the way out and during a
// stop, the second applied again when the program is continued in the
// foreground. Null clears. One keyboard at a time.
void register_keyboard_state(const SavedKeyboard* k);
// Whether the cursor is hidden, so that an exit shows it again.
void register_cursor_hidden(bool hidden);
// Whether the terminal's last line is still open (text after the last line
// end, such as a status line), so that an exit ends it and the shell's
// prompt starts a line of its own.
void register_open_line(bool open);

// Gives a line back what it had. `drain` lets queued output leave first
// (not from a signal handler). Async-signal-safe; returns the name of the
// first system call that failed (errno says why), or null. The system's.
const char* restore_line(const SavedLine& s, bool drain);

}  // namespace plat::host

#if defined(_WIN32)
#include "platform/host/win/saved.h"
#else
#include "platform/host/posix/saved.h"
#endif
