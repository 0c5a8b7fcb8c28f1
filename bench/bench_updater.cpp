// Throughput of the updater's transfers in the simulated machine, against
// the pure line time of the characters on the wire, and the speed of the
// simulation itself (virtual time per real second).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "device/device.h"
#include "platform/sim_machine.h"
#include "updater/updater.h"

namespace {

struct Result {
    double virtual_s, line_s, real_s;
    uint64_t chars;
};

Result run(bool dump, bool sw) {
    plat::SimMachine m{1};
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

int main() {
    auto dir = std::filesystem::temp_directory_path() / "tivox-bench";
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    {
        std::ofstream f("area1.bin", std::ios::binary);
        uint32_t start = 0x200000, end = 0x340000;
        f.write(reinterpret_cast<const char*>(&start), 4);
        f.write(reinterpret_cast<const char*>(&end), 4);
        for (uint32_t a = start; a < end; ++a) f.put(static_cast<char>(a * 7));
    }
    std::printf("115200 Bd, simulated machine (1 us per port access)\n");
    std::printf("%-28s %10s %10s %9s %10s %10s %8s\n", "transfer", "chars", "line s", "virtual s",
                "efficiency", "real s", "speed-up");
    for (bool dump : {false, true}) {
        for (bool sw : {false, true}) {
            Result r = run(dump, sw);
            char name[64];
            std::snprintf(name, sizeof name, "%s, %s",
                          dump ? "dump area 5 (896 KiB)" : "update area 1 (1280 KiB)",
                          sw ? "software" : "hardware");
            std::printf("%-28s %10llu %10.2f %9.2f %9.1f%% %10.3f %7.0fx\n", name,
                        static_cast<unsigned long long>(r.chars), r.line_s, r.virtual_s,
                        100.0 * r.line_s / r.virtual_s, r.real_s, r.virtual_s / r.real_s);
        }
    }
    std::filesystem::current_path("/");
    std::filesystem::remove_all(dir);
}
