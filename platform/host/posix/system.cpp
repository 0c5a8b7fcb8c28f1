// SPDX-License-Identifier: GPL-3.0-or-later
// The POSIX host's clock, waiting, port search and process name.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "platform/host/backend.h"
#include "platform/host/port_map.h"
#include "platform/host/posix/line.h"
#include "platform/machine.h"

#if defined(__linux__)
#include <linux/serial.h>
#endif

namespace plat::host {

namespace {

timespec as_timespec(uint64_t ns) {
    return timespec{static_cast<time_t>(ns / 1000000000u), static_cast<long>(ns % 1000000000u)};
}

}  // namespace

uint64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void sleep_ns(uint64_t ns) {
    timespec left = as_timespec(ns);
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

Waited wait_input(Handle h, uint64_t ns) {
    timespec slice = as_timespec(ns);
    pollfd pf{h, POLLIN, 0};
#if defined(__linux__) || defined(__FreeBSD__)
    int r = ppoll(&pf, 1, &slice, nullptr);
#else
    // Without ppoll: a wait below a millisecond is a look and a pause.
    int r = poll(&pf, 1, static_cast<int>(ns / 1000000u));
    if (r == 0 && ns < 1000000u) nanosleep(&slice, nullptr);
#endif
    // A hung-up far end reports at once and for ever: sleep instead.
    if (r > 0 && (pf.revents & (POLLHUP | POLLERR | POLLNVAL))) {
        nanosleep(&slice, nullptr);
        return Waited::hung_up;
    }
    return r > 0 ? Waited::input : Waited::timeout;
}

std::vector<std::string> found_ports() {
    return scan_ports();  // port_map.cpp
}

const char* program_name() {
#if defined(__GLIBC__)
    return program_invocation_short_name;
#else
    return getprogname();
#endif
}

std::vector<std::string> command_arguments() {
    std::vector<std::string> args;
    int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return args;
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0 && all.size() < 65536;)
        all.append(buf, static_cast<std::size_t>(n));
    close(fd);
    for (std::size_t at = 0; at < all.size();) {
        std::size_t end = all.find('\0', at);
        if (end == std::string::npos) end = all.size();
        args.push_back(all.substr(at, end - at));
        at = end + 1;
    }
    return args;
}

void set_environment(const char* name, const char* value) {
    setenv(name, value, 1);
}

Handle open_append(const char* path) {
    return open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0600);
}

bool write_all(Handle h, const uint8_t* p, std::size_t n) {
    return write_fully(h, p, n);
}

void write_now(Handle h, const uint8_t* p, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        ssize_t r = write(h, p + done, n - done);
        if (r <= 0) break;
        done += static_cast<std::size_t>(r);
    }
}

}  // namespace plat::host
