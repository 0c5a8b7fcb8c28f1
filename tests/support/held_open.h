// SPDX-License-Identifier: GPL-3.0-or-later
// Whether this process still holds a host file open: what a program run
// in-process left open after it ended (a received file a user could not
// replace or move while the program runs, on Windows).
#pragma once

#include <filesystem>
#include <system_error>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace testsupport {

// True when a handle or descriptor of this process is open on the file `p`;
// false when none is, or `p` is no file.
inline bool held_open(const std::filesystem::path& p) {
#ifdef _WIN32
    // An open that shares nothing fails while any handle is open on it.
    HANDLE h = CreateFileW(p.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return false;
    }
    return GetLastError() == ERROR_SHARING_VIOLATION;
#else
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::canonical(p, ec);
    if (ec) return false;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code lec;
        if (std::filesystem::read_symlink(fd.path(), lec) == target) return true;
    }
    return false;
#endif
}

}  // namespace testsupport
