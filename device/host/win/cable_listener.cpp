// SPDX-License-Identifier: GPL-3.0-or-later
// The device's end of the cable on Windows: an AF_UNIX stream socket
// (Windows 10 1803 and later), as the programs' Windows end connects to
// (platform/host/win/cable.cpp). Windows tells a listener nothing about the
// user of the program that connected, so the socket's folder is the guard:
// a socket file carries its folder's access list, and connecting needs
// write access to it. tivoxsim -- COMMAND lays the cable in a folder that
// only the user, the system and administrators may enter
// (win/sim_host.cpp); with --listen PATH the folder is the user's choice.
// Wine 8 has no AF_UNIX sockets: socket() fails with WSAEAFNOSUPPORT,
// which is said in so many words.
// winsock2.h before the rest of Windows' headers.
// clang-format off
#include <winsock2.h>
#include <afunix.h>
#include <windows.h>
// clang-format on

#include "device/host/cable_listener.h"

#include <algorithm>
#include <cstring>

#include "platform/host/backend.h"
#include "platform/host/trace.h"
#include "platform/host/win/line.h"
#include "platform/win_text.h"

namespace plat {

namespace {

SOCKET as_socket(host::Handle h) {
    return static_cast<SOCKET>(h);
}

std::string failed(const char* call, int err) {
    if (err == WSAEAFNOSUPPORT)
        return std::string(call) +
               ": this Windows has no AF_UNIX sockets (Windows 10 1803 and later have "
               "them; Wine 8 does not)";
    return std::string(call) + ": " + host::win_error_text(static_cast<unsigned long>(err));
}

bool winsock_ready(std::string& failure) {
    static const int err = [] {
        WSADATA d;
        return WSAStartup(MAKEWORD(2, 2), &d);
    }();
    if (err != 0) failure = failed("WSAStartup", err);
    return err == 0;
}

bool socket_address(const std::string& path, sockaddr_un& a) {
    a = {};
    a.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof a.sun_path) return false;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// What is at `path`: nothing, an AF_UNIX socket (a reparse point of its
// own tag), or anything else.
enum class Found : uint8_t { nothing, socket, other };

Found what_is_at(const std::wstring& path) {
    WIN32_FIND_DATAW d{};
    HANDLE f = FindFirstFileW(path.c_str(), &d);
    if (f == INVALID_HANDLE_VALUE) return Found::nothing;
    FindClose(f);
    const bool sock = (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                      d.dwReserved0 == IO_REPARSE_TAG_AF_UNIX;
    return sock ? Found::socket : Found::other;
}

}  // namespace

CableListener::CableListener(std::string path) : path_(std::move(path)) {
    start_ns_ = monotonic_ns();
    sockaddr_un a{};
    if (!winsock_ready(failure_)) return;
    if (!socket_address(path_, a)) {
        failure_ = failed("socket", ERROR_FILENAME_EXCED_RANGE);
        return;
    }
    SOCKET s = socket(AF_UNIX, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) {
        failure_ = failed("socket", WSAGetLastError());
        return;
    }
    const std::wstring wpath = win::wide(path_);
    switch (what_is_at(wpath)) {
        case Found::nothing:
            break;
        case Found::other:
            failure_ = failed("bind", ERROR_FILE_EXISTS);
            closesocket(s);
            return;
        case Found::socket: {
            // Only a socket that no one listens on any more may be replaced.
            SOCKET probe = socket(AF_UNIX, SOCK_STREAM, 0);
            bool alive = probe != INVALID_SOCKET &&
                         connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            if (probe != INVALID_SOCKET) closesocket(probe);
            if (alive) {
                failure_ = failed("bind", WSAEADDRINUSE);
                closesocket(s);
                return;
            }
            DeleteFileW(wpath.c_str());
            break;
        }
    }
    u_long on = 1;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        failure_ = failed("bind", WSAGetLastError());
        closesocket(s);
        return;
    }
    if (listen(s, 1) != 0 || ioctlsocket(s, FIONBIO, &on) != 0) {
        failure_ = failed("listen", WSAGetLastError());
        closesocket(s);
        DeleteFileW(wpath.c_str());
        return;
    }
    listen_fd_ = static_cast<host::Handle>(s);
    made_ = true;
}

CableListener::~CableListener() {
    wire_.reset();
    if (listen_fd_ != host::no_handle) closesocket(as_socket(listen_fd_));
    if (made_) DeleteFileW(win::wide(path_).c_str());
}

uint64_t CableListener::now_us() {
    return (monotonic_ns() - start_ns_) / 1000u;
}

// No peer credentials on Windows: the folder's access list let it in.
void CableListener::accept_one() {
    if (listen_fd_ == host::no_handle || (wire_ && wire_->connected())) return;
    SOCKET s = accept(as_socket(listen_fd_), nullptr, nullptr);
    if (s == INVALID_SOCKET) return;
    u_long on = 1;
    if (ioctlsocket(s, FIONBIO, &on) != 0) {
        closesocket(s);
        return;
    }
    if (wire_) rts_changes_ += wire_->far_rts_changes() - rts_seen_;
    rts_seen_ = 0;
    wire_ = std::make_unique<WireStream>(static_cast<host::Handle>(s), "cable");
    trace::note("cable", "program connected");
    wire_->set_settings(settings_);
    wire_->send_modem(cts_ ? WIRE_RTS | WIRE_DTR : WIRE_DTR);
}

bool CableListener::step(int max_wait_ms) {
    taken_since_wait_ = 0;
    return wait_.step(
        max_wait_ms, [this] { return now_us(); }, [this] { return condition_holds(); },
        [this](int wait_ms) {
            // As on POSIX: every message arrives on the stream, held output
            // goes on as soon as the socket has room, a full input is not
            // read, a far end that hung up is a quiet line.
            WSAPOLLFD pf{};
            pf.events = POLLRDNORM;
            if (wire_ && wire_->connected()) {
                pf.fd = as_socket(wire_->fd());
                if (wire_->buffered() >= WireStream::max_rx) pf.events = 0;
                if (wire_->held()) pf.events |= POLLWRNORM;
            } else {
                pf.fd = as_socket(listen_fd_);
            }
            int r = WSAPoll(&pf, 1, wait_ms);
            if (r > 0 && !(pf.revents & pf.events)) Sleep(static_cast<DWORD>(std::min(wait_ms, 5)));
        });
}

}  // namespace plat
