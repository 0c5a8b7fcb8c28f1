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
volatile sig_atomic_t keyboard_fd = 0;
termios keyboard_tio{};
// The program's own keyboard settings, applied again after a stop: the shell
// that took the terminal meanwhile has put its own settings on it.
volatile sig_atomic_t keyboard_raw_used = 0;
termios keyboard_raw_tio{};
volatile sig_atomic_t cursor_hidden = 0;
volatile sig_atomic_t line_open = 0;
bool installed = false;

// Whether the keyboard's settings are ours to set: not while the program
// runs in the background of a shell with job control, which has the terminal
// then and has put its own settings on it.
bool keyboard_is_ours() {
    pid_t fg = tcgetpgrp(keyboard_fd);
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

void show_cursor(bool shown) {
    static const char show[] = "\x1b[?25h", hide[] = "\x1b[?25l";
    ssize_t r = write(1, shown ? show : hide, sizeof show - 1);
    (void)r;
}

void end_open_line() {
    if (!line_open) return;
    line_open = 0;
    ssize_t r = write(1, "\r\n", 2);
    (void)r;
}

void restore_everything(bool drain) {
    for (auto& s : lines)
        if (s.used) restore_line(s.line, drain);  // nothing to report from here
    keyboard_raw_used = 0;
    if (keyboard_used && keyboard_is_ours()) tcsetattr(keyboard_fd, TCSANOW, &keyboard_tio);
    if (cursor_hidden) show_cursor(true);
    end_open_line();
}

// After a stop (SIGSTOP, a stop by the shell, or SIGTSTP) and `fg`: the
// keyboard as the program set it, and the cursor hidden again. Nothing while
// the program is continued in the background: the terminal is the shell's.
void take_keyboard_again() {
    if (!keyboard_raw_used || !keyboard_is_ours()) return;
    tcsetattr(keyboard_fd, TCSANOW, &keyboard_raw_tio);
    if (cursor_hidden) show_cursor(false);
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
    if (keyboard_raw_used && keyboard_is_ours()) {
        if (keyboard_used) tcsetattr(keyboard_fd, TCSANOW, &keyboard_tio);
        if (cursor_hidden) show_cursor(true);
    }
    stop_by_default_action(sig);
    take_keyboard_again();
    errno = saved;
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
    for (auto& s : lines) s.used = 0;
    keyboard_used = 0;
    cursor_hidden = 0;
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

// Installs `handler` for `sig` unless the caller ignores the signal or
// handles it itself.
void install_if_default(int sig, const struct sigaction& sa) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0) return;
    if ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) return;
    sigaction(sig, &sa, nullptr);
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

void register_keyboard(const termios* found, const termios* in_use, int fd) {
    keyboard_raw_used = 0;
    if (!found) {
        keyboard_used = 0;
        return;
    }
    install();
    keyboard_used = 0;
    keyboard_fd = fd;
    keyboard_tio = *found;
    keyboard_used = 1;
    if (in_use) {
        keyboard_raw_tio = *in_use;
        keyboard_raw_used = 1;
    }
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
