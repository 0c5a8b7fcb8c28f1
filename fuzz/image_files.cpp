// SPDX-License-Identifier: GPL-3.0-or-later
// Firmware image files: the input is written as the image, and the updater
// runs on it against the virtual device on the simulated machine, with
// options and device behaviour taken from the input's first byte.
//
// Input: option byte (bit 0 software handshake, bit 1 9600 Bd, bit 2 BIOS
// mode, bit 3 the device refuses, bits 4-5 busy answers), then the image
// (an 8-byte header naming the range start and end, then the data).
// Invariants: the exit code is 0, 1 or 2; an image shorter than its header,
// or one whose range is reversed or longer than its data, is refused before
// any connection; "Update ist fertig!" only when the image held the whole
// range and the device memory then holds exactly its data;
// no device memory outside the range changes; the folder and its
// surroundings stay as they were (no dump file, nothing written).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "device/device.h"
#include "fuzz/fuzz.h"
#include "link/link.h"
#include "platform/machine.h"
#include "platform/sim/sim_machine.h"
#include "updater/updater.h"

namespace {

namespace fs = std::filesystem;
using fuzz::check;

uint32_t le32(const std::string& s, std::size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<uint8_t>(s[at + static_cast<std::size_t>(i)]);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static fuzz::Sandbox box;
    box.clear_root();
    fs::current_path(box.root());

    fuzz::Input in(data, size);
    const uint8_t opts = in.byte();
    const std::string image = in.bytes(2048);  // a few dozen blocks at most
    std::ofstream(box.root() / "img.bin", std::ios::binary) << image;
    const fuzz::TreeState before = fuzz::snapshot(box.root());

    constexpr bool v1 = tivox::variant == tivox::Variant::up1;
    plat::SimMachine m{1};
    plat::use_machine(&m);
    // A run that cannot connect would try again for ever: ESC ends it.
    m.press_key(27, 600ull * 1000000000ull);
    int code;
    unsigned connections, updates;
    std::string console;
    uint32_t start = 0, end = 0;
    bool whole = false;
    std::vector<std::string> where_changed;
    {
        vdev::UpdaterDevice dev(m.device_end(0), !v1);
        dev.config.refuse = opts & 8;
        dev.config.busy_answers = (opts >> 4) & 3;
        dev.config.erase_step_ms = 5;
        vdev::Task<void> task = dev.run();
        task.start();

        std::vector<std::string> args = {v1 ? "tivoxup1" : "tivoxup2", "img.bin", "-1"};
        if (opts & 1) args.push_back("-s");
        if (opts & 2) args.push_back("-96");
        if (opts & 4) args.push_back("-bios");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        code = tivox::updater_main(static_cast<int>(args.size()), argv.data());
        m.run_for_ms(50);
        console = m.console_utf8();
        if (std::getenv("TIVOX_FUZZ_TRACE")) std::fprintf(stderr, "%s\n", console.c_str());
        connections = dev.connections;
        updates = dev.updates_done;

        if (image.size() >= 8) {
            start = le32(image, 0);
            end = le32(image, 4);
            const uint64_t len = static_cast<uint32_t>(end - start);
            whole = start <= end && image.size() - 8 >= len;
            if (console.find("Update ist fertig!") != std::string::npos) {
                check(whole, "a finished update had the whole range in its image", console);
                check(updates == 1, "the device took the update");
                check(dev.memory.bytes(start, end) ==
                          std::vector<uint8_t>(image.begin() + 8,
                                               image.begin() + 8 + static_cast<long>(len)),
                      "the device holds exactly the image's data");
            }
        }
        // Memory outside the range: as it started (0xFF). Looked at where an
        // overrun would show: beside the range (a block's width and more) and
        // at the edges of every memory area.
        for (const auto& r : vdev::Memory::ranges) {
            std::vector<std::pair<uint32_t, uint32_t>> spans = {{r.start, r.start + 256},
                                                                {r.end - 256, r.end}};
            if (start >= r.start && start < r.end) {
                spans.push_back({std::max(r.start, start - std::min(start, 256u)), start});
                if (end >= start && end < r.end) spans.push_back({end, std::min(r.end, end + 256)});
            }
            for (auto [a, b] : spans) {
                std::vector<uint8_t> got = dev.memory.bytes(a, b);
                for (uint32_t k = 0; k < got.size(); ++k) {
                    uint32_t addr = a + k;
                    if (addr >= start && addr < end) continue;
                    if (got[k] != 0xFF) where_changed.push_back(std::to_string(addr));
                }
            }
        }
        m.port(0).arm(0, UINT64_MAX, {});
    }
    plat::use_machine(nullptr);

    check(code == 0 || code == 1 || code == 2, "exit code", std::to_string(code));
    check(where_changed.empty(), "no device memory outside the range changes",
          where_changed.empty() ? "" : where_changed.front());
    if (image.size() < 8) {
        check(code == 1, "an image shorter than its header is refused", console);
        check(connections == 0, "nothing goes out for an image without a header");
    }
    if (!whole) {
        check(console.find("Update ist fertig!") == std::string::npos,
              "a short image never finishes an update");
        check(code == 1, "an image that cannot fill its range is refused", console);
        check(connections == 0, "nothing goes out for an image that cannot fill its range");
    }
    check(updates == 0 || console.find("Update ist fertig!") != std::string::npos ||
              console.find("Fehler") != std::string::npos,
          "an update the device took is reported");
    check(fuzz::diff(before, fuzz::snapshot(box.root())).empty(),
          "an update writes nothing on the PC", fuzz::diff(before, fuzz::snapshot(box.root())));
    box.check_outside("image files");
    return 0;
}
