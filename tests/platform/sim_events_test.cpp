// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated machine's order of events: a device's wake at its deadline
// and a character arriving at the same virtual time come in the order they
// were set up, and every port carries characters both ways at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "device/task.h"
#include "platform/sim/sim_machine.h"

namespace {

// A character written now arrives this long after the write's own access
// (the UART's settings at reset: 9600 Bd, 8N1).
constexpr uint64_t FRAME_NS = 10 * 1000000000ull / 9600;

// The device waits for a character until a deadline that falls exactly on
// its arrival; whether it gets the character or the time-out depends only on
// whether it armed its wait before the PC wrote the character or after.
vdev::Task<void> wait_once(plat::CableEnd& end, uint64_t deadline_us, int& got, uint64_t& at_ns,
                           const plat::SimMachine& m) {
    co_await vdev::Wait{end, plat::WAIT_RX, deadline_us};
    got = end.rx_avail() ? end.rx_get() : -1;
    at_ns = m.now_ns();
}

TEST(SimEvents, AWakeAndACharacterAtTheSameTimeComeInTheOrderTheyWereSetUp) {
    struct Case {
        const char* what;
        bool arm_first;
        int want;
    } cases[] = {
        {"the wait armed first times out", true, -1},
        {"the character sent first is taken", false, 0x41},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        plat::SimMachine m{1};
        // Line up the arrival on a whole microsecond.
        const uint64_t write_at = 100000 - (FRAME_NS % 1000);
        m.run_until(write_at - m.access_ns);
        const uint64_t arrives = write_at + FRAME_NS;
        ASSERT_EQ(arrives % 1000, 0u);
        int got = -2;
        uint64_t at_ns = 0;
        auto t = wait_once(m.device_end(0), arrives / 1000, got, at_ns, m);
        if (c.arm_first) t.start();
        m.io_write(plat::com_bases[0] + plat::UART_DATA, 0x41);
        ASSERT_EQ(m.now_ns(), write_at);
        if (!c.arm_first) t.start();
        m.run_until(arrives + 1000000);
        EXPECT_TRUE(t.done());
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(at_ns, arrives);
    }
}

TEST(SimEvents, FourPortsCarryCharactersBothWaysAtOnce) {
    plat::SimMachine m{4};
    m.log_wire = true;
    for (unsigned i = 0; i < 4; ++i) {
        m.io_write(plat::com_bases[i] + plat::UART_DATA, static_cast<uint8_t>(0x10 + i));
        m.device_end(i).tx_put(static_cast<uint8_t>(0x20 + i));
        m.device_end(i).tx_put(static_cast<uint8_t>(0x30 + i));  // queued behind the first
    }
    m.run_for_ms(30);
    ASSERT_EQ(m.wire_log.size(), 12u);
    for (size_t k = 1; k < m.wire_log.size(); ++k)
        EXPECT_LE(m.wire_log[k - 1].at_ns, m.wire_log[k].at_ns) << "character " << k;
    for (unsigned i = 0; i < 4; ++i) {
        plat::CableEnd& end = m.device_end(i);
        ASSERT_TRUE(end.rx_avail());
        EXPECT_EQ(end.rx_get(), 0x10 + i);
        EXPECT_EQ(m.port(i).device_chars, 2u);
        // The PC's receiver holds one character: the second overran the first.
        EXPECT_EQ(m.port(i).overruns(), 1u);
        EXPECT_EQ(m.io_read(plat::com_bases[i] + plat::UART_DATA), 0x30 + i);
    }
}

}  // namespace
