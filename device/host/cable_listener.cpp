// SPDX-License-Identifier: GPL-3.0-or-later
#include "device/host/cable_listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/host/backend.h"
#include "platform/host/posix/socket_address.h"
#include "platform/host/trace.h"

namespace plat {

using host::call_failed;
using host::socket_address;

CableListener::CableListener(std::string path) : path_(std::move(path)) {
    start_ns_ = monotonic_ns();
    sockaddr_un a{};
    if (!socket_address(path_, a)) {
        failure_ = call_failed("socket", errno);
        return;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        failure_ = call_failed("socket", errno);
        return;
    }
    struct stat st {};
    if (lstat(path_.c_str(), &st) == 0) {
        // Only a socket that no one listens on any more may be replaced.
        if (!S_ISSOCK(st.st_mode)) {
            failure_ = call_failed("bind", EEXIST);
            close(fd);
            return;
        }
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool alive = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (probe >= 0) close(probe);
        if (alive) {
            failure_ = call_failed("bind", EADDRINUSE);
            close(fd);
            return;
        }
        unlink(path_.c_str());
    }
    // Only this user may connect (the folder's permissions aside).
    mode_t old = umask(0077);
    int b = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int err = errno;
    umask(old);
    if (b != 0 || listen(fd, 1) != 0) {
        failure_ = call_failed(b != 0 ? "bind" : "listen", b != 0 ? err : errno);
        close(fd);
        if (b == 0) unlink(path_.c_str());
        return;
    }
    listen_fd_ = fd;
    made_ = true;
}

CableListener::~CableListener() {
    wire_.reset();
    if (listen_fd_ >= 0) close(listen_fd_);
    if (made_) unlink(path_.c_str());
}

uint64_t CableListener::now_us() {
    return (monotonic_ns() - start_ns_) / 1000u;
}

void CableListener::accept_one() {
    if (listen_fd_ < 0 || (wire_ && wire_->connected())) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
        // Another user's program: not served.
        close(fd);
        return;
    }
    if (wire_) rts_changes_ += wire_->far_rts_changes() - rts_seen_;
    rts_seen_ = 0;
    wire_ = std::make_unique<WireStream>(fd, "cable");
    trace::note("cable", "program connected");
    wire_->set_settings(settings_);
    wire_->send_modem(cts_ ? WIRE_RTS | WIRE_DTR : WIRE_DTR);
}

bool CableListener::step(int max_wait_ms) {
    taken_since_wait_ = 0;
    return wait_.step(
        max_wait_ms, [this] { return now_us(); }, [this] { return condition_holds(); },
        [this](int wait_ms) {
            // Every message (data or a modem line) arrives on the stream, so
            // the wait ends with it; held output goes on as soon as the
            // socket has room. A full input is not read: the wait then
            // ends at its time, to look at what the device has taken.
            pollfd pf{-1, POLLIN, 0};
            if (wire_ && wire_->connected()) {
                pf.fd = wire_->fd();
                if (wire_->buffered() >= WireStream::max_rx) pf.events = 0;
                if (wire_->held()) pf.events |= POLLOUT;
            } else {
                pf.fd = listen_fd_;
            }
            int r = poll(&pf, 1, wait_ms);
            // A far end that hung up reports at once and for ever while its
            // last bytes wait unread: that is a quiet line, so wait out the
            // slice.
            if (r > 0 && !(pf.revents & pf.events)) {
                timespec ts{0, static_cast<long>(std::min(wait_ms, 5)) * 1000000L};
                nanosleep(&ts, nullptr);
            }
        });
}

}  // namespace plat
