// SPDX-License-Identifier: GPL-3.0-or-later
// The address of the cable's local socket, for both of its ends (the
// programs' client here, tivoxsim's listening end in device/host).
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace plat::host {

// False (errno ENAMETOOLONG) when the path is empty or does not fit.
inline bool socket_address(const std::string& path, sockaddr_un& a) {
    a = {};
    a.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof a.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// "call: reason", as the cable's failures are reported.
inline std::string call_failed(const char* call, int err) {
    return std::string(call) + ": " + std::strerror(err);
}

}  // namespace plat::host
