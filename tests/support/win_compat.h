// SPDX-License-Identifier: GPL-3.0-or-later
// The few POSIX calls the tests make, for the Windows build of the tests
// (force-included there by tests/CMakeLists.txt, never by a source).
#pragma once
#ifdef _WIN32
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <cerrno>

// A new folder of a name made from the template's trailing XXXXXX.
inline char* mkdtemp(char* tmpl) {
    const std::size_t n = strlen(tmpl);
    if (n < 6) {
        errno = EINVAL;
        return nullptr;
    }
    static unsigned long long seed = static_cast<unsigned long long>(time(nullptr)) ^
                                     (static_cast<unsigned long long>(_getpid()) << 20);
    static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        for (std::size_t i = n - 6; i < n; ++i) {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            tmpl[i] = digits[(seed >> 33) % 36];
        }
        if (_mkdir(tmpl) == 0) return tmpl;
        if (errno != EEXIST) return nullptr;
    }
    return nullptr;
}

inline int setenv(const char* name, const char* value, int overwrite) {
    if (!overwrite && getenv(name)) return 0;
    return _putenv_s(name, value) == 0 ? 0 : -1;
}

inline int unsetenv(const char* name) {
    return _putenv_s(name, "") == 0 ? 0 : -1;
}

// No FIFOs on Windows: the tests that make one find that they cannot.
#ifndef O_NONBLOCK
#define O_NONBLOCK 0
#endif
inline int mkfifo(const char*, int) {
    errno = ENOSYS;
    return -1;
}

inline int pipe(int fds[2]) {
    return _pipe(fds, 65536, _O_BINARY);
}
#endif
