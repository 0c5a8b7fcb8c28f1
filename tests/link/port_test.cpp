// SPDX-License-Identifier: GPL-3.0-or-later
// Port programming, the saved port settings, the BIOS byte services and the
// millisecond timer.
#include <gtest/gtest.h>

#include "tests/link/rig.h"

using namespace linktest;
using tivox::save_sci_par;
using tivox::sci_init;

namespace {

constexpr uint16_t COM1 = 0x3F8, COM2 = 0x2F8;

// A port as another program left it: 300 Bd, 7 data bits even parity,
// some interrupts enabled, DTR on.
void leave_port_used(Rig& r, unsigned i) {
    auto& u = r.m.port(i).uart();
    u.write(3, 0x80 | 0x1A);
    u.write(0, 0x80);
    u.write(1, 0x01);
    u.write(3, 0x1A);
    u.write(1, 0x05);
    u.write(4, 0x01);
}

TEST(SciInit, LineControlFromParityDataAndStopBits) {
    struct Case {
        uint8_t par, datb, stop, lcr;
    };
    const Case cases[] = {
        {'n', 8, 1, 0x03}, {'e', 7, 1, 0x1A}, {'o', 8, 2, 0x0F}, {'m', 5, 1, 0x28},
        {'s', 6, 2, 0x3D}, {'x', 8, 1, 0x03}, {'E', 8, 1, 0x03},  // only the lower-case letters
        {'n', 4, 1, 0x00}, {'n', 9, 1, 0x00},                     // outside 5..8: 5 data bits
        {'e', 8, 0, 0x1B}, {'n', 8, 3, 0x03},                     // only 2 means two stop bits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(1, static_cast<char>(c.par)) + " " + std::to_string(c.datb) + " " +
                     std::to_string(c.stop));
        Rig r;
        sci_init(COM1, 6, c.par, c.datb, c.stop);
        EXPECT_EQ(r.m.port(0).uart().lcr(), c.lcr);
        EXPECT_EQ(r.m.port(0).pc_settings().lcr, c.lcr);
        EXPECT_EQ(r.m.port(0).pc_settings().divisor, 6);
    }
}

TEST(SciInit, DivisorBytesGoInWhileTheLatchIsOpen) {
    struct Case {
        uint16_t teiler;
        int lo, hi;
    };
    for (const Case c : {Case{1, 1, 0}, Case{12, 12, 0}, Case{0x0180, 0x80, 0x01}}) {
        SCOPED_TRACE(c.teiler);
        Rig r;
        leave_port_used(r, 0);  // divisor 0x0180: a missing high-byte write shows
        sci_init(COM1, c.teiler, 'n', 8, 1);
        auto d = r.pc.divisor_writes(COM1, 0x1A);
        // The hold reads with the latch open and writes nothing to it.
        ASSERT_EQ(d.size(), 2u);
        EXPECT_EQ(d[0], std::make_pair(0, c.lo));
        EXPECT_EQ(d[1], std::make_pair(1, c.hi));
        EXPECT_EQ(r.m.port(0).pc_settings().divisor, c.teiler);
        EXPECT_EQ(r.m.port(0).uart().lcr() & 0x80, 0);  // latch closed again
    }
}

TEST(SciInit, InterruptsAndModemLinesPerVariant) {
    Rig r;
    leave_port_used(r, 0);
    // A stale character waits in the receive buffer.
    r.dev().configure(r.m.port(0).pc_settings());
    r.dev().tx_put(0x55);
    r.m.run_for_ms(50);
    ASSERT_TRUE(r.m.port(0).rx_ready());

    sci_init(COM1, 12, 'n', 8, 1);
    auto& u = r.m.port(0).uart();
    if constexpr (com) {
        EXPECT_EQ(u.ier(), 0);
        EXPECT_EQ(u.mcr(), 3);
        EXPECT_EQ(tivox::mc_mirror, 3);
        EXPECT_TRUE(r.m.port(0).rts());
        EXPECT_FALSE(r.m.port(0).rx_ready());  // the stale character was read away
    } else {
        // The updaters leave interrupt enable and modem control as found.
        EXPECT_EQ(u.ier(), 0x05);
        EXPECT_EQ(u.mcr(), 0x01);
        size_t offset1 = 0, latch_offset1 = 0;
        for (auto [off, v] : r.pc.writes(COM1)) {
            (void)v;
            EXPECT_NE(off, 4) << "modem control written";
            offset1 += off == 1;
        }
        for (auto [off, v] : r.pc.divisor_writes(COM1, 0x1A)) {
            (void)v;
            latch_offset1 += off == 1;
        }
        EXPECT_EQ(offset1, latch_offset1) << "interrupt enable written";
        EXPECT_TRUE(r.m.port(0).rx_ready());  // nothing read away either
    }
}

TEST(SavedSettings, HeldFromTheFirstInitAndRestoredAtTheEnd) {
    Rig r;
    leave_port_used(r, 0);
    sci_init(COM1, 12, 'n', 8, 1);
    r.pc.log.clear();
    sci_init(COM1, 1, 'n', 8, 1);  // the set-up changes the rate: the first settings stay held
    EXPECT_EQ(r.m.port(0).pc_settings().divisor, 1);
    // ... and the port does not go back to them in between.
    EXPECT_EQ(r.pc.divisor_writes(COM1, 0x03), (std::vector<std::pair<int, int>>{{0, 1}, {1, 0}}));
    save_sci_par(0, 0);
    auto& u = r.m.port(0).uart();
    EXPECT_EQ(r.m.port(0).pc_settings().divisor, 0x0180);
    EXPECT_EQ(u.lcr(), 0x1A);
    EXPECT_EQ(u.ier(), 0x05);
    EXPECT_EQ(u.mcr(), 0x01);

    // The port stays held: a second end gives it the same settings once more.
    save_sci_par(0, 0);
    EXPECT_EQ(r.m.port(0).pc_settings().divisor, 0x0180);
    EXPECT_EQ(u.lcr(), 0x1A);
    EXPECT_EQ(u.ier(), 0x05);
    EXPECT_EQ(u.mcr(), 0x01);
}

TEST(SavedSettings, NothingHeldMeansNoPortAccess) {
    Rig r;
    save_sci_par(0, 0);
    EXPECT_TRUE(r.pc.log.empty());

    // Forgetting drops the held port without touching it.
    leave_port_used(r, 0);
    sci_init(COM1, 1, 'n', 8, 1);
    r.pc.log.clear();
    save_sci_par(0, 1);
    save_sci_par(0, 0);
    EXPECT_TRUE(r.pc.log.empty());
    EXPECT_EQ(r.m.port(0).pc_settings().divisor, 1);
}

TEST(SavedSettings, ChoosingAnotherPortFirstRestoresTheHeldOne) {
    Rig r(2);
    leave_port_used(r, 0);
    r.m.port(1).uart().write(1, 0x02);  // COM2 found with an interrupt enabled
    sci_init(COM1, 1, 'n', 8, 1);
    r.pc.log.clear();
    sci_init(COM2, 6, 'n', 8, 1);

    // COM1 is given back before COM2 is touched.
    ASSERT_FALSE(r.pc.log.empty());
    EXPECT_EQ(r.pc.log.front().port & ~7, COM1);
    size_t last_com1 = 0, first_com2 = r.pc.log.size();
    for (size_t i = 0; i < r.pc.log.size(); ++i) {
        if ((r.pc.log[i].port & ~7) == COM1) last_com1 = i;
        if ((r.pc.log[i].port & ~7) == COM2 && i < first_com2) first_com2 = i;
    }
    EXPECT_LT(last_com1, first_com2);
    EXPECT_EQ(r.m.port(0).pc_settings().divisor, 0x0180);
    EXPECT_EQ(r.m.port(0).uart().lcr(), 0x1A);
    EXPECT_EQ(r.m.port(0).uart().ier(), 0x05);
    EXPECT_EQ(r.m.port(0).uart().mcr(), 0x01);
    EXPECT_EQ(r.m.port(1).pc_settings().divisor, 6);

    // The end restores COM2 and leaves COM1 alone.
    r.pc.log.clear();
    save_sci_par(0, 0);
    EXPECT_FALSE(r.pc.touched(COM1));
    EXPECT_EQ(r.m.port(1).pc_settings().divisor, 12);
    EXPECT_EQ(r.m.port(1).uart().ier(), 0x02);
    EXPECT_EQ(r.m.port(1).uart().mcr(), 0);
}

TEST(ComTimeout, WritesTheCountOfTheChosenPort) {
    for (uint8_t comx = 0; comx <= 9; ++comx) {
        SCOPED_TRACE(comx);
        Rig r(4);
        tivox::switch_comx = comx;
        auto before = r.pc.bda.bytes;
        EXPECT_EQ(tivox::com_timeout(0x37), 0);
        auto after = r.pc.bda.bytes;
        for (unsigned off = 0; off < after.size(); ++off) {
            bool target = comx >= 1 && comx <= 4 && off == 0x7Cu + comx - 1;
            EXPECT_EQ(after[off], target ? 0x37 : before[off]) << "offset " << off;
        }
    }
    // COM2 is 0040:007D.
    Rig r(2);
    tivox::switch_comx = 2;
    tivox::com_timeout(9);
    EXPECT_EQ(r.pc.bda.bytes[0x7D], 9);
}

TEST(BiosBytes, ComoutAndCominGoThroughTheChosenPort) {
    Rig r(2);
    tivox::switch_comx = 2;
    Heard h;
    r.start(sw_echoer(r.dev(1), h, -1, 0, 1));
    tivox::com_timeout(2);
    tivox::comout(0x5A);
    EXPECT_EQ(tivox::comin(), 0x5A);
    EXPECT_EQ(h.bytes, std::vector<uint8_t>{0x5A});
    EXPECT_FALSE(r.pc.touched(COM1));

    // Beyond COM4 the BIOS is not called at all.
    r.pc.log.clear();
    tivox::switch_comx = 5;
    tivox::comout(0x11);
    tivox::comin();
    EXPECT_TRUE(r.pc.log.empty());
}

TEST(Timer, TimeOutCountsWholeTicks) {
    struct Case {
        uint32_t limit;
        uint64_t ticks;  // first tick count at which the limit is reached
    };
    for (const Case c : {Case{500, 10}, Case{1000, 19}, Case{2000, 37}, Case{55, 2}, Case{54, 1},
                         Case{5000, 91}, Case{20000, 364}}) {
        SCOPED_TRACE(c.limit);
        Rig r;
        r.m.run_until(tick_ns(3) + 20000000);  // somewhere inside tick 3
        EXPECT_EQ(tivox::time_out(0), 0);
        for (uint64_t k = 1; k < c.ticks; ++k) {
            r.m.run_until(tick_ns(3 + k));
            EXPECT_EQ(tivox::time_out(c.limit), 0) << "after " << k << " ticks";
        }
        r.m.run_until(tick_ns(3 + c.ticks));
        EXPECT_EQ(tivox::time_out(c.limit), 1);
        r.m.run_until(tick_ns(3 + c.ticks + 40));
        EXPECT_EQ(tivox::time_out(c.limit), 1);  // and stays reached
        // A restart starts counting again.
        EXPECT_EQ(tivox::time_out(0), 0);
        EXPECT_EQ(tivox::time_out(c.limit), 0);
    }
}

TEST(Timer, DTimeSinceStartThenSinceThePreviousCall) {
    Rig r;
    r.m.run_until(tick_ns(20) + 1000000);
    EXPECT_EQ(tivox::d_time(), 1098u);  // 20 ticks since program start
    r.m.run_until(tick_ns(57) + 30000000);
    EXPECT_EQ(tivox::d_time(), 2032u);  // 37 ticks since the call before
    EXPECT_EQ(tivox::d_time(), 0u);
    // d_time has its own start: restarting the block timer does not touch it.
    tivox::time_out(0);
    r.m.run_until(tick_ns(67) + 30000000);
    EXPECT_EQ(tivox::d_time(), 549u);
    // The programs' own 18.2 Hz, not the tick's true rate.
    r.m.run_until(tick_ns(67 + 182) + 30000000);
    EXPECT_EQ(tivox::d_time(), 10000u);
}

TEST(Console, BackspaceWritesThatManyBackspaces) {
    for (int n : {0, 1, 3, 17, 40, -2}) {
        Rig r;
        tivox::backspace(static_cast<int16_t>(n));
        EXPECT_EQ(r.m.console_cp850(), std::string(n > 0 ? n : 0, '\b'));
    }
}

}  // namespace
