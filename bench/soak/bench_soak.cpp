// SPDX-License-Identifier: GPL-3.0-or-later
// The long seeded soak: sessions of tivoxcom against the virtual device with
// random keys, transfers, faults, disk failures and ESC (tests/soak/soak.h).
//
//   bench_soak [SEED [VIRTUAL_HOURS [SESSION_MINUTES]]]
//
// runs sessions from SEED on (SEED, SEED + 1, ...), each up to
// SESSION_MINUTES of virtual time (default 60), until VIRTUAL_HOURS of
// virtual time (default 2) have passed. Every session prints its seed and
// counts; a failure prints the seed, the run, what broke and the run's
// script, and the exit status is 1. `bench_soak SEED H M` with the printed
// seed replays a session exactly; with SOAK_VERBOSE=1 in the environment
// it prints every run's script, console and speech as well, and with
// SOAK_FOREIGN_BLOCKS=1 the device may send a block of another kind in place
// of a hypertext or data block (soak.h); SOAK_MODE=u (or t, w, b) runs every
// session in that transfer mode instead of the one its seed picks.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/soak/soak.h"

int main(int argc, char** argv) {
    auto number = [&](int i, double fallback) {
        if (argc <= i) return fallback;
        char* end = nullptr;
        double v = std::strtod(argv[i], &end);
        if (!end || *end || v < 0) {
            std::fprintf(stderr, "bench_soak: '%s' is not a number\n", argv[i]);
            std::exit(2);
        }
        return v;
    };
    if (argc > 4) {
        std::fprintf(stderr, "usage: bench_soak [SEED [VIRTUAL_HOURS [SESSION_MINUTES]]]\n");
        return 2;
    }
    uint64_t seed = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1;
    double hours = number(2, 2.0), minutes = number(3, 60.0);
    const uint64_t total = static_cast<uint64_t>(hours * 3.6e12);
    const uint64_t each = static_cast<uint64_t>(minutes * 6e10);

    uint64_t done = 0;
    unsigned failed = 0, sessions = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (; done < total || sessions == 0; ++seed, ++sessions) {
        soak::Config c;
        c.seed = seed;
        c.verbose = std::getenv("SOAK_VERBOSE") != nullptr;
        c.foreign_blocks = std::getenv("SOAK_FOREIGN_BLOCKS") != nullptr;
        if (const char* m = std::getenv("SOAK_MODE")) c.mode = m[0];
        c.virtual_ns = each < total - done ? each : total - done;
        if (c.virtual_ns == 0) c.virtual_ns = 1;
        soak::Report r = soak::run_session(c);
        done += r.virtual_ns;
        std::printf("%s\n", r.summary().c_str());
        for (const std::string& f : r.failures) std::printf("FAILED %s\n", f.c_str());
        if (!r.ok()) ++failed;
        std::fflush(stdout);
    }
    double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%u sessions, %.2f virtual hours in %.1f s real time (%.0fx), %u failed\n",
                sessions, done / 3.6e12, real, done / 1e9 / real, failed);
    return failed ? 1 : 0;
}
