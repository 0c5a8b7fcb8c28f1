// SPDX-License-Identifier: GPL-3.0-or-later
// Throughput of tivoxcom's file transfers in the simulated machine at
// 115200 Bd: a 1 MiB file received from the device (the device sends it,
// tivoxcom stores it) and a 1 MiB PC file copied into the device (the copy
// chord, yes, one file), in both handshakes, in binary and in text mode.
// Each is set against the pure line time of the characters on the wire in
// its window (efficiency), and the simulation against real time (speed-up).
//
// The windows: a reception runs from the connection set-up (the script's
// first step is the send) to the device's last answer; a copy from the
// question (the yes chord follows) to the device's last answer.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "comm/remote/remote.h"
#include "device/comm_device.h"
#include "device/file_store.h"
#include "platform/dos/dos.h"
#include "platform/sim/sim_machine.h"
#include "tests/support/com_run.h"

namespace {

constexpr uint32_t SIZE = 1u << 20;
constexpr double BAUD = 115200;

struct Result {
    double virtual_s, line_s, real_s;
    uint64_t chars, bytes;
};

// One 1 MiB content each way and mode. Binary: every byte value, zeros
// included (they travel escaped); text: German lines of 60 characters in
// code page 850, ending CR LF on the PC and 0x0D on the device (the same
// lines both ways, so the PC form is just under 1 MiB).
std::string content(bool text, bool device_form) {
    std::string s;
    s.reserve(SIZE);
    if (!text) {
        for (uint32_t i = 0; i < SIZE; ++i) s.push_back(static_cast<char>(i * 7 + 1));
        return s;
    }
    for (uint32_t i = 0; i < SIZE / 62; ++i) {
        s += "Sehr geehrte Damen und Herren, gr\x81\xE1"
             "e aus dem B\x81ro am Fluss.";
        s += device_form ? "\r" : "\r\n";
    }
    return s;
}

// Runs tivoxcom against the device until the script is played, the device's
// last transfer is in and ESC is typed; returns the window's figures.
Result run(const std::filesystem::path& drive, const std::filesystem::path& where, bool receive,
           bool sw, bool text, const std::string& pc_text) {
    plat::SimMachine m{1};
    vdev::CommScript script;
    if (receive) {
        vdev::DeviceFile f;
        f.name = text ? "LETTER.TXT" : "DATA.BIN";
        f.data = vdev::make_stream(pc_text);
        script.steps.push_back(vdev::make_send_step(std::move(f)));
    } else {
        std::string error;
        // Past "..", the file; copy; yes.
        if (!vdev::parse_comm_script("6\n6\ncmd+13\ncmd+245\n", script, error)) std::exit(1);
    }
    vdev::CommDevice dev(m.device_end(0), std::move(script));
    dev.store.memory.ram = 4u << 20;

    uint64_t c0 = 0, v0 = 0, c1 = 0, v1 = 0;
    std::chrono::steady_clock::time_point t0, t1;
    auto chars = [&m] { return m.port(0).pc_chars + m.port(0).device_chars; };
    auto mark = [&] {
        c0 = chars();
        v0 = m.now_ns();
        t0 = std::chrono::steady_clock::now();
    };
    if (receive) {
        dev.link.on_log = [&](const std::string& s) {
            if (s.rfind("connected", 0) == 0 && c0 == 0) mark();
        };
    } else {
        dev.on_heard = [&](const vdev::Heard& h) {
            if (h.text == "ja, nein, Abbruch?") mark();
        };
    }
    dev.on_transfer = [&](const vdev::Transfer&, const vdev::DeviceFile*) {
        c1 = chars();
        v1 = m.now_ns();
        t1 = std::chrono::steady_clock::now();
    };
    dev.on_script_done = [&m] { m.press_key(27); };
    testsupport::ComRun com(m, drive, where);
    com.start(dev.run());

    std::vector<std::string> args = {"-1"};
    if (sw) args.push_back("-s");
    if (!text) args.push_back("-b");
    com.tivoxcom(std::move(args));
    bool ok = dev.transfers.size() == 1 && dev.transfers[0].result == vdev::Transfer::Result::done;
    uint64_t bytes = 0;
    if (ok && receive) {
        // What tivoxcom stored must be the PC form of what the device sent.
        std::ifstream in(text ? "LETTER.TXT" : "DATA.BIN", std::ios::binary);
        std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ok = got == content(text, false);
        bytes = dev.transfers[0].bytes;
    } else if (ok) {
        ok = dev.store.files.size() == 1;
        if (ok) bytes = dev.store.files[0].data.size();
    }
    if (!ok || c0 == 0 || c1 <= c0) {
        std::fprintf(stderr, "the %s failed\n", receive ? "reception" : "copy");
        for (const auto& t : dev.transfers) std::fprintf(stderr, "%s\n", t.str().c_str());
        std::exit(1);
    }
    return {static_cast<double>(v1 - v0) / 1e9, static_cast<double>(c1 - c0) * 10 / BAUD,
            std::chrono::duration<double>(t1 - t0).count(), c1 - c0, bytes};
}

}  // namespace

int main() {
    auto dir = std::filesystem::temp_directory_path() / "tivox-bench-transfer";
    std::filesystem::remove_all(dir);
    for (const char* sub : {"bin", "text", "in"}) std::filesystem::create_directories(dir / sub);
    {
        std::ofstream f(dir / "bin" / "DATA.BIN", std::ios::binary);
        f << content(false, false);
        std::ofstream t(dir / "text" / "LETTER.TXT", std::ios::binary);
        t << content(true, false);
    }
    unsigned runs = 0, efficient = 0, fast = 0;
    std::printf("115200 Bd, simulated machine (1 us per port access), 1 MiB each way\n");
    std::printf("%-34s %10s %10s %10s %9s %10s %10s %8s\n", "transfer", "device B", "chars",
                "line s", "virtual s", "efficiency", "real s", "speed-up");
    for (bool receive : {true, false}) {
        for (bool text : {false, true}) {
            for (bool sw : {false, true}) {
                // A reception lands in an empty folder, so the name is free.
                auto where = dir / (receive ? "in" : text ? "text" : "bin");
                if (receive) {
                    std::filesystem::remove_all(where);
                    std::filesystem::create_directories(where);
                }
                Result r = run(dir, where, receive, sw, text, content(text, true));
                char name[64];
                std::snprintf(name, sizeof name, "%s %s, %s", receive ? "receive" : "copy",
                              text ? "text -t" : "binary -b", sw ? "software" : "hardware");
                std::printf("%-34s %10llu %10llu %10.2f %9.2f %9.1f%% %10.3f %7.0fx\n", name,
                            static_cast<unsigned long long>(r.bytes),
                            static_cast<unsigned long long>(r.chars), r.line_s, r.virtual_s,
                            100.0 * r.line_s / r.virtual_s, r.real_s, r.virtual_s / r.real_s);
                std::fflush(stdout);
                ++runs;
                efficient += r.line_s >= 0.95 * r.virtual_s;
                fast += r.virtual_s >= 100 * r.real_s;
            }
        }
    }
    std::printf("goals: efficiency at least 95%% in %u of %u, speed-up at least 100x in %u of %u\n",
                efficient, runs, fast, runs);
    std::filesystem::current_path("/");
    std::filesystem::remove_all(dir);
}
