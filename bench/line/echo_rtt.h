// SPDX-License-Identifier: GPL-3.0-or-later
// The per-byte round trip of a pseudo-terminal pair: one byte written on the
// slave, echoed by a thread on the master, read back. The echo waits in
// poll, as tivoxsim does; the writer waits in poll too, or (`spin`) reads
// again and again as the programs do while they wait for an answer, which
// spares it a wake-up. Its mean, in microseconds.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

inline double pty_echo_rtt_us(int rounds, bool spin = false) {
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) return -1;
    int s = open(ptsname(m), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s < 0) return -1;
    termios t{};
    tcgetattr(s, &t);
    cfmakeraw(&t);
    t.c_cc[VMIN] = spin ? 0 : 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(s, TCSANOW, &t);
    std::thread echo([&] {
        unsigned char b;
        for (int i = 0; i < rounds; ++i) {
            pollfd pf{m, POLLIN, 0};
            poll(&pf, 1, 1000);
            if (read(m, &b, 1) != 1 || write(m, &b, 1) != 1) break;
        }
    });
    auto t0 = std::chrono::steady_clock::now();
    unsigned char b = 0x55;
    for (int i = 0; i < rounds; ++i) {
        if (write(s, &b, 1) != 1) break;
        if (spin) {
            while (read(s, &b, 1) != 1) {
            }
            continue;
        }
        pollfd pf{s, POLLIN, 0};
        poll(&pf, 1, 1000);
        if (read(s, &b, 1) != 1) break;
    }
    double us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() /
        rounds;
    echo.join();
    close(s);
    close(m);
    return us;
}
