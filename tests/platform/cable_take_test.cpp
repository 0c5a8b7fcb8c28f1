// SPDX-License-Identifier: GPL-3.0-or-later
// The cable's end taking a hardware-handshake block over from the device
// (CableEnd::take_bytes, give_bytes) shows the PC the same as the device
// doing it byte by byte: the same CTS turns or bytes at the same virtual
// times, the same block, and the same result at the same time, also when a
// pause of the PC's runs into the device's one-second limit between bytes
// (ending on it, just before it or just after it) and when bytes were
// already waiting.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "device/block_codes.h"
#include "device/device_link.h"
#include "device/task.h"
#include "platform/sim/sim_machine.h"

namespace {

// A character written now arrives this long after the write's own access
// (the UART's settings at reset: 9600 Bd, 8N1).
constexpr uint64_t FRAME_NS = 10 * 1000000000ull / 9600;
constexpr uint64_t GAP_NS = 1000000000ull;  // the device's limit between bytes

struct Result {
    int code = -1;
    uint64_t done_ns = 0;
    vdev::Block block{};
    std::vector<std::pair<uint64_t, bool>> cts;  // each turn the PC could see, and when
    bool operator==(const Result&) const = default;
};

vdev::Task<void> receive(vdev::DeviceLink& link, Result& r, const plat::SimMachine& m) {
    r.code = co_await link.recv_block(r.block, 5000);
    r.done_ns = m.now_ns();
}

struct Case {
    const char* what;
    std::vector<uint64_t> pause_ns;  // before byte k, past the arrival of byte k - 1
    unsigned early;                  // bytes written before the device listens
    unsigned late = 0;               // this byte arrives off_ns from the device's limit
    int64_t off_ns = 0;
    int want = vdev::DEV_CRC;  // the bytes make no valid checksum
};

// The PC writes the 68 bytes of a block, as the case says.
Result run(bool take, const Case& c) {
    const std::vector<uint64_t>& pause_ns = c.pause_ns;
    const unsigned early = c.early;
    plat::SimMachine m{1};
    m.cable_takes_bytes = take;
    vdev::DeviceLink link(m.device_end(0), false);
    Result r;
    const uint16_t base = plat::com_bases[0];
    auto byte = [](unsigned k) {
        return static_cast<uint8_t>(k == 0 ? vdev::LB_UPD_DATA : k * 37);
    };
    auto note_cts = [&] {
        const bool level = m.port(0).cts();
        if (r.cts.empty() ? level : r.cts.back().second != level)
            r.cts.emplace_back(m.now_ns(), level);
    };
    // Bytes written before the device listens queue up one line time apart.
    unsigned k = 0;
    for (; k < early; ++k) {
        m.io_write(base + plat::UART_DATA, byte(k));
        m.run_until(m.now_ns() + FRAME_NS);
    }
    auto task = receive(link, r, m);
    task.start();
    note_cts();
    for (; k < vdev::BLOCK_SIZE && !task.done(); ++k) {
        uint64_t pause = k < pause_ns.size() ? pause_ns[k] : 0;
        if (c.late && k == c.late) {
            // The device's limit: a second from its clock (whole
            // microseconds) when it took the last byte, now.
            const uint64_t limit = m.now_ns() / 1000 * 1000 + GAP_NS;
            pause = static_cast<uint64_t>(
                static_cast<int64_t>(limit - m.now_ns() - m.access_ns - FRAME_NS) + c.off_ns);
        }
        if (pause) {
            // Watch CTS on the way, a microsecond at a time near the end.
            const uint64_t until = m.now_ns() + pause;
            while (m.now_ns() + 2000 < until && !task.done()) m.run_until(until - 2000);
            while (m.now_ns() < until && !task.done()) {
                m.run_until(m.now_ns() + 1);
                note_cts();
            }
            if (task.done()) break;
        }
        m.io_write(base + plat::UART_DATA, byte(k));
        m.run_until(m.now_ns() + FRAME_NS);
        note_cts();
    }
    m.run_until(m.now_ns() + 3 * GAP_NS);
    note_cts();
    EXPECT_TRUE(task.done());
    return r;
}

TEST(CableTake, ShowsThePcWhatTheDeviceItselfWouldShow) {
    const Case cases[] = {
        {"bytes back to back", {}, 0},
        {"pauses well inside the limit", {0, 0, 5000000, 0, 0, 400000000}, 0},
        {"a byte arriving on the limit", {}, 0, 9, 0, vdev::DEV_FAIL},
        {"a byte arriving a microsecond before it", {}, 0, 9, -1000},
        {"a byte arriving a microsecond after it", {}, 0, 9, 1000, vdev::DEV_FAIL},
        {"the PC stops after five bytes", {0, 0, 0, 0, 0, 3 * GAP_NS}, 0, 0, 0, vdev::DEV_FAIL},
        {"three bytes waiting before the device listens", {}, 3},
        {"the whole block waiting", {}, vdev::BLOCK_SIZE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Result by_device = run(false, c);
        const Result by_end = run(true, c);
        EXPECT_EQ(by_device.code, c.want);
        EXPECT_EQ(by_end.code, by_device.code);
        EXPECT_EQ(by_end.done_ns, by_device.done_ns);
        EXPECT_EQ(by_end.block, by_device.block);
        EXPECT_EQ(by_end.cts, by_device.cts);
        // Each byte the PC wrote was answered (the whole block waiting:
        // 68 turns at once leave CTS where it was).
        if (c.early < vdev::BLOCK_SIZE) {
            EXPECT_GT(by_device.cts.size(), 3u);
        }
    }
}

struct Sent {
    int code = -1;
    uint64_t done_ns = 0;
    std::vector<plat::SimMachine::WireChar> wire;
};

vdev::Task<void> send(vdev::DeviceLink& link, const vdev::Block& b, Sent& r,
                      const plat::SimMachine& m) {
    r.code = co_await link.send_block(b);
    r.done_ns = m.now_ns();
}

struct GiveCase {
    const char* what;
    unsigned late;  // the PC answers this byte off_ns from the device's limit
    int64_t off_ns;
    unsigned stop;  // the PC answers no byte from this one on (0: all)
    int want;
};

// The device sends a long block; the PC turns RTS over for each byte as soon
// as it has come, except as the case says.
Sent give(bool take, const GiveCase& c) {
    plat::SimMachine m{1};
    m.cable_takes_bytes = take;
    m.log_wire = true;
    vdev::DeviceLink link(m.device_end(0), false);
    vdev::Block b{};
    b[1] = vdev::LB_UPD_DATA;
    for (unsigned i = 2; i < 66; ++i) b[i] = static_cast<uint8_t>(i * 11);
    Sent r;
    auto task = send(link, b, r, m);
    uint64_t put_ns = m.now_ns();  // when the device put the byte out
    task.start();
    uint8_t mcr = plat::MCR_DTR;
    for (unsigned k = 0; k < vdev::BLOCK_SIZE && !task.done(); ++k) {
        while (m.port(0).device_chars <= k && !task.done()) m.run_until(m.now_ns() + 1000);
        if (task.done() || (c.stop && k >= c.stop)) break;
        if (c.late && k == c.late) {
            const uint64_t limit = put_ns / 1000 * 1000 + GAP_NS;
            m.run_until(static_cast<uint64_t>(static_cast<int64_t>(limit) + c.off_ns) -
                        m.access_ns);
        }
        mcr ^= plat::MCR_RTS;
        m.io_write(plat::com_bases[0] + plat::UART_MCR, mcr);
        put_ns = m.now_ns();
    }
    m.run_until(m.now_ns() + 3 * GAP_NS);
    EXPECT_TRUE(task.done());
    r.wire = m.wire_log;
    return r;
}

TEST(CableTake, GivesThePcWhatTheDeviceItselfWouldGive) {
    const GiveCase cases[] = {
        {"every byte answered at once", 0, 0, 0, vdev::DEV_OK},
        {"an answer on the limit", 9, 0, 0, vdev::DEV_FAIL},
        {"an answer a microsecond before it", 9, -1000, 0, vdev::DEV_OK},
        {"an answer a microsecond after it", 9, 1000, 0, vdev::DEV_FAIL},
        {"the PC stops answering", 0, 0, 5, vdev::DEV_FAIL},
    };
    for (const GiveCase& c : cases) {
        SCOPED_TRACE(c.what);
        const Sent by_device = give(false, c);
        const Sent by_end = give(true, c);
        EXPECT_EQ(by_device.code, c.want);
        EXPECT_EQ(by_end.code, by_device.code);
        EXPECT_EQ(by_end.done_ns, by_device.done_ns);
        EXPECT_TRUE(by_end.wire == by_device.wire);  // every character, at the same time
        EXPECT_GT(by_device.wire.size(), 5u);
    }
}

vdev::Task<void> take_one(vdev::DeviceLink& link, int& got) {
    got = co_await link.get_byte(1000);
}

// A device whose task ends inside a block (its conversation given up) and a
// new one on the same cable: the next byte is the new one's, not the old
// block's.
TEST(CableTake, ADeviceEndingInsideABlockLeavesNothingBehind) {
    plat::SimMachine m{1};
    const uint16_t data = plat::com_bases[0] + plat::UART_DATA;
    {
        vdev::DeviceLink link(m.device_end(0), false);
        Result r;
        auto task = receive(link, r, m);
        task.start();
        for (uint8_t b : {vdev::LB_UPD_DATA, uint8_t{0x11}, uint8_t{0x22}}) {
            m.io_write(data, b);
            m.run_until(m.now_ns() + FRAME_NS);
        }
        ASSERT_FALSE(task.done());
    }
    vdev::DeviceLink link(m.device_end(0), false);
    int got = -2;
    auto task = take_one(link, got);
    task.start();
    m.io_write(data, 0x5A);
    m.run_until(m.now_ns() + 2 * FRAME_NS);
    EXPECT_TRUE(task.done());
    EXPECT_EQ(got, 0x5A);
}

}  // namespace
