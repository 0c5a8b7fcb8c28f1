// SPDX-License-Identifier: GPL-3.0-or-later
// The POSIX host's giving back: a line's termios, modem lines, serial flags
// and exclusive mode, the keyboard's termios, the cursor; and the signals
// that end, stop and continue the program.
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iterator>

#include "platform/host/backend.h"
#include "platform/host/restore.h"

#if defined(__linux__)
#include <linux/serial.h>
#endif

namespace plat::host {

namespace {

// Every signal whose default action ends the process and that can be
// caught: the terminal ones, the timers, a closed pipe, the user signals,
// the faults (after a fault the default action follows at once, with its
// core dump) and the real-time signals. SIGXFSZ is not among them: it is
// ignored, so that the write that passed the limit fails with EFBIG.
constexpr int fixed_signals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGABRT, SIGBUS,    SIGFPE,  SIGSEGV, SIGUSR1,
    SIGUSR2,   SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,   SIGSYS,
#if defined(SIGSTKFLT)
    SIGSTKFLT,
#endif
#if defined(SIGPWR)
    SIGPWR,
#endif
};
constexpr int max_signals = std::size(fixed_signals) + 64;
int caught[max_signals];
int caught_count = 0;

void list_signals() {
    if (caught_count) return;
    for (int sig : fixed_signals) caught[caught_count++] = sig;
#if defined(SIGRTMIN)
    for (int sig = SIGRTMIN; sig <= SIGRTMAX && caught_count < max_signals; ++sig)
        caught[caught_count++] = sig;
#endif
}

// Whether the keyboard's settings are ours to set: not while the program
// runs in the background of a shell with job control, which has the terminal
// then and has put its own settings on it.
bool keyboard_is_ours(int fd) {
    pid_t fg = tcgetpgrp(fd);
    return fg < 0 || fg == getpgrp();
}

// The signals that would stop the process halfway through giving things
// back: a terminal call from the background (SIGTTOU), a stop request; and
// the continue handler, which would take the keyboard again.
void add_stop_signals(sigset_t& set) {
    sigaddset(&set, SIGTTOU);
    sigaddset(&set, SIGTTIN);
    sigaddset(&set, SIGTSTP);
    sigaddset(&set, SIGCONT);
}

// After a stop (SIGSTOP, a stop by the shell, or SIGTSTP) and `fg`: the
// keyboard as the program set it, and the cursor hidden again. Nothing while
// the program is continued in the background: the terminal is the shell's.
void take_keyboard_again() {
    const SavedKeyboard* k = registered_keyboard();
    if (!keyboard_in_use() || !k || !keyboard_is_ours(k->fd)) return;
    tcsetattr(k->fd, TCSANOW, &k->in_use);
    if (cursor_is_hidden()) show_cursor_now(false);
}

// A stop request taken over by a handler (to give the keyboard back first)
// must still stop the process: this stops it by the signal's default action,
// from inside that signal's handler, and puts the handler back once the
// process is continued.
void stop_by_default_action(int sig) {
    struct sigaction dfl {
    }, mine{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, &mine);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);  // stopped here until SIGCONT
    sigprocmask(SIG_BLOCK, &set, nullptr);
    sigaction(sig, &mine, nullptr);
}

void on_continue(int) {
    int saved = errno;
    take_keyboard_again();
    errno = saved;
}

// A stop request: the keyboard and the cursor are given back while the
// program is stopped, and taken again when it goes on.
void on_stop(int sig) {
    int saved = errno;
    const SavedKeyboard* k = registered_keyboard();
    if (keyboard_in_use() && k && keyboard_is_ours(k->fd)) {
        tcsetattr(k->fd, TCSANOW, &k->found);
        if (cursor_is_hidden()) show_cursor_now(true);
    }
    stop_by_default_action(sig);
    take_keyboard_again();
    errno = saved;
}

void on_signal(int sig) {
    give_back_everything(false);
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

// Installs `handler` for `sig` unless the caller ignores the signal or
// handles it itself.
void install_if_default(int sig, const struct sigaction& sa) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0) return;
    if ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) return;
    sigaction(sig, &sa, nullptr);
}

}  // namespace

void restore_keyboard(const SavedKeyboard& k) {
    if (keyboard_is_ours(k.fd)) tcsetattr(k.fd, TCSANOW, &k.found);
}

void show_cursor_now(bool shown) {
    static const char show[] = "\x1b[?25h", hide[] = "\x1b[?25l";
    ssize_t r = write(1, shown ? show : hide, sizeof show - 1);
    (void)r;
}

void console_write_now(const char* p, std::size_t n) {
    ssize_t r = write(1, p, n);
    (void)r;
}

void without_stops(void (*fn)()) {
    sigset_t stops, old;
    sigemptyset(&stops);
    add_stop_signals(stops);
    sigprocmask(SIG_BLOCK, &stops, &old);
    fn();
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

// A signal that the caller ignores (nohup) or handles itself is left alone.
void install_system_handlers() {
    list_signals();
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < caught_count; ++i) sigaddset(&sa.sa_mask, caught[i]);
    add_stop_signals(sa.sa_mask);
    for (int i = 0; i < caught_count; ++i) install_if_default(caught[i], sa);
    // A stop and the continue after it: the keyboard given back meanwhile
    // and taken again. The calls that the handlers break off are restarted.
    struct sigaction cont {};
    cont.sa_handler = on_continue;
    cont.sa_flags = SA_RESTART;
    sigemptyset(&cont.sa_mask);
    install_if_default(SIGCONT, cont);
    struct sigaction stop {};
    stop.sa_handler = on_stop;
    stop.sa_flags = SA_RESTART;
    sigemptyset(&stop.sa_mask);
    for (int i = 0; i < caught_count; ++i) sigaddset(&stop.sa_mask, caught[i]);
    sigaddset(&stop.sa_mask, SIGCONT);
    install_if_default(SIGTSTP, stop);
    struct sigaction old {};
    if (sigaction(SIGXFSZ, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) &&
        old.sa_handler == SIG_DFL) {
        struct sigaction ign {};
        ign.sa_handler = SIG_IGN;
        sigemptyset(&ign.sa_mask);
        sigaction(SIGXFSZ, &ign, nullptr);
    }
}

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
#if defined(TIOCGSERIAL)
    if (s.has_serial_flags) {
        serial_struct ss{};
        bool got = ioctl(s.fd, TIOCGSERIAL, &ss) == 0;
        note(got, "ioctl(TIOCGSERIAL)");
        if (got) {
            ss.flags = s.serial_flags;
            note(ioctl(s.fd, TIOCSSERIAL, &ss) == 0, "ioctl(TIOCSSERIAL)");
        }
    }
#endif
    if (s.exclusive) note(ioctl(s.fd, TIOCNXCL) == 0, "ioctl(TIOCNXCL)");
    if (failed) errno = err;
    return failed;
}

}  // namespace plat::host
