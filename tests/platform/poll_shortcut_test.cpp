// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated machine's shortcuts change nothing the programs or the
// device can see: whole updater runs, with the poll shortcut and the cable's
// end taking the device's blocks, and with neither, put the same characters
// on the cable at the same virtual times, show the same console text and
// leave the same files and memory. Between them the runs go through every
// wait loop of the link (the set-up's waits and its port search, both
// handshakes each way, the BIOS service), so that a loop that breaks the
// rule the poll shortcut relies on (see link/link.cpp) fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "device/device.h"
#include "platform/sim/sim_machine.h"
#include "tests/support/sim_fixture.h"
#include "updater/updater.h"

using testsupport::read_file;
using testsupport::write_file;

namespace {

struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string menu;  // the dump menu's answer
    vdev::UpdaterConfig config;
    vdev::Faults faults;
    uint64_t esc_at_ns;  // 0: no key
    unsigned ports = 1;  // COM ports of the machine; the device is on the last
};

// What one run leaves behind, copied out of the machine and the device because both are gone once
// run returns.
struct Outcome {
    int exit_code;
    std::vector<plat::SimMachine::WireChar> wire;
    std::string console;
    uint64_t end_ns;
    std::vector<uint8_t> dump, memory;
    std::vector<std::pair<uint64_t, unsigned>> tones;
    uint64_t polls_skipped, misses;
};

// An image file: start and end address, low byte first, then the content. The end is exclusive:
// 0x200000 with 2560 bytes gives 0x200A00.
std::vector<uint8_t> image(uint32_t start, size_t len) {
    std::vector<uint8_t> v(8 + len);
    uint32_t end = start + static_cast<uint32_t>(len);
    for (int i = 0; i < 4; ++i) {
        v[i] = static_cast<uint8_t>(start >> (8 * i));
        v[4 + i] = static_cast<uint8_t>(end >> (8 * i));
    }
    // i * 7 alone repeats every 256 bytes; adding i >> 8 makes 64-byte blocks 0 and 4 differ, so a
    // block stored in the wrong place shows.
    for (size_t i = 0; i < len; ++i) v[8 + i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    return v;
}

Outcome run(const Case& c, bool shortcuts) {
    testsupport::TempDir dir;
    write_file("img.bin", image(0x200000, 64 * 40));
    plat::SimMachine m{c.ports};
    m.poll_shortcut = shortcuts;
    m.cable_takes_bytes = shortcuts;
    m.log_wire = true;
    plat::use_machine(&m);
    vdev::UpdaterDevice dev(m.device_end(c.ports - 1), true);
    dev.config = c.config;
    dev.link.faults = c.faults;
    std::vector<uint8_t> area(0xE0000);
    for (size_t i = 0; i < area.size(); ++i) area[i] = static_cast<uint8_t>(i * 13 + (i >> 9));
    dev.memory.fill(0x5A0000, area);
    auto task = dev.run();
    task.start();
    if (c.esc_at_ns) m.press_key(27, c.esc_at_ns);
    m.set_stdin(c.menu);
    testsupport::Args args(c.args);
    Outcome o;
    o.exit_code = tivox::updater_main(args.argc(), args.argv());
    o.wire = m.wire_log;
    o.console = m.console_cp850();
    o.end_ns = m.now_ns();
    o.dump = read_file("tivox.dmp");
    o.memory = dev.memory.bytes(0x200000, 0x200000 + 64 * 40);
    for (const auto& t : m.tones) o.tones.emplace_back(t.at_ns, t.hz);
    o.polls_skipped = m.polls_skipped;
    o.misses = m.shortcut_misses;
    plat::use_machine(nullptr);
    return o;
}

TEST(PollShortcut, UpdaterRunsAreTheSameWithAndWithoutTheShortcuts) {
    vdev::UpdaterConfig quick;
    quick.busy_answers = 0;
    quick.erase_step_ms = 0;
    vdev::UpdaterConfig slow_dev;  // busy answers while erasing, slow writes
    slow_dev.write_ms = 7;
    vdev::UpdaterConfig short_dump = quick;
    short_dump.dump_last_at = 30;
    vdev::Faults none, crc, silent, echo;
    crc.bad_crc_block = 5;
    silent.silent_after = 6;
    echo.wrong_echo_block = 4;
    const std::string up = "tivoxup2";
    const Case cases[] = {
        {"update, hardware handshake", {up, "img.bin", "-1"}, "", quick, none, 0},
        {"update, software handshake", {up, "img.bin", "-1", "-s"}, "", quick, none, 0},
        {"update, BIOS", {up, "img.bin", "-1", "-bios"}, "", quick, none, 0},
        {"slow device, hardware", {up, "img.bin", "-1"}, "", slow_dev, none, 0},
        {"slow device, software", {up, "img.bin", "-1", "-s"}, "", slow_dev, none, 0},
        {"dump, hardware handshake", {up, "x", "-Y", "-1"}, "5", short_dump, none, 0},
        {"dump, software handshake", {up, "x", "-Y", "-1", "-s"}, "5", short_dump, none, 0},
        {"dump with a damaged block", {up, "x", "-Y", "-1"}, "5", short_dump, crc, 0},
        {"device falls silent", {up, "img.bin", "-1", "-s"}, "", quick, silent, 0},
        {"wrong acknowledgement", {up, "img.bin", "-1"}, "", quick, echo, 0},
        {"ESC during erasing", {up, "img.bin", "-1"}, "", slow_dev, none, 150'000'000ull},
        {"ESC during a dump", {up, "x", "-Y", "-1", "-s"}, "5", short_dump, none, 200'000'000ull},
        // The port search counts the CTS changes on each port while it
        // reads them all in turn with the clock; -debugsci shows the counts.
        {"port search over two ports", {up, "img.bin", "-debugsci"}, "", quick, none, 0, 2},
        {"port search over three ports", {up, "img.bin", "-s", "-debugsci"}, "", quick, none, 0, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome fast = run(c, true), slow = run(c, false);
        EXPECT_EQ(fast.exit_code, slow.exit_code);
        ASSERT_EQ(fast.wire.size(), slow.wire.size());
        for (size_t i = 0; i < fast.wire.size(); ++i)
            ASSERT_EQ(fast.wire[i], slow.wire[i]) << "character " << i;
        EXPECT_EQ(fast.console, slow.console);
        EXPECT_EQ(fast.end_ns, slow.end_ns);
        EXPECT_EQ(fast.dump, slow.dump);
        EXPECT_EQ(fast.memory, slow.memory);
        EXPECT_EQ(fast.tones, slow.tones);
        EXPECT_EQ(fast.misses, 0u);
        EXPECT_EQ(slow.polls_skipped, 0u);
        EXPECT_GT(fast.wire.size(), 10u);  // the run got past the set-up
        // The BIOS service looks at the clock every 64 reads: never shortened.
        if (std::find(c.args.begin(), c.args.end(), "-bios") == c.args.end()) {
            EXPECT_GT(fast.polls_skipped, 0u);
        }
    }
}

}  // namespace
