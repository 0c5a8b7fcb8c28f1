#include "platform/host/restore.h"

#include <linux/serial.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iterator>

namespace plat::host {

namespace {

constexpr int max_lines = 16;

// Every signal whose default action ends the process and that can be
// caught: the terminal ones, the timers, a closed pipe, the user signals,
// the faults (after a fault the default action follows at once, with its
// core dump) and the real-time signals. SIGXFSZ is not among them: it is
// ignored, so that the write that passed the limit fails with EFBIG.
constexpr int fixed_signals[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGABRT, SIGBUS,  SIGFPE,
                                 SIGSEGV, SIGUSR1,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT,
                                 SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};
constexpr int max_signals = std::size(fixed_signals) + 64;
int caught[max_signals];
int caught_count = 0;

void list_signals() {
    if (caught_count) return;
    for (int sig : fixed_signals) caught[caught_count++] = sig;
    for (int sig = SIGRTMIN; sig <= SIGRTMAX && caught_count < max_signals; ++sig)
        caught[caught_count++] = sig;
}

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
        if (s.used) restore_line(s.line, drain);  // nothing to report from here
    if (keyboard_used) tcsetattr(0, TCSANOW, &keyboard_tio);
    if (cursor_hidden) {
        static const char show[] = "\x1b[?25h";
        ssize_t r = write(1, show, sizeof show - 1);
        (void)r;
    }
}

void on_signal(int sig) {
    restore_everything(false);
    if (auto hook = fatal_signal_hook) hook();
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

// Installed once. A signal that the caller ignores (nohup) or handles
// itself is left alone.
void install() {
    if (installed) return;
    installed = true;
    list_signals();
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < caught_count; ++i) sigaddset(&sa.sa_mask, caught[i]);
    for (int i = 0; i < caught_count; ++i) {
        struct sigaction old {};
        if (sigaction(caught[i], nullptr, &old) != 0) continue;
        if ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) continue;
        sigaction(caught[i], &sa, nullptr);
    }
    struct sigaction old {};
    if (sigaction(SIGXFSZ, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) &&
        old.sa_handler == SIG_DFL) {
        struct sigaction ign {};
        ign.sa_handler = SIG_IGN;
        sigemptyset(&ign.sa_mask);
        sigaction(SIGXFSZ, &ign, nullptr);
    }
    std::atexit(at_exit);
}

}  // namespace

const char* restore_line(const SavedLine& s, bool drain) {
    if (s.fd < 0) return nullptr;
    const char* failed = nullptr;
    int err = 0;
    auto note = [&](bool ok, const char* call) {
        if (!ok && !failed) {
            failed = call;
            err = errno;
        }
    };
    if (s.has_tio) note(tcsetattr(s.fd, drain ? TCSADRAIN : TCSANOW, &s.tio) == 0, "tcsetattr");
    if (s.has_modem) {
        int m = s.modem;
        note(ioctl(s.fd, TIOCMSET, &m) == 0, "ioctl(TIOCMSET)");
    }
    if (s.has_serial_flags) {
        serial_struct ss{};
        bool got = ioctl(s.fd, TIOCGSERIAL, &ss) == 0;
        note(got, "ioctl(TIOCGSERIAL)");
        if (got) {
            ss.flags = s.serial_flags;
            note(ioctl(s.fd, TIOCSSERIAL, &ss) == 0, "ioctl(TIOCSSERIAL)");
        }
    }
    if (s.exclusive) note(ioctl(s.fd, TIOCNXCL) == 0, "ioctl(TIOCNXCL)");
    if (failed) errno = err;
    return failed;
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

void (*volatile fatal_signal_hook)() = nullptr;

}  // namespace plat::host
