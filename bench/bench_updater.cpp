// SPDX-License-Identifier: GPL-3.0-or-later
// Throughput of the updater's transfers in the simulated machine, against
// the pure line time of the characters on the wire, and the speed of the
// simulation itself (virtual time per real second), with the machine's poll
// shortcuts and, for comparison, without them (every read taken one by one,
// every byte taken by the device itself).
// Both runs of a transfer must agree on its characters and virtual time.
// `bench_updater --shortcut-only` leaves out the slow runs; a further
// argument `hw` or `sw` keeps only the transfers in that handshake (for a
// profile of one of them).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "device/device.h"
#include "platform/sim/sim_machine.h"
#include "updater/updater.h"

namespace {

struct Result {
    double virtual_s, line_s, real_s;
    uint64_t chars;
};

Result run(bool dump, bool sw, bool shortcut) {
    plat::SimMachine m{1};
    m.poll_shortcut = shortcut;
    m.cable_takes_bytes = shortcut;
    plat::use_machine(&m);
    vdev::UpdaterDevice dev(m.device_end(0), true);
    dev.config.busy_answers = 0;
    dev.config.erase_step_ms = 0;
    auto task = dev.run();
    task.start();
    std::vector<std::string> args = {"tivoxup2", dump ? "x" : "area1.bin", "-1"};
    if (sw) args.push_back("-s");
    if (dump) {
        args.push_back("-Y");
        m.set_stdin("5");
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto t0 = std::chrono::steady_clock::now();
    uint64_t v0 = m.now_ns();
    int rc = tivox::updater_main(static_cast<int>(args.size()), argv.data());
    auto t1 = std::chrono::steady_clock::now();
    if (rc != 0 || (dump ? dev.dumps_done : dev.updates_done) != 1) {
        std::fprintf(stderr, "transfer failed (exit %d)\n%s\n", rc, m.console_utf8().c_str());
        std::exit(1);
    }
    uint64_t chars = m.port(0).pc_chars + m.port(0).device_chars;
    return {static_cast<double>(m.now_ns() - v0) / 1e9, static_cast<double>(chars) * 10 / 115200,
            std::chrono::duration<double>(t1 - t0).count(), chars};
}

}  // namespace

int main(int argc, char** argv) {
    bool compare = !(argc > 1 && std::strcmp(argv[1], "--shortcut-only") == 0);
    const char* only = argc > 2 ? argv[2] : "";
    if (*only && std::strcmp(only, "hw") != 0 && std::strcmp(only, "sw") != 0) {
        std::fprintf(stderr, "usage: bench_updater [--shortcut-only [hw|sw]]\n");
        return 2;
    }
    // A folder of its own, so that runs at the same time do not share (and
    // remove) each other's image file.
    auto dir = std::filesystem::temp_directory_path() /
               ("tivox-bench-" + std::to_string(static_cast<long>(getpid())));
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    {
        std::ofstream f("area1.bin", std::ios::binary);
        uint32_t start = 0x200000, end = 0x340000;
        f.write(reinterpret_cast<const char*>(&start), 4);
        f.write(reinterpret_cast<const char*>(&end), 4);
        for (uint32_t a = start; a < end; ++a) f.put(static_cast<char>(a * 7));
    }
    // One transfer first that is not counted: the first figure should be the
    // simulation's, not the process's start (caches, the processor's clock).
    run(false, *only && std::strcmp(only, "sw") == 0, true);
    std::printf("115200 Bd, simulated machine (1 us per port access)\n");
    std::printf("%-36s %8s %7s %9s %6s %8s %8s %9s %9s\n", "transfer", "chars", "line s",
                "virtual s", "effic.", "real s", "(off)", "speed-up", "(off)");
    int status = 0;
    for (bool dump : {false, true}) {
        for (bool sw : {false, true}) {
            if (*only && sw != (std::strcmp(only, "sw") == 0)) continue;
            Result r = run(dump, sw, true);
            Result off{};
            if (compare) {
                off = run(dump, sw, false);
                if (off.virtual_s != r.virtual_s || off.chars != r.chars) {
                    std::fprintf(stderr, "the runs with and without the shortcut differ\n");
                    status = 1;
                }
            }
            char name[64];
            std::snprintf(name, sizeof name, "%s, %s",
                          dump ? "dump area 5 (896 KiB)" : "update area 1 (1280 KiB)",
                          sw ? "software" : "hardware");
            std::printf("%-36s %8llu %7.2f %9.2f %5.1f%% %8.3f", name,
                        static_cast<unsigned long long>(r.chars), r.line_s, r.virtual_s,
                        100.0 * r.line_s / r.virtual_s, r.real_s);
            if (compare)
                std::printf(" %8.3f %8.0fx %8.0fx\n", off.real_s, r.virtual_s / r.real_s,
                            off.virtual_s / off.real_s);
            else
                std::printf(" %8s %8.0fx %9s\n", "-", r.virtual_s / r.real_s, "-");
        }
    }
    std::filesystem::current_path("/");
    std::filesystem::remove_all(dir);
    return status;
}
