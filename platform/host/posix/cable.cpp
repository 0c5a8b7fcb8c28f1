// SPDX-License-Identifier: GPL-3.0-or-later
// The POSIX host's end of the virtual cable: a unix stream socket, served
// only by a tivoxsim of the same user.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/host/backend.h"
#include "platform/host/posix/socket_address.h"

namespace plat::host {

namespace {

// The user at the far end of a connected socket; false where the system
// cannot tell.
bool peer_uid(int fd, uid_t& uid) {
#if defined(SO_PEERCRED)
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    uid = cred.uid;
    return true;
#else
    gid_t gid = 0;
    return getpeereid(fd, &uid, &gid) == 0;
#endif
}

}  // namespace

std::string cable_foreseen_failure(const std::string& path) {
    sockaddr_un a{};
    if (!socket_address(path, a)) return call_failed("socket", errno);
    // What connect() would meet: the path's own failure, a file that is no
    // socket, no write access to the socket.
    struct stat st {};
    int err = 0;
    if (stat(path.c_str(), &st) != 0 || faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
        err = errno;
    else if (!S_ISSOCK(st.st_mode))
        err = ECONNREFUSED;
    return err ? call_failed("connect", err) : std::string();
}

Handle cable_connect(const std::string& path, std::string& failure) {
    sockaddr_un a{};
    if (!socket_address(path, a)) {
        failure = call_failed("socket", errno);
        return no_handle;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        failure = call_failed("socket", errno);
        return no_handle;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        failure = call_failed("connect", errno);
        close(fd);
        return no_handle;
    }
    // The device at the far end may delete files: only a tivoxsim of this
    // user is taken for one.
    uid_t uid = 0;
    if (!peer_uid(fd, uid) || uid != getuid()) {
        close(fd);
        failure = "sie gehört einem anderen Benutzer.";
        return no_handle;
    }
    return fd;
}

long stream_read(Handle h, uint8_t* p, std::size_t n) {
    for (;;) {
        ssize_t r = recv(h, p, n, MSG_DONTWAIT);
        if (r > 0) return static_cast<long>(r);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        return -1;  // 0: the far end closed; anything else: it is gone
    }
}

long stream_write(Handle h, const uint8_t* p, std::size_t n) {
#if defined(MSG_NOSIGNAL)
    constexpr int flags = MSG_NOSIGNAL | MSG_DONTWAIT;
#else
    constexpr int flags = MSG_DONTWAIT;  // there the socket needs SO_NOSIGPIPE instead
#endif
    for (;;) {
        ssize_t r = ::send(h, p, n, flags);
        if (r > 0) return static_cast<long>(r);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        return -1;
    }
}

void stream_close(Handle h) {
    close(h);
}

}  // namespace plat::host
