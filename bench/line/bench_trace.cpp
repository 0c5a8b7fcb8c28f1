// SPDX-License-Identifier: GPL-3.0-or-later
// What the line trace costs per event, on and off, beside the pty's
// per-byte round trip: a byte in the software handshake makes about four
// events (out and in at each end) per round trip. The byte events are
// written with TIVOX_TRACE_BYTES=1, which the bench sets; without it they
// cost a test of a flag.
//
//   bench_trace [--events N]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "echo_rtt.h"
#include "platform/host/trace.h"

namespace {

double ns_per_event(long n) {
    const std::string line = "/dev/pts/7";
    uint8_t b = 0x41;
    auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < n; ++i) {
        b = static_cast<uint8_t>(b + 1);
        if (plat::trace::on()) plat::trace::bytes_out(line, &b, 1);
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
           static_cast<double>(n);
}

}  // namespace

int main(int argc, char** argv) {
    long n = 2000000;
    if (argc == 3 && std::string(argv[1]) == "--events") n = std::atol(argv[2]);
    double off = ns_per_event(n);
    char path[] = "/tmp/tivox-trace-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return 1;
    close(fd);
    setenv("TIVOX_TRACE", path, 1);
    setenv("TIVOX_TRACE_BYTES", "1", 1);
    if (!plat::trace::start("bench")) return 1;
    double on = ns_per_event(n);
    unlink(path);
    double rtt = pty_echo_rtt_us(20000);
    std::printf("trace off: %.2f ns an event; on: %.0f ns an event\n", off, on);
    std::printf("pty echo round trip %.1f us: four events a byte cost %.1f%% of it\n", rtt,
                100.0 * 4 * on / (rtt * 1000.0));
    return 0;
}
