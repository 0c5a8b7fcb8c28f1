#include "platform/host/restore.h"

#include <linux/serial.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdlib>

namespace plat::host {

namespace {

constexpr int max_lines = 16;
constexpr std::array<int, 4> caught = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Plain static storage: the signal handler only reads it. A slot is filled
// completely before `used` is set, and `used` is cleared before it is reused.
struct Slot {
    volatile sig_atomic_t used = 0;
    SavedLine line;
};
Slot lines[max_lines];
volatile sig_atomic_t keyboard_used = 0;
termios keyboard_tio{};
volatile sig_atomic_t cursor_hidden = 0;
bool installed = false;

void restore_everything(bool drain) {
    for (auto& s : lines)
        if (s.used) restore_line(s.line, drain);
    if (keyboard_used) tcsetattr(0, TCSANOW, &keyboard_tio);
    if (cursor_hidden) {
        static const char show[] = "\x1b[?25h";
        ssize_t r = write(1, show, sizeof show - 1);
        (void)r;
    }
}

void on_signal(int sig) {
    restore_everything(false);
    // Die of the same signal, as if we had not caught it.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
}

void at_exit() {
    restore_everything(true);
    for (auto& s : lines) s.used = 0;
    keyboard_used = 0;
    cursor_hidden = 0;
}

// Installed once, on the first change worth undoing. A signal that the
// caller ignores (nohup) or handles itself is left alone.
void install() {
    if (installed) return;
    installed = true;
    for (int sig : caught) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) != 0) continue;
        if ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) continue;
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        for (int other : caught) sigaddset(&sa.sa_mask, other);
        sigaction(sig, &sa, nullptr);
    }
    std::atexit(at_exit);
}

}  // namespace

void restore_line(const SavedLine& s, bool drain) {
    if (s.fd < 0) return;
    if (s.has_tio) tcsetattr(s.fd, drain ? TCSADRAIN : TCSANOW, &s.tio);
    if (s.has_modem) {
        int m = s.modem;
        ioctl(s.fd, TIOCMSET, &m);
    }
    if (s.has_serial_flags) {
        serial_struct ss{};
        if (ioctl(s.fd, TIOCGSERIAL, &ss) == 0) {
            ss.flags = s.serial_flags;
            ioctl(s.fd, TIOCSSERIAL, &ss);
        }
    }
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

void register_keyboard(const termios* found) {
    if (!found) {
        keyboard_used = 0;
        return;
    }
    install();
    keyboard_used = 0;
    keyboard_tio = *found;
    keyboard_used = 1;
}

void register_cursor_hidden(bool hidden) {
    if (hidden) install();
    cursor_hidden = hidden ? 1 : 0;
}

}  // namespace plat::host
