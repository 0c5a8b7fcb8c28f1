// SPDX-License-Identifier: GPL-3.0-or-later
// What tivoxsim's end of a COM port costs while the device waits for a PC
// that sends nothing: the end opened on PORT, a wait for data armed with a
// deadline far off, and stepped as tivoxsim's loop steps it, for SECONDS.
// Prints the process's CPU time as a share of one core (GetProcessTimes;
// Wine's server, which the waits call, is not counted here).
//
//   cable_end_idle_win [PORT] [SECONDS]      (default COM1, 10)
#include <windows.h>

#include <coroutine>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "device/host/cable_end.h"

namespace {

double cpu_seconds() {
    FILETIME created, ended, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user);
    auto s = [](const FILETIME& f) {
        return static_cast<double>((static_cast<unsigned long long>(f.dwHighDateTime) << 32) |
                                   f.dwLowDateTime) /
               1e7;
    };
    return s(kernel) + s(user);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string port = argc > 1 ? argv[1] : "COM1";
    const double seconds = argc > 2 ? std::strtod(argv[2], nullptr) : 10.0;
    auto end = plat::HostCableEnd::open_port(port);
    if (!end->ok()) {
        std::fprintf(stderr, "%s: %s\n", port.c_str(), end->failure().c_str());
        return 1;
    }
    for (uint8_t mask : {uint8_t{plat::WAIT_RX}, uint8_t{plat::WAIT_RX | plat::WAIT_RTS}}) {
        const uint64_t t0 = end->now_us();
        const double c0 = cpu_seconds();
        const uint64_t stop = t0 + static_cast<uint64_t>(seconds * 1e6);
        end->arm(mask, stop + 60000000, std::noop_coroutine());
        while (end->now_us() < stop) end->step(20);
        const double wall = static_cast<double>(end->now_us() - t0) / 1e6;
        std::printf("device end waiting for %s, %s modem lines: %.2f%% of a core\n",
                    mask == plat::WAIT_RX ? "data" : "data or RTS",
                    end->has_modem_lines() ? "with" : "without",
                    100.0 * (cpu_seconds() - c0) / wall);
        end->rx_flush();
    }
    return 0;
}
