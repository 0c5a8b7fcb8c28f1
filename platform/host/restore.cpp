#include "platform/host/restore.h"

#include <linux/serial.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iterator>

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

// Whether the keyboard's settings are ours to set: not while the program
// runs in the background of a shell with job control, which has the terminal
// then and has put its own settings on it.
bool keyboard_is_ours() {
    pid_t fg = tcgetpgrp(0);
    return fg < 0 || fg == getpgrp();
}

// The signals that would stop the process halfway through giving things
// back: a terminal call from the background (SIGTTOU), a stop request.
void add_stop_signals(sigset_t& set) {
    sigaddset(&set, SIGTTOU);
    sigaddset(&set, SIGTTIN);
    sigaddset(&set, SIGTSTP);
}

void restore_everything(bool drain) {
    for (auto& s : lines)
        if (s.used) restore_line(s.line, drain);  // nothing to report from here
    if (keyboard_used && keyboard_is_ours()) tcsetattr(0, TCSANOW, &keyboard_tio);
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

#ifdef TIVOX_SANITIZER_DEATH_CALLBACK
void on_sanitizer_death() {
    restore_everything(false);
}
#endif

void at_exit() {
    sigset_t stops, old;
    sigemptyset(&stops);
    add_stop_signals(stops);
    sigprocmask(SIG_BLOCK, &stops, &old);
    restore_everything(true);
    sigprocmask(SIG_SETMASK, &old, nullptr);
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
    add_stop_signals(sa.sa_mask);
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
#ifdef TIVOX_SANITIZER_DEATH_CALLBACK
    __sanitizer_set_death_callback(on_sanitizer_death);
#endif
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
