// tivoxsim's keyboard mode.
#include "device/keys_mode.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "device/comm_device.h"
#include "device/keyboard.h"
#include "device/voice.h"
#include "platform/host/stop_default.h"

namespace vdev {

namespace {

// The one raw terminal, for the signal handlers and exit().
int raw_fd = -1;
termios raw_saved{};
termios raw_set{};  // applied again when tivoxsim goes on after a stop
volatile std::sig_atomic_t raw_on = 0;

constexpr int restore_signals[] = {SIGINT,  SIGTERM, SIGHUP, SIGQUIT,
                                   SIGABRT, SIGSEGV, SIGBUS, SIGFPE};
struct sigaction old_actions[std::size(restore_signals)];
struct sigaction old_cont {
}, old_stop{};
bool handlers_in = false;

// Whether the terminal's settings are ours to set: not while tivoxsim runs
// in the background of a shell, which has the terminal then.
bool terminal_is_ours() {
    pid_t fg = tcgetpgrp(raw_fd);
    return fg < 0 || fg == getpgrp();
}

// Async-signal-safe. SIGCONT waits meanwhile, so that it cannot take the
// terminal again between the two steps.
void restore_now() {
    sigset_t cont, old;
    sigemptyset(&cont);
    sigaddset(&cont, SIGCONT);
    sigprocmask(SIG_BLOCK, &cont, &old);
    if (raw_on) {
        tcsetattr(raw_fd, TCSANOW, &raw_saved);
        raw_on = 0;
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

// Runs a handler that was there before ours (not the default action).
void chain(const struct sigaction& old, int sig, siginfo_t* info, void* ctx) {
    if (old.sa_flags & SA_SIGINFO) {
        if (old.sa_sigaction) old.sa_sigaction(sig, info, ctx);
    } else if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) {
        old.sa_handler(sig);
    }
}

bool has_handler(const struct sigaction& a) {
    return (a.sa_flags & SA_SIGINFO) || (a.sa_handler != SIG_DFL && a.sa_handler != SIG_IGN);
}

// Continued after a stop: a shell that had the terminal meanwhile has put
// its own settings on it; the keyboard is made raw again.
void on_continue(int sig, siginfo_t* info, void* ctx) {
    int saved = errno;
    if (raw_on && terminal_is_ours()) tcsetattr(raw_fd, TCSANOW, &raw_set);
    chain(old_cont, sig, info, ctx);
    errno = saved;
}

// A stop request: the terminal as found while tivoxsim is stopped, raw
// again when it goes on.
void on_stop(int sig, siginfo_t* info, void* ctx) {
    int saved = errno;
    if (raw_on && terminal_is_ours()) tcsetattr(raw_fd, TCSANOW, &raw_saved);
    if (has_handler(old_stop)) {
        chain(old_stop, sig, info, ctx);  // it stops and comes back after SIGCONT
    } else {
        plat::host::stop_by_default_action(sig);
    }
    if (raw_on && terminal_is_ours()) tcsetattr(raw_fd, TCSANOW, &raw_set);
    errno = saved;
}

void on_signal(int sig, siginfo_t* info, void* ctx) {
    restore_now();
    for (std::size_t i = 0; i < std::size(restore_signals); ++i) {
        if (restore_signals[i] != sig) continue;
        const struct sigaction& old = old_actions[i];
        if (old.sa_flags & SA_SIGINFO) {
            if (old.sa_sigaction) old.sa_sigaction(sig, info, ctx);
            return;
        }
        if (old.sa_handler == SIG_IGN) return;
        if (old.sa_handler != SIG_DFL) {
            old.sa_handler(sig);
            return;
        }
    }
    // The default action: end as the signal says.
    signal(sig, SIG_DFL);
    raise(sig);
}

void install_handlers() {
    if (handlers_in) return;
    handlers_in = true;
    std::atexit(restore_now);
    for (std::size_t i = 0; i < std::size(restore_signals); ++i) {
        struct sigaction sa {};
        sa.sa_sigaction = on_signal;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        sigaction(restore_signals[i], &sa, &old_actions[i]);
    }
    struct sigaction sa {};
    sa.sa_sigaction = on_continue;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGCONT, &sa, &old_cont);
    // A stop that the caller ignores stays ignored.
    if (sigaction(SIGTSTP, nullptr, &old_stop) == 0 &&
        ((old_stop.sa_flags & SA_SIGINFO) || old_stop.sa_handler != SIG_IGN)) {
        sa.sa_sigaction = on_stop;
        sigaddset(&sa.sa_mask, SIGCONT);
        for (int sig : restore_signals) sigaddset(&sa.sa_mask, sig);
        sigaction(SIGTSTP, &sa, nullptr);
    }
}

uint64_t now_ms() {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

RawTerminal::RawTerminal(int fd) {
    if (raw_on || !isatty(fd)) return;
    termios t{};
    if (tcgetattr(fd, &t) != 0) return;
    raw_fd = fd;
    raw_saved = t;
    install_handlers();
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | ISIG | IEXTEN);
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    raw_set = t;
    raw_on = 1;
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        raw_on = 0;
        return;
    }
    active_ = true;
}

RawTerminal::~RawTerminal() {
    restore();
}

void RawTerminal::restore() {
    if (!active_) return;
    active_ = false;
    restore_now();
}

std::string chord_name(uint8_t k0, uint8_t k1) {
    std::string s;
    if (k1 == 0x11) {
        s = "loud+cmd+";
    } else if (k1 == 0x10) {
        s = "cmd+";
    } else if (k1 == 0x01) {
        s = "loud+";
    } else if (k1) {
        char h[16];
        std::snprintf(h, sizeof h, "k1=0x%02X+", k1);
        s = h;
    }
    static constexpr uint8_t dot_bit[8] = {0x10, 0x20, 0x40, 0x01, 0x02, 0x04, 0x80, 0x08};
    std::string dots;
    for (unsigned d = 0; d < 8; ++d)
        if (k0 & dot_bit[d]) dots += static_cast<char>('1' + d);
    return s + (dots.empty() ? "space" : dots);
}

int tivoxsim_keys(plat::CableEnd& end, const std::function<bool()>& pump, const KeysOptions& o) {
    std::FILE* out = o.out;
    auto line = [out](const std::string& s) {
        // Lines begin with a line end, as tivoxcom's own do on this screen.
        std::fprintf(out, "\n\r%s", s.c_str());
        std::fflush(out);
    };

    std::unique_ptr<Voice> owned = open_voice(o.speak, o.wav_path, o.err, o.voice_program);
    Voice& voice = *owned;

    CommDevice dev(end, CommScript{});
    dev.keep_alive_ms = 1000;
    dev.on_heard = [&](const Heard& h) {
        line("tivox: " + heard_line(h));
        if (voice.error().empty()) voice.say(spoken_text(h));
    };
    dev.on_transfer = [&, print = transfer_printer(out, o.err, o.received_dir)](
                          const Transfer& t, const DeviceFile* kept) {
        std::fputs("\n\r", out);
        print(t, kept);
    };
    Task<void> task = dev.run();
    task.start();

    RawTerminal raw(o.keyboard_fd);
    line("Keyboard mode: type as on the braille keys; F1 shows the keys, Ctrl+C ends.");

    KeyDecoder keys;
    std::vector<KeyEvent> events;
    bool linked = false;
    // Keys read from a pipe or a file wait there until a PC is connected.
    const bool terminal = isatty(o.keyboard_fd) != 0;
    bool keyboard_gone = false;
    unsigned sent = 0;  // key events given to the device
    for (;;) {
        if (!pump()) {
            voice.finish();
            return 2;
        }
        voice.poll();
        if (dev.linked() != linked) {
            linked = dev.linked();
            line(linked ? "(the PC is connected)" : "(no PC connected)");
        }
        pollfd p{o.keyboard_fd, POLLIN, 0};
        if ((terminal || linked) && poll(&p, 1, 0) > 0) {
            char buf[64];
            ssize_t n = read(o.keyboard_fd, buf, sizeof buf);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
                // The keyboard is gone: what it typed is still sent.
                keys.tick(UINT64_MAX, events);
                keyboard_gone = true;
            } else if (n > 0) {
                keys.feed(std::string_view(buf, static_cast<std::size_t>(n)), now_ms(), events);
            }
        }
        keys.tick(now_ms(), events);
        for (const KeyEvent& e : events) {
            switch (e.kind) {
                case KeyEvent::Kind::help: {
                    std::string t = key_table();
                    std::string s;
                    for (char c : t) s += c == '\n' ? std::string("\n\r") : std::string(1, c);
                    std::fprintf(out, "\n\r%s", s.c_str());
                    std::fflush(out);
                    break;
                }
                case KeyEvent::Kind::quit:
                    raw.restore();
                    line("");
                    voice.interrupt();
                    return 0;
                case KeyEvent::Kind::unusable:
                    line("(" + e.name + ": no key of the device; F1 shows the keys)");
                    break;
                case KeyEvent::Kind::chord: {
                    if (!dev.linked()) {
                        line("(" + e.name + ": no PC connected yet, not sent)");
                        break;
                    }
                    voice.interrupt();
                    CommStep st;
                    st.k0 = e.k0;
                    st.k1 = e.k1;
                    dev.push_step(st);
                    ++sent;
                    line("key " + e.name + ": " + chord_name(e.k0, e.k1));
                    break;
                }
            }
        }
        events.clear();
        if (keyboard_gone) {
            // Until every key command sent is over: closed with the PC, or
            // cut off by a broken link.
            while (dev.linked() && dev.closings + dev.cut_off < sent && pump()) voice.poll();
            voice.finish();
            return 0;
        }
    }
}

}  // namespace vdev
