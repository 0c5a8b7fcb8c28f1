// Throughput of copying a 1 MiB PC file into the device with tivoxcom (the
// copy chord, yes, one file) in the simulated machine at 115200 Bd, against
// the pure line time of the characters on the wire from the yes chord to the
// device's last answer, and the speed of the simulation itself (virtual time
// per real second).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "comm/remote/remote.h"
#include "device/comm_device.h"
#include "platform/dos/dos.h"
#include "platform/sim_machine.h"

namespace {

constexpr uint32_t SIZE = 1u << 20;

struct Result {
    double virtual_s, line_s, real_s;
    uint64_t chars, bytes;
};

Result run(const std::filesystem::path& dir, const char* file, bool sw, bool text) {
    std::filesystem::current_path(dir / file);
    dos_reset();
    plat::SimMachine m{1};
    plat::use_machine(&m);
    vdev::CommScript script;
    std::string error;
    // Past "..", the file; copy; yes.
    if (!vdev::parse_comm_script("6\n6\ncmd+13\ncmd+245\n", script, error)) std::exit(1);
    vdev::CommDevice dev(m.device_end(0), std::move(script));
    dev.store.memory.ram = 4u << 20;

    // From the question (the yes chord follows) to the device's last answer.
    uint64_t c0 = 0, v0 = 0, c1 = 0, v1 = 0;
    std::chrono::steady_clock::time_point t0, t1;
    auto chars = [&m] { return m.port(0).pc_chars + m.port(0).device_chars; };
    dev.on_heard = [&](const vdev::Heard& h) {
        if (h.text == "ja, nein, Abbruch?") {
            c0 = chars();
            v0 = m.now_ns();
            t0 = std::chrono::steady_clock::now();
        }
    };
    dev.on_transfer = [&](const vdev::Transfer&, const vdev::DeviceFile*) {
        c1 = chars();
        v1 = m.now_ns();
        t1 = std::chrono::steady_clock::now();
    };
    dev.on_script_done = [&m] { m.press_key(27); };
    auto task = dev.run();
    task.start();

    std::vector<std::string> args = {"tivoxcom", "-1"};
    if (sw) args.push_back("-s");
    if (!text) args.push_back("-b");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    tivox::tivoxcom_main(static_cast<int>(args.size()), argv.data());
    plat::use_machine(nullptr);
    if (dev.store.files.size() != 1 || dev.transfers.size() != 1 ||
        dev.transfers[0].result != vdev::Transfer::Result::done) {
        std::fprintf(stderr, "the copy failed\n");
        for (const auto& t : dev.transfers) std::fprintf(stderr, "%s\n", t.str().c_str());
        std::exit(1);
    }
    return {static_cast<double>(v1 - v0) / 1e9, static_cast<double>(c1 - c0) * 10 / 115200,
            std::chrono::duration<double>(t1 - t0).count(), c1 - c0,
            dev.store.files[0].data.size()};
}

}  // namespace

int main() {
    auto dir = std::filesystem::temp_directory_path() / "tivox-bench-send";
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::create_directories(dir / "text");
    {
        std::ofstream f(dir / "bin" / "DATA.BIN", std::ios::binary);
        for (uint32_t i = 0; i < SIZE; ++i) f.put(static_cast<char>(i * 7 + 1));
        // German text: lines of 60 characters and CR LF.
        std::ofstream t(dir / "text" / "LETTER.TXT", std::ios::binary);
        for (uint32_t i = 0; i < SIZE / 62; ++i)
            t << "Sehr geehrte Damen und Herren, gr\x81\xE1"
                 "e aus dem B\x81ro am Fluss.\r\n";
    }
    setenv("TIVOX_DRIVES", ("C:" + dir.string()).c_str(), 1);
    dos_reset();
    std::printf("115200 Bd, simulated machine (1 us per port access), 1 MiB to the device\n");
    std::printf("%-28s %10s %10s %10s %9s %10s %10s %8s\n", "transfer", "device B", "chars",
                "line s", "virtual s", "efficiency", "real s", "speed-up");
    for (bool text : {false, true}) {
        for (bool sw : {false, true}) {
            Result r = run(dir, text ? "text" : "bin", sw, text);
            char name[64];
            std::snprintf(name, sizeof name, "%s, %s", text ? "text file" : "binary file",
                          sw ? "software" : "hardware");
            std::printf("%-28s %10llu %10llu %10.2f %9.2f %9.1f%% %10.3f %7.0fx\n", name,
                        static_cast<unsigned long long>(r.bytes),
                        static_cast<unsigned long long>(r.chars), r.line_s, r.virtual_s,
                        100.0 * r.line_s / r.virtual_s, r.real_s, r.virtual_s / r.real_s);
        }
    }
    std::filesystem::current_path("/");
    std::filesystem::remove_all(dir);
}
