// SPDX-License-Identifier: GPL-3.0-or-later
// The keyboard mode's keyboard on POSIX: a terminal in raw input through
// termios, given back by the host layer's restore; a pipe or file as it is.
#include "device/keys_input.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/host/restore.h"

namespace vdev {

namespace {

// Set while a KeysInput holds a terminal: one at a time.
bool keyboard_taken = false;

}  // namespace

struct KeysInput::System {
    int fd = 0;
    termios saved{};
    bool active = false;
};

// The settings found are given back by the host layer's restore (at exit,
// on the signals that end tivoxsim, while it is stopped), and by restore().
KeysInput::KeysInput(int fd) : sys_(std::make_unique<System>()) {
    System& s = *sys_;
    s.fd = fd;
    interactive_ = isatty(fd) != 0;
    if (keyboard_taken || !interactive_ || tcgetattr(fd, &s.saved) != 0) return;
    termios t = s.saved;
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | ISIG | IEXTEN);
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    plat::host::register_keyboard(&s.saved, &t, fd);
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        plat::host::register_keyboard(nullptr);
        return;
    }
    keyboard_taken = true;
    s.active = true;
}

KeysInput::~KeysInput() {
    restore();
}

bool KeysInput::raw() const {
    return sys_->active;
}

void KeysInput::restore() {
    System& s = *sys_;
    if (!s.active) return;
    s.active = false;
    keyboard_taken = false;
    // Registered without the raw settings first, so that a continue signal
    // in between cannot make the keyboard raw again.
    plat::host::register_keyboard(&s.saved, nullptr, s.fd);
    tcsetattr(s.fd, TCSANOW, &s.saved);
    plat::host::register_keyboard(nullptr);
}

long KeysInput::read(char* buf, std::size_t n) {
    pollfd p{sys_->fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return 0;
    ssize_t got = ::read(sys_->fd, buf, n);
    if (got > 0) return static_cast<long>(got);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
    return -1;
}

bool write_program_keys(std::intptr_t keyboard, const char* p, std::size_t n, std::string& why) {
    const int fd = static_cast<int>(keyboard);
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    const bool ok = write(fd, p, n) == static_cast<ssize_t>(n);
    const int e = errno;
    if (!ok && e == EPIPE) {
        timespec zero{};
        sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!ok) why = std::strerror(e);
    return ok;
}

}  // namespace vdev
