// SPDX-License-Identifier: GPL-3.0-or-later
// The Windows host's end of the virtual cable: an AF_UNIX stream socket
// (Windows 10 1803 and later), as on the other hosts, so that "unix:PATH"
// means the same everywhere. A socket file carries its folder's access
// list: tivoxsim lays it in a folder of the user's own (the user's TEMP
// folder, which only the user, the system and administrators may enter), so
// only the same user reaches it. A named pipe would not do that by itself:
// its default security descriptor lets everyone read it.
// winsock2.h before the rest of Windows' headers.
// clang-format off
#include <winsock2.h>
#include <afunix.h>
#include <windows.h>
// clang-format on

#include <cstring>
#include <string>

#include "platform/host/backend.h"
#include "platform/host/win/line.h"
#include "platform/win_text.h"

namespace plat::host {

namespace {

bool winsock_ready() {
    static const bool ok = [] {
        WSADATA d;
        return WSAStartup(MAKEWORD(2, 2), &d) == 0;
    }();
    return ok;
}

bool socket_address(const std::string& path, sockaddr_un& a) {
    a = {};
    a.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof a.sun_path) return false;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return true;
}

std::string failed(const char* call, int err) {
    return std::string(call) + ": " + win_error_text(static_cast<unsigned long>(err));
}

}  // namespace

std::string cable_foreseen_failure(const std::string& path) {
    sockaddr_un a{};
    if (!socket_address(path, a)) return failed("socket", ERROR_FILENAME_EXCED_RANGE);
    if (GetFileAttributesW(plat::win::wide(path).c_str()) == INVALID_FILE_ATTRIBUTES)
        return failed("connect", static_cast<int>(GetLastError()));
    return {};
}

Handle cable_connect(const std::string& path, std::string& failure) {
    sockaddr_un a{};
    if (!winsock_ready()) {
        failure = failed("WSAStartup", WSAGetLastError());
        return no_handle;
    }
    if (!socket_address(path, a)) {
        failure = failed("socket", ERROR_FILENAME_EXCED_RANGE);
        return no_handle;
    }
    SOCKET s = socket(AF_UNIX, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) {
        failure = failed("socket", WSAGetLastError());
        return no_handle;
    }
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        failure = failed("connect", WSAGetLastError());
        closesocket(s);
        return no_handle;
    }
    u_long on = 1;
    if (ioctlsocket(s, FIONBIO, &on) != 0) {
        failure = failed("ioctlsocket", WSAGetLastError());
        closesocket(s);
        return no_handle;
    }
    return static_cast<Handle>(s);
}

long stream_read(Handle h, uint8_t* p, std::size_t n) {
    int r = recv(static_cast<SOCKET>(h), reinterpret_cast<char*>(p), static_cast<int>(n), 0);
    if (r > 0) return r;
    if (r < 0 && WSAGetLastError() == WSAEWOULDBLOCK) return 0;
    return -1;  // 0: the far end closed; anything else: it is gone
}

long stream_write(Handle h, const uint8_t* p, std::size_t n) {
    int r = send(static_cast<SOCKET>(h), reinterpret_cast<const char*>(p), static_cast<int>(n), 0);
    if (r > 0) return r;
    if (r < 0 && WSAGetLastError() == WSAEWOULDBLOCK) return 0;
    return -1;
}

void stream_close(Handle h) {
    closesocket(static_cast<SOCKET>(h));
}

}  // namespace plat::host
