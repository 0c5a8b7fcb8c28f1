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

// "ttyUSB12" with prefix "ttyUSB" gives 12; -1 when the rest is not a number.
long port_number(const std::string& name, const std::string& prefix) {
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return -1;
    long n = 0;
    for (std::size_t i = prefix.size(); i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9' || n > 100000) return -1;
        n = n * 10 + (name[i] - '0');
    }
    return n;
}

#if defined(__linux__)
// A native port counts only with a UART behind it: the kernel creates ttyS
// nodes for absent ones too, with the type PORT_UNKNOWN.
bool has_uart(const std::string& name) {
    std::ifstream type("/sys/class/tty/" + name + "/type");
    int t = 0;
    if (type >> t) return t != PORT_UNKNOWN;
    int fd = open(("/dev/" + name).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    serial_struct ss{};
    bool ok = ioctl(fd, TIOCGSERIAL, &ss) == 0 && ss.type != PORT_UNKNOWN;
    close(fd);
    return ok;
}
#else
bool has_uart(const std::string&) {
    return true;
}
#endif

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
    static const char* const groups[] = {"ttyS", "ttyUSB", "ttyACM"};
    struct Found {
        int group;
        long number;
        std::string name;
    };
    std::vector<Found> found;
    if (DIR* d = opendir("/dev")) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            for (int g = 0; g < 3; ++g) {
                long n = port_number(name, groups[g]);
                if (n < 0) continue;
                if (g == 0 && !has_uart(name)) break;
                found.push_back({g, n, name});
                break;
            }
        }
        closedir(d);
    }
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        return a.group != b.group ? a.group < b.group : a.number < b.number;
    });
    std::vector<std::string> paths;
    for (const Found& f : found) {
        if (paths.size() == com_bases.size()) break;
        paths.push_back("/dev/" + f.name);
    }
    return paths;
}

const char* program_name() {
#if defined(__GLIBC__)
    return program_invocation_short_name;
#else
    return getprogname();
#endif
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
