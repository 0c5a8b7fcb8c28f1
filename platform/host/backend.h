// SPDX-License-Identifier: GPL-3.0-or-later
// The host machine's seam: what each system gives the part of the host layer
// that both systems share (the UART model over a line, the keyboard's key
// codes and the console's contract, the cable's stream, quiet waiting,
// restore's bookkeeping, the trace). One backend per system implements it:
// platform/host/posix/ (termios, the tty, signals, a unix socket) or
// platform/host/win/, chosen by the build. Nothing outside platform/host/
// includes this header.
//
// Restore's bookkeeping (restore.h, restore.cpp) is shared too; what a line
// and the keyboard had is the system's (SavedLine, SavedKeyboard), and so is
// how it is given back (the section "giving back" below).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/restore.h"
#include "platform/uart.h"

namespace plat::host {

// What the system waits on and reads from: a file descriptor on POSIX; a
// HANDLE or SOCKET on Windows, held as an integer.
#if defined(_WIN32)
using Handle = std::intptr_t;
#else
using Handle = int;
#endif
inline constexpr Handle no_handle = -1;

// ---- clock and waiting ----

// Nanoseconds on the host's monotonic clock.
uint64_t monotonic_ns();
// Sleeps about ns, whatever interrupts it.
void sleep_ns(uint64_t ns);

// Waits at most ns for input on h; where the system can, a modem line change
// on a line ends the wait as well. A far end that has hung up is reported at
// once (and sleeps the slice out, as it would report so for ever).
enum class Waited : uint8_t { input, timeout, hung_up };
Waited wait_input(Handle h, uint64_t ns);

// ---- serial lines ----

// The system's serial ports with a device behind them, in a stable order,
// at most four (COM1 to COM4 when TIVOX_PORTS is not set).
std::vector<std::string> found_ports();

// A COM port's far side over the host serial line at `path`, opened at the
// first register access (the first failure that can be foreseen is reported
// at once). It gives back what it found when destroyed or when the program
// ends (see restore.h).
std::unique_ptr<LineBackend> open_line(const std::string& path, LineSettings initial, uint8_t mcr);

// ---- the virtual cable's stream ----

// Why connecting the program's end to the cable named by `path` (the part
// after "unix:") would fail, found without connecting: "<call>: <text>", or
// empty when only a connect can tell.
std::string cable_foreseen_failure(const std::string& path);
// Connects to the device's end at `path`, non-blocking; only a tivoxsim of
// this user is taken. On failure no_handle, and `failure` says why: either
// "<call>: <text>" or a sentence of its own.
Handle cable_connect(const std::string& path, std::string& failure);

// Non-blocking stream transfers: the bytes moved (0 when nothing could be
// moved just now), or -1 when the stream has failed or its far end has
// closed it.
long stream_read(Handle h, uint8_t* p, std::size_t n);
long stream_write(Handle h, const uint8_t* p, std::size_t n);
void stream_close(Handle h);

// ---- the console ----

// Standard input and output as the host machine uses them: the keyboard
// (raw while keys are polled) and the screen, or whatever a caller put
// there instead (a pipe, a file).
class Console {
   public:
    virtual ~Console() = default;

    // Input comes from a terminal: its keys arrive as a terminal encodes them
    // (UTF-8, escape sequences for the function and cursor keys, 127 for
    // backspace). Otherwise every byte is a key as it is.
    virtual bool input_is_terminal() const = 0;
    // Output goes to a screen (the cursor, the bell and the open line count).
    virtual bool output_is_terminal() const = 0;

    // Keys one at a time and without echo while on; off gives the keyboard
    // back as it was found. Registered with restore, so that every way out
    // gives it back. A keyboard that cannot be set is reported once.
    virtual void raw_keys(bool on) = 0;
    // Reads what input has, waiting at most wait_ms (-1: without limit) for
    // the first byte: the bytes read, 0 when none came, -1 at the end of
    // input (a failure other than a terminal's hang-up is reported).
    virtual long read_input(uint8_t* p, std::size_t n, int wait_ms) = 0;
    // Writes UTF-8 text, all of it. The first failure is reported; a reader
    // that has gone ends the program as a closed pipe does, everything given
    // back.
    virtual void write(std::string_view utf8) = 0;
    // Shows or hides the cursor (on a screen only).
    virtual void show_cursor(bool visible) = 0;
};

std::unique_ptr<Console> make_console();

// ---- giving back ----
// restore.cpp keeps what is registered and calls these, also from a signal
// handler: each is async-signal-safe. restore_line is in restore.h.

// The keyboard as found, where it is still the program's to set (not while
// a shell has the terminal).
void restore_keyboard(const SavedKeyboard& k);
// The cursor shown or hidden, and text written, straight to the console.
void show_cursor_now(bool shown);
void console_write_now(const char* p, std::size_t n);
// Installs the system's handlers of the ways out (POSIX: the signals), once;
// they give everything back through give_back_everything().
void install_system_handlers();
// Runs fn with the stop signals held (POSIX), so that the program is not
// stopped halfway through giving things back.
void without_stops(void (*fn)());

// The bookkeeping, for the system's handlers.
void give_back_everything(bool drain);
const SavedKeyboard* registered_keyboard();  // null when none
// The program's own keyboard settings are to be applied again after a stop.
bool keyboard_in_use();
bool cursor_is_hidden();

// ---- the process and its files ----

// The program's name without its folder, for the trace.
const char* program_name();
// The process's command line, its arguments as they came (empty where the
// system does not tell), for the trace's header.
std::vector<std::string> command_arguments();
// Sets an environment variable for this process and the programs it starts.
void set_environment(const char* name, const char* value);

// A file the host layer writes itself (the trace): opened to append,
// created for this user only when missing; no_handle, errno set, when that
// fails.
Handle open_append(const char* path);
// Writes all n bytes; false when that fails.
bool write_all(Handle h, const uint8_t* p, std::size_t n);
// The same from a signal handler (async-signal-safe), as far as it goes.
void write_now(Handle h, const uint8_t* p, std::size_t n);

}  // namespace plat::host

namespace plat {
using host::monotonic_ns;
}  // namespace plat
