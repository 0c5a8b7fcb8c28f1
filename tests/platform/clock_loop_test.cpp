// SPDX-License-Identifier: GPL-3.0-or-later
// The poll shortcut on loops that read the tick counter. A wait for a UART's
// status with a time limit (the programs' usual wait) is shortened up to the
// next event or the next tick, and ends at the same virtual time, on the
// same tick and with the same values as without the shortcut; so does a
// wait that counts its status reads and looks at the clock after so many. A
// loop that reads only the clock (and the keyboard) is never shortened: it
// may do other work between its reads, and its count of them must stay as
// it was. A loop over several ports' status and the clock (the port search)
// sees a change on one port at the same time as without the shortcut, even
// where that port's read comes later in the cycle than the read that first
// falls after the change.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "device/task.h"
#include "platform/sim/sim_machine.h"

namespace {

constexpr uint16_t LSR = plat::com_bases[0] + plat::UART_LSR;
constexpr uint16_t DATA = plat::com_bases[0] + plat::UART_DATA;

// The device turns CTS over at each of `turns` (µs), which the wait does not
// read, and sends 'A' at `byte_at` (0: never).
vdev::Task<void> device(plat::CableEnd& end, std::vector<uint64_t> turns, uint64_t byte_at) {
    bool cts = false;
    for (uint64_t at : turns) {
        co_await vdev::Wait{end, 0, at};
        cts = !cts;
        end.set_cts(cts);
    }
    if (byte_at) {
        co_await vdev::Wait{end, 0, byte_at};
        end.tx_put('A');
    }
}

struct Seen {
    bool got = false;
    int byte = -1;
    uint32_t ticks = 0;
    unsigned looks = 0;  // clock reads
    uint64_t end_ns = 0;
    uint64_t skipped = 0, misses = 0;
    bool operator==(const Seen& o) const {
        return got == o.got && byte == o.byte && ticks == o.ticks && end_ns == o.end_ns;
    }
};

// Waits for a received byte at most `limit` ticks, as the programs do: a
// status read, and after every `polls_per_look` of them a look at the clock
// (1: the usual wait; 1000: a block's reception, which counts its polls).
Seen wait_for_byte(bool shortcut, const std::vector<uint64_t>& turns, uint64_t byte_at,
                   uint32_t limit, unsigned polls_per_look = 1) {
    plat::SimMachine m{1};
    m.poll_shortcut = shortcut;
    auto dev = device(m.device_end(0), turns, byte_at);
    dev.start();
    Seen s;
    const uint32_t start = m.ticks();
    unsigned idle = 0;
    for (;;) {
        if (m.io_read(LSR) & plat::LSR_DR) {
            s.got = true;
            s.byte = m.io_read(DATA);
            break;
        }
        if (++idle < polls_per_look) continue;
        idle = 0;
        ++s.looks;
        s.ticks = m.ticks();
        if (s.ticks - start >= limit) break;
    }
    s.end_ns = m.now_ns();
    s.skipped = m.polls_skipped;
    s.misses = m.shortcut_misses;
    return s;
}

TEST(ClockLoop, AWaitWithATimeLimitIsShortenedAndEndsAsWithout) {
    struct Case {
        const char* what;
        std::vector<uint64_t> turns;
        uint64_t byte_at;
        bool got;
    } cases[] = {
        {"the time limit ends it", {}, 0, false},
        {"a byte ends it", {}, 123457, true},
        {"a byte on a tick", {}, 109851, true},
        {"events it does not see come first", {1000, 60000, 60001, 200000}, 300000, true},
        {"events it does not see, then the limit", {5, 54925, 54926, 270000}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Seen fast = wait_for_byte(true, c.turns, c.byte_at, 9);
        const Seen slow = wait_for_byte(false, c.turns, c.byte_at, 9);
        EXPECT_EQ(fast.got, c.got);
        EXPECT_TRUE(fast == slow) << "fast: " << fast.end_ns << " ns, tick " << fast.ticks
                                  << "; slow: " << slow.end_ns << " ns, tick " << slow.ticks;
        EXPECT_EQ(fast.misses, 0u);
        // Most of the wait's polls were skipped: each tick's run once the
        // loop has been seen to wait a whole tick.
        const uint64_t polls = fast.end_ns / plat::SimMachine{1}.access_ns;
        EXPECT_GT(fast.skipped, polls / 2) << fast.skipped << " of " << polls;
    }
}

TEST(ClockLoop, AWaitThatCountsItsPollsLooksAtTheClockAsOften) {
    for (uint64_t byte_at : {uint64_t{0}, uint64_t{234567}}) {
        SCOPED_TRACE(byte_at);
        const Seen fast = wait_for_byte(true, {}, byte_at, 5, 1000);
        const Seen slow = wait_for_byte(false, {}, byte_at, 5, 1000);
        EXPECT_EQ(fast.got, byte_at != 0);
        EXPECT_TRUE(fast == slow) << fast.end_ns << " ns against " << slow.end_ns << " ns";
        EXPECT_EQ(fast.looks, slow.looks);
        // Its runs end by its own count, not by a change: none may be
        // shortened past that count.
        EXPECT_EQ(fast.misses, 0u);
    }
}

TEST(ClockLoop, ALoopThatReadsOnlyTheClockIsTakenReadByRead) {
    for (bool with_keys : {false, true}) {
        SCOPED_TRACE(with_keys ? "clock and keyboard" : "clock alone");
        auto count = [with_keys](bool shortcut) {
            plat::SimMachine m{1};
            m.poll_shortcut = shortcut;
            // Counts its own reads during three ticks (as a loop would that
            // does a piece of work between them).
            std::vector<unsigned> per_tick;
            uint32_t t = m.ticks();
            unsigned n = 0;
            while (per_tick.size() < 3) {
                if (with_keys) m.key_waiting();
                const uint32_t now = m.ticks();
                ++n;
                if (now != t) {
                    per_tick.push_back(n);
                    n = 0;
                    t = now;
                }
            }
            EXPECT_EQ(m.polls_skipped, 0u);
            return std::make_pair(per_tick, m.now_ns());
        };
        EXPECT_EQ(count(true), count(false));
    }
}

// The port search: the clock, then each port's modem status in turn, for
// half a second, counting the CTS changes on each; the device turns CTS
// over on one of them. A change on one port is seen only by that port's
// read, later in the cycle than the read that first falls after it: each is
// seen at the same virtual time as without the shortcut.
struct Search {
    std::vector<uint64_t> seen_ns;  // when the loop saw a change
    uint64_t end_ns = 0, skipped = 0;
};

Search port_search(bool shortcut, unsigned ports, unsigned device_port) {
    plat::SimMachine m{ports};
    m.poll_shortcut = shortcut;
    auto dev = device(m.device_end(device_port), {110000, 220000, 330000, 440000}, 0);
    dev.start();
    auto msr = [&](unsigned k) {
        return static_cast<uint8_t>(m.io_read(plat::com_bases[k] + plat::UART_MSR) & plat::MSR_CTS);
    };
    std::vector<uint8_t> cts(ports);
    for (unsigned k = 0; k < ports; ++k) cts[k] = msr(k);
    Search s;
    const uint32_t start = m.ticks();
    while (m.ticks() - start < 10)
        for (unsigned k = 0; k < ports; ++k)
            if (msr(k) != cts[k]) {
                cts[k] ^= plat::MSR_CTS;
                s.seen_ns.push_back(m.now_ns());
            }
    s.end_ns = m.now_ns();
    s.skipped = m.polls_skipped;
    return s;
}

TEST(ClockLoop, APortSearchSeesEachChangeWhenItWouldWithout) {
    for (unsigned ports = 1; ports <= 3; ++ports) {
        for (unsigned on = 0; on < ports; ++on) {
            SCOPED_TRACE(testing::Message() << ports << " ports, the device on COM" << on + 1);
            const Search fast = port_search(true, ports, on), slow = port_search(false, ports, on);
            EXPECT_EQ(fast.seen_ns, slow.seen_ns);
            EXPECT_EQ(fast.seen_ns.size(), 4u);
            EXPECT_EQ(fast.end_ns, slow.end_ns);
            EXPECT_GT(fast.skipped, 0u);
        }
    }
}

}  // namespace
