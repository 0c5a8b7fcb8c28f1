// SPDX-License-Identifier: GPL-3.0-or-later
// The POSIX host's console: the terminal's keyboard, raw while keys are
// polled, and the screen; or the pipes and files a caller put there.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "platform/host/backend.h"
#include "platform/host/posix/line.h"
#include "platform/host/report.h"
#include "platform/host/restore.h"

namespace plat::host {

namespace {

class TtyConsole final : public Console {
   public:
    TtyConsole() : stdin_tty_(isatty(0) == 1), stdout_tty_(isatty(1) == 1) {}

    bool input_is_terminal() const override { return stdin_tty_; }
    bool output_is_terminal() const override { return stdout_tty_; }

    void raw_keys(bool on) override {
        if (!stdin_tty_ || on == raw_) return;
        if (!on) {
            register_keyboard(&cooked_);  // no longer taken again after a stop
            if (tcsetattr(0, TCSANOW, &cooked_) != 0)
                report(call_failed("Tastatur", "tcsetattr", errno));
            register_keyboard(nullptr);
            raw_ = false;
            return;
        }
        if (raw_failed_) return;
        if (tcgetattr(0, &cooked_) != 0) {
            report(call_failed("Tastatur", "tcgetattr", errno));
            raw_failed_ = true;
            return;
        }
        termios t = cooked_;
        t.c_lflag &= ~(ICANON | ECHO | ECHONL | IEXTEN);
        t.c_iflag &= ~(ICRNL | INLCR | IGNCR | IXON | ISTRIP | BRKINT | PARMRK);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        // Ctrl-C still ends the program (and gives everything back); Ctrl-Z
        // would stop it with the terminal raw, so it is an ordinary key here.
        t.c_cc[VSUSP] = _POSIX_VDISABLE;
        register_keyboard(&cooked_, &t);
        if (tcsetattr(0, TCSANOW, &t) != 0) {
            report(call_failed("Tastatur", "tcsetattr", errno));
            register_keyboard(nullptr);
            raw_failed_ = true;
            return;
        }
        raw_ = true;
    }

    long read_input(uint8_t* p, std::size_t n, int wait_ms) override {
        pollfd pf{0, POLLIN, 0};
        int r = poll(&pf, 1, wait_ms);
        if (r < 0 && errno == EINTR) return 0;
        if (r < 0) {
            report(call_failed("Tastatur", "poll", errno));
            return -1;
        }
        if (r == 0) return 0;
        ssize_t got = read(0, p, n);
        if (got > 0) return got;
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
        // End of input, or a terminal that hung up (EIO); anything else is
        // named.
        if (got < 0 && errno != EIO) report(call_failed("Tastatur", "read", errno));
        return -1;
    }

    // Writes to the terminal or whatever standard output is; the first
    // failure is reported, later ones would only repeat it. A reader that has
    // gone (a closed pipe or socket) ends the program as SIGPIPE ends it,
    // given back everything: with SIGPIPE ignored, as many launchers leave
    // it, the write fails with EPIPE instead, and the program would go on
    // writing into nothing for ever with the terminal raw. Other failures (a
    // full disk, a terminal that hung up while its hang-up is ignored) leave
    // the program serving the device.
    void write(std::string_view text) override {
        if (write_fully(1, reinterpret_cast<const uint8_t*>(text.data()), text.size())) return;
        const int err = errno;
        if (!failed_) {
            failed_ = true;
            report(call_failed("Bildschirm", "write", err));
        }
        if (err == EPIPE || err == ECONNRESET) std::exit(128 + SIGPIPE);
    }

    void show_cursor(bool visible) override {
        if (!stdout_tty_) return;
        write(visible ? "\x1b[?25h" : "\x1b[?25l");
    }

   private:
    bool stdin_tty_, stdout_tty_;
    bool raw_ = false, raw_failed_ = false;
    bool failed_ = false;
    termios cooked_{};
};

}  // namespace

std::unique_ptr<Console> make_console() {
    return std::make_unique<TtyConsole>();
}

}  // namespace plat::host
