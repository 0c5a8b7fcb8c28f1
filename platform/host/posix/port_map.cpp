// SPDX-License-Identifier: GPL-3.0-or-later
// The port map on POSIX: the port search over /dev and what sysfs tells of
// each line.
#include "platform/host/port_map.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>

#if defined(__linux__)
#include <linux/serial.h>
#endif

#include "platform/host/wire.h"
#include "platform/machine.h"

namespace plat {

namespace {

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
bool has_uart(const std::string& name, const PortRoots& roots) {
    std::ifstream type(roots.sys + "/class/tty/" + name + "/type");
    int t = 0;
    if (type >> t) return t != PORT_UNKNOWN;
    int fd = open((roots.dev + "/" + name).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    serial_struct ss{};
    bool ok = ioctl(fd, TIOCGSERIAL, &ss) == 0 && ss.type != PORT_UNKNOWN;
    close(fd);
    return ok;
}
#else
bool has_uart(const std::string&, const PortRoots&) {
    return true;
}
#endif

std::string real_path(const std::string& p) {
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

std::string base_name(const std::string& p) {
    auto slash = p.find_last_of('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The first line of a sysfs attribute, without its line end.
std::string attribute(const std::string& path) {
    std::ifstream f(path);
    std::string s;
    std::getline(f, s);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.pop_back();
    return s;
}

bool exists(const std::string& p) {
    return access(p.c_str(), F_OK) == 0;
}

}  // namespace

std::vector<std::string> scan_ports(const PortRoots& roots) {
    static const char* const groups[] = {"ttyS", "ttyUSB", "ttyACM"};
    struct Found {
        int group;
        long number;
        std::string name;
    };
    std::vector<Found> found;
    if (DIR* d = opendir(roots.dev.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            for (int g = 0; g < 3; ++g) {
                long n = port_number(name, groups[g]);
                if (n < 0) continue;
                if (g == 0 && !has_uart(name, roots)) break;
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
        paths.push_back(roots.dev + "/" + f.name);
    }
    return paths;
}

PortInfo describe_port(const std::string& path, const PortRoots& roots) {
    PortInfo info;
    info.path = path;
    std::string socket = cable_socket_path(path);
    if (!socket.empty()) {
        info.cable = socket;
        return info;
    }
    info.device = real_path(path);
    if (info.device.empty()) return info;
    // The stable name a udev rule gave it.
    std::string by_id = roots.dev + "/serial/by-id";
    if (DIR* d = opendir(by_id.c_str())) {
        std::vector<std::string> names;
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != ".." && real_path(by_id + "/" + name) == info.device)
                names.push_back(name);
        }
        closedir(d);
        std::sort(names.begin(), names.end());
        if (!names.empty()) info.by_id = by_id + "/" + names.front();
    }
    std::string tty = roots.sys + "/class/tty/" + base_name(info.device);
    std::string device = real_path(tty + "/device");
    if (device.empty()) return info;
    // Newer kernels put a port and a controller device of the serial core
    // (bus serial-base) between the line and the device the driver serves.
    for (std::string up = device; !up.empty(); up = up.substr(0, up.find_last_of('/'))) {
        std::string driver = real_path(up + "/driver");
        if (driver.empty()) break;
        if (driver.find("/bus/serial-base/") != std::string::npos) continue;
        info.driver = base_name(driver);
        break;
    }
    // A USB adapter: the first folder above the line with a vendor id.
    std::string sys = real_path(roots.sys);
    for (std::string up = device; up.size() > sys.size() && up.compare(0, sys.size(), sys) == 0;
         up = up.substr(0, up.find_last_of('/'))) {
        if (!exists(up + "/idVendor")) continue;
        info.usb_id = attribute(up + "/idVendor") + ":" + attribute(up + "/idProduct");
        info.vendor = attribute(up + "/manufacturer");
        info.product = attribute(up + "/product");
        break;
    }
    return info;
}

}  // namespace plat
