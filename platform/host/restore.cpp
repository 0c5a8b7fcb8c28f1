// SPDX-License-Identifier: GPL-3.0-or-later
// Restore's bookkeeping, the same on every system: what is registered, in
// plain static storage that a signal handler may read, and the order in
// which it is given back. What giving back means is the system's
// (backend.h).
#include "platform/host/restore.h"

#include <csignal>
#include <cstdlib>

#include "platform/host/backend.h"

// A build with AddressSanitizer ends the program itself after a report (and
// on the faults it handles: SIGSEGV, SIGBUS, SIGFPE), with _exit, so that
// neither our signal handler nor the exit handler runs. Its death callback
// gives everything back then.
#if defined(__SANITIZE_ADDRESS__)
#define TIVOX_SANITIZER_DEATH_CALLBACK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TIVOX_SANITIZER_DEATH_CALLBACK 1
#endif
#endif
#ifdef TIVOX_SANITIZER_DEATH_CALLBACK
#include <sanitizer/common_interface_defs.h>
#endif

namespace plat::host {

namespace {

constexpr int max_lines = 16;

// A slot is filled completely before `used` is set, and `used` is cleared
// before it is reused.
struct Slot {
    volatile sig_atomic_t used = 0;
    SavedLine line;
};
Slot lines[max_lines];
volatile sig_atomic_t keyboard_used = 0;
SavedKeyboard keyboard{};
// The program's own keyboard settings, applied again after a stop: the shell
// that took the terminal meanwhile has put its own settings on it.
volatile sig_atomic_t keyboard_raw_used = 0;
volatile sig_atomic_t cursor_hidden = 0;
volatile sig_atomic_t line_open = 0;
bool installed = false;

void end_open_line() {
    if (!line_open) return;
    line_open = 0;
    console_write_now("\r\n", 2);
}

void give_back_at_exit() {
    give_back_everything(true);
    for (auto& s : lines) s.used = 0;
    keyboard_used = 0;
    cursor_hidden = 0;
}

void at_exit() {
    without_stops(give_back_at_exit);
}

#ifdef TIVOX_SANITIZER_DEATH_CALLBACK
void on_sanitizer_death() {
    give_back_everything(false);
}
#endif

// Installed once.
void install() {
    if (installed) return;
    installed = true;
    install_system_handlers();
    std::atexit(at_exit);
#ifdef TIVOX_SANITIZER_DEATH_CALLBACK
    __sanitizer_set_death_callback(on_sanitizer_death);
#endif
}

}  // namespace

void give_back_everything(bool drain) {
    for (auto& s : lines)
        if (s.used) restore_line(s.line, drain);  // nothing to report from here
    keyboard_raw_used = 0;
    if (keyboard_used) restore_keyboard(keyboard);
    if (cursor_hidden) show_cursor_now(true);
    end_open_line();
}

const SavedKeyboard* registered_keyboard() {
    return keyboard_used ? &keyboard : nullptr;
}

bool keyboard_in_use() {
    return keyboard_raw_used && keyboard_used;
}

bool cursor_is_hidden() {
    return cursor_hidden != 0;
}

void install_signal_handlers() {
    install();
}

int register_line(const SavedLine& s) {
    install();
    for (int i = 0; i < max_lines; ++i) {
        if (lines[i].used) continue;
        lines[i].line = s;
        lines[i].used = 1;
        return i;
    }
    return -1;
}

void unregister_line(int slot) {
    if (slot >= 0 && slot < max_lines) lines[slot].used = 0;
}

void register_keyboard_state(const SavedKeyboard* k) {
    keyboard_raw_used = 0;
    if (!k) {
        keyboard_used = 0;
        return;
    }
    install();
    keyboard_used = 0;
    keyboard = *k;
    keyboard_used = 1;
    if (k->has_in_use) keyboard_raw_used = 1;
}

void register_cursor_hidden(bool hidden) {
    if (hidden) install();
    cursor_hidden = hidden ? 1 : 0;
}

void register_open_line(bool open) {
    if (open) install();
    line_open = open ? 1 : 0;
}

void (*volatile fatal_signal_hook)() = nullptr;

}  // namespace plat::host
