// SPDX-License-Identifier: GPL-3.0-or-later
// Blocks: checksum, frame, flow control in both handshakes, the turn signal,
// time limits, ESC and the BIOS mode.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "tests/link/rig.h"

using namespace linktest;
using tivox::block_empf;
using tivox::block_send;
using tivox::crc;

namespace {

using Buf = std::array<uint8_t, 68>;

// Returns a whole block buffer with v at its start and the fill value in every byte behind it, so
// a test can tell bytes that were written from bytes left alone. v must hold at most 68 bytes,
// because the copy has no bounds check.
Buf buf_of(const std::vector<uint8_t>& v, uint8_t fill = 0xA5) {
    Buf b;
    b.fill(fill);
    std::copy(v.begin(), v.end(), b.begin());
    return b;
}

// Copies the first n bytes into a vector, so they compare directly with expected bytes and print
// on failure. n must not exceed 68.
std::vector<uint8_t> first(const Buf& b, size_t n) {
    return {b.begin(), b.begin() + n};
}

// Toggles the PC's CTS at the given times (µs from now), touching nothing else.
Task<void> cts_toggler(CableEnd& e, std::vector<uint64_t> at_us) {
    // All times count from this one start value, so delays between toggles do not add up. The list
    // must ascend: {1000, 2000} toggles 1 ms and 2 ms after the start.
    uint64_t t0 = e.now_us();
    for (uint64_t t : at_us) {
        uint64_t now = e.now_us();
        // Both times are unsigned, so the subtraction is made only when the moment still lies
        // ahead; a moment already past toggles at once.
        if (t0 + t > now) co_await sleep_us(e, t0 + t - now);
        toggle_cts(e);
    }
}

// Sends bytes `gap_us` apart without waiting for any acknowledgement.
Task<void> paced_sender(CableEnd& e, std::vector<uint8_t> bytes, uint64_t gap_us) {
    // The gap comes before each byte, the first included, so the receiver waits one full gap
    // before it hears anything.
    for (uint8_t b : bytes) {
        co_await sleep_us(e, gap_us);
        e.tx_put(b);
    }
}

// BIOS mode peers: they note the port's BIOS time-out count each time a byte
// from the PC arrives.
Task<void> bios_echoer(CableEnd& e, Heard& h, const uint8_t& count, std::vector<uint8_t>& seen) {
    // count refers to the live BIOS byte and is read before the echo goes out, so each entry in
    // seen is the value in force while the PC is still inside the block. A negative result from
    // take ends the loop.
    for (;;) {
        int b = co_await take(e, h);
        if (b < 0) co_return;
        seen.push_back(count);
        e.tx_put(static_cast<uint8_t>(b));
    }
}
// The opposite direction: the next byte goes out only after the echo of the one before. A missing
// echo ends the coroutine early and leaves seen short, which the caller's check for 68 entries
// catches. The referenced objects must live as long as the coroutine runs.
Task<void> bios_sender(CableEnd& e, Heard& h, std::vector<uint8_t> bytes, const uint8_t& count,
                       std::vector<uint8_t>& seen) {
    for (uint8_t b : bytes) {
        e.tx_put(b);
        int echo = co_await take(e, h, 3000000);
        if (echo < 0) co_return;
        seen.push_back(count);
    }
}

// ---------------------------------------------------------------- checksum

TEST(Crc, CheckValueOfXmodem) {
    // A first argument of 0 clears the register, 1 shifts the second argument in. The register is
    // shared by all callers, so every calculation has to begin with this reset.
    crc(0, 0);
    for (char ch : std::string("123456789")) crc(1, static_cast<uint8_t>(ch));
    // The register holds back the last two bytes it was given, so two zero bytes must follow the
    // data. Only the return value of the second one is the checksum.
    crc(1, 0);
    EXPECT_EQ(crc(1, 0), 0x31C3);
    EXPECT_EQ(tivox::crc_sum_hi, 0x31C3);
    EXPECT_EQ(crc(0, 0), 0);  // a reset starts over
    // Two zero bytes into a cleared register must give 0; anything else would be left over from
    // the data before the reset.
    crc(1, 0);
    EXPECT_EQ(crc(1, 0), 0);
}

// Every state of the register's upper half with every byte against the
// reference checksum, computed a bit at a time: two bytes from a cleared
// register make its upper half those two bytes (nothing has left the top
// yet), the third byte folds it once, and two zero bytes then give the
// checksum of the three. Feeding zeros is a one-to-one step, so a wrong
// fold for any state and byte shows in the result.
TEST(Crc, EveryStateAndByteAgainstTheReference) {
    for (uint32_t state = 0; state < 0x10000; ++state) {
        for (uint32_t c = 0; c < 256; ++c) {
            const uint8_t three[3] = {static_cast<uint8_t>(state >> 8), static_cast<uint8_t>(state),
                                      static_cast<uint8_t>(c)};
            crc(0, 0);
            for (uint8_t b : three) crc(1, b);
            crc(1, 0);
            ASSERT_EQ(crc(1, 0), xmodem(three, 3))
                << std::hex << "state " << state << " byte " << c;
        }
    }
}

TEST(Crc, TwoZeroBytesAfterAnyDataGiveItsChecksum) {
    // The lengths cover data shorter than the register (1), exactly as long (2) and longer. 66 is
    // the part of a long block that its checksum covers.
    for (size_t len : {1, 2, 3, 65, 66, 200}) {
        std::vector<uint8_t> d(len);
        // The subtraction is unsigned and may wrap; the cast keeps the low byte. The data runs
        // 0xFF, 0xF2, 0xE5 and so on, and at i = 20 gives 0xFB.
        for (size_t i = 0; i < len; ++i) d[i] = static_cast<uint8_t>(0xFF - i * 13);
        crc(0, 0);
        for (uint8_t b : d) crc(1, b);
        crc(1, 0);
        uint16_t c = crc(1, 0);
        EXPECT_EQ(c, xmodem(d.data(), d.size())) << len;
        // The data followed by its checksum leaves no remainder.
        crc(0, 0);
        uint16_t rest = 0;
        for (uint8_t b : d) rest = crc(1, b);
        // High byte first, the order a block carries it in. With the two swapped the remainder
        // would generally not be 0.
        crc(1, static_cast<uint8_t>(c >> 8));
        rest = crc(1, static_cast<uint8_t>(c & 0xFF));
        EXPECT_EQ(rest, 0) << len;
    }
}

// ---------------------------------------------------------------- frames

TEST(Frame, WhatASendPutsOnTheWire) {
    struct Case {
        uint8_t type;
        bool zeros;  // content all zero
    };
    // 0x0F and 0x10 lie on either side of the border between long blocks of 68 bytes and short
    // ones of 2.
    const Case cases[] = {{0x00, true},  {0x00, false}, {0x0F, false},
                          {0x10, false}, {0xFA, false}, {0xFF, false}};
    for (bool sw : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(sw ? "software" : "hardware") + " type " +
                         std::to_string(c.type));
            Rig r;
            r.select(0);
            tivox::switch_swhs = sw;
            tivox::tivoxcom_last_sent = 1;  // the PC sent last: no turn to wait for
            Heard h;
            if (sw)
                r.start(sw_echoer(r.dev(), h, -1, 0, 1000));
            else
                r.start(hw_acker(r.dev(), h, 1000, 0));

            Buf b = buf_of({c.type, static_cast<uint8_t>(~c.type)}, 0x5C);
            for (int i = 2; i < 66; ++i) b[i] = static_cast<uint8_t>(i * 3);
            // This also clears the complement in byte 1, so all 66 covered bytes are zero and the
            // checksum is 0.
            if (c.zeros) b.fill(0);
            // Marker values in the checksum's place: a long send must overwrite them, even with 0,
            // and a short send must leave them as they are.
            b[66] = 0xAA;
            b[67] = 0x55;
            Buf before = b;
            EXPECT_EQ(block_send(b.data(), 1000), 0);
            // Lets bytes still on the line reach the device, so a surplus byte would show up in h
            // as well.
            r.m.run_for_ms(5);

            bool is_long = c.type < 0x10;
            if (is_long) {
                uint16_t want = xmodem(before.data(), 66);
                if (c.zeros) {
                    EXPECT_EQ(want, 0);
                }
                EXPECT_EQ(b[66], want >> 8);  // high byte first
                EXPECT_EQ(b[67], want & 0xFF);
                EXPECT_EQ(first(b, 66), first(before, 66));
                EXPECT_EQ(h.bytes, first(b, 68));
            } else {
                EXPECT_EQ(h.bytes, first(before, 2));
                EXPECT_EQ(b, before);  // bytes 2 to 67 neither sent nor written
            }
        }
    }
}

TEST(Frame, WhatAReceiveTakesFromTheWire) {
    auto good = long_block(0x03, 9);
    auto bad = good;
    // One bit in the low checksum byte is enough for result 0x04; the data itself stays intact.
    bad[67] ^= 0x01;
    std::vector<uint8_t> zeros(68, 0);
    struct Case {
        const char* name;
        std::vector<uint8_t> wire;
        uint8_t result;
        size_t taken;  // bytes the PC takes and acknowledges
    };
    // The complement of 0xFA would be 0x05, so the pair 0xFA 0x06 shows that the second byte is
    // not compared with the first. The short cases offer more bytes than the PC may take.
    const Case cases[] = {
        {"long block", good, 0, 68},
        {"66 zero bytes, checksum 0", zeros, 0, 68},
        {"wrong checksum", bad, 0x04, 68},
        {"0x10 ends after its second byte", {0x10, 0xEF, 0x33, 0x44, 0x55}, 0, 2},
        {"short block, complement unchecked", {0xFA, 0x06, 0x00}, 0, 2},
        {"0x0F is long", long_block(0x0F), 0, 68},
    };
    for (bool sw : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(sw ? "software " : "hardware ") + c.name);
            Rig r;
            r.select(0);
            tivox::switch_swhs = sw;
            tivox::mc_mirror = 0;
            Heard h;
            if (sw)
                r.start(sw_sender(r.dev(), h, c.wire, false));
            else
                r.start(hw_sender(r.dev(), c.wire));
            Buf in;
            in.fill(0xCC);
            EXPECT_EQ(block_empf(in.data(), 1000), c.result);
            // Time for the device to go on if it were wrongly acknowledged once more; the counts
            // below would then be too high.
            r.m.run_for_ms(20);
            EXPECT_EQ(first(in, c.taken),
                      std::vector<uint8_t>(c.wire.begin(), c.wire.begin() + c.taken));
            // 0xCC is the fill from before the call, so a receive must not write past the last
            // byte it takes.
            for (size_t i = c.taken; i < 68; ++i) ASSERT_EQ(in[i], 0xCC) << "byte " << i;
            if (sw) {
                // Every byte taken is echoed, the last one included; nothing else is sent.
                EXPECT_EQ(h.bytes, first(in, c.taken));
            } else {
                // In hardware handshake each acknowledgement is one change of RTS, so the number
                // of changes is the number of bytes taken.
                EXPECT_EQ(r.m.port(0).rts_changes(), c.taken);
                EXPECT_TRUE(h.bytes.empty());
            }
        }
    }
}

TEST(Frame, OneBitChangedAnywhereIsAChecksumError) {
    // The all-zero block is valid too, as its checksum is 0, so a flipped bit has to be noticed
    // even where there is no other set bit.
    for (auto block : {long_block(0x00, 3), std::vector<uint8_t>(68, 0)}) {
        // Bits are numbered through the block: bit 13 is bit 5 of byte 1. Bits 528 to 543 lie in
        // the checksum itself. Each bit needs a whole transfer, 540 for each block, hence the fast
        // rate below.
        for (unsigned bit = 0; bit < 68 * 8; ++bit) {
            if (bit >= 4 && bit < 8) continue;  // these make the first byte a short block's
            SCOPED_TRACE(bit);
            Rig r;
            r.select(0);
            r.pc_rate(0, 115200);
            r.dev_rate(0, 115200);
            auto wire = block;
            wire[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            r.start(hw_sender(r.dev(), wire));
            Buf in{};
            ASSERT_EQ(block_empf(in.data(), 1000), 0x04);
            ASSERT_EQ(first(in, 68), wire);  // the block stays in the buffer
        }
    }
    // A damaged high nibble of the type byte makes a short block of it: the
    // frame has no other length information, so this damage goes unseen.
    for (unsigned bit = 4; bit < 8; ++bit) {
        SCOPED_TRACE(bit);
        Rig r;
        r.select(0);
        auto wire = long_block(0x00, 3);
        // Type 0x00 becomes 0x10, 0x20, 0x40 or 0x80, all at or above the border, so the receive
        // ends with result 0 after two acknowledgements.
        wire[0] ^= static_cast<uint8_t>(1u << bit);
        r.start(hw_sender(r.dev(), wire));
        Buf in{};
        EXPECT_EQ(block_empf(in.data(), 1000), 0);
        EXPECT_EQ(r.m.port(0).rts_changes(), 2u);
    }
}

// ---------------------------------------------------------------- hardware handshake

TEST(HardwareHandshake, EachByteWaitsForACtsToggle) {
    // Both starting levels are tried because a change of CTS is the acknowledgement, not its
    // level.
    for (bool cts_high : {false, true}) {
        for (uint8_t last : {0, 1}) {
            SCOPED_TRACE(std::string("CTS ") + (cts_high ? "high" : "low") + ", turn " +
                         std::to_string(last));
            Rig r;
            r.select(0);
            r.dev().set_cts(cts_high);
            tivox::tivoxcom_last_sent = last;
            Heard h;
            std::vector<uint64_t> toggles;
            r.start(hw_acker(r.dev(), h, 2, 3000, &toggles));
            Buf b = buf_of({0xFA, 0x05});
            // Converted to microseconds, the unit of the times in h and toggles.
            uint64_t t0 = r.m.now_ns() / 1000;
            EXPECT_EQ(block_send(b.data(), 1000), 0);
            uint64_t t_end = r.m.now_ns() / 1000;
            ASSERT_EQ(h.bytes, (std::vector<uint8_t>{0xFA, 0x05}));
            ASSERT_EQ(toggles.size(), 2u);
            EXPECT_LT(h.at_us[0] - t0, 1200u);  // the first byte leaves at once: one byte time
            EXPECT_GE(h.at_us[1], toggles[0]);  // the second after the first toggle
            EXPECT_GE(t_end, toggles[1]);       // success only after the last toggle
            EXPECT_EQ(tivox::tivoxcom_last_sent, last);  // no turn state in hardware handshake
        }
    }
}

TEST(HardwareHandshake, TimeOutResult) {
    struct Case {
        const char* name;
        bool is_long;
        int acks;
        uint8_t com_result;
        size_t sent;
    };
    // In the com build the high nibble of the result is the number of bytes sent, modulo 16, and
    // the low nibble is 0x08 for the time-out plus 0x02. Twelve bytes sent give 0xCA; eighteen
    // leave 2 and give 0x2A, the same as two bytes of a short block.
    const Case cases[] = {
        {"no acknowledgement", true, 0, 0x1A, 1},
        {"two bytes acknowledged, three sent", true, 2, 0x3A, 3},
        {"eleven acknowledged", true, 11, 0xCA, 12},
        {"fifteen acknowledged: the count wraps at 16", true, 15, 0x0A, 16},
        {"seventeen acknowledged", true, 17, 0x2A, 18},
        {"short block, last byte not acknowledged", false, 1, 0x2A, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.select(0);
        tivox::switch_debugsci = 1;
        Heard h;
        r.start(hw_acker(r.dev(), h, c.acks, 100));
        Buf b = c.is_long ? buf_of(long_block(0x02)) : buf_of({0xF1, 0x0E});
        uint8_t res = block_send(b.data(), 500);
        // Only the com build adds the details. The other one reports the bare time-out bit and
        // prints nothing, although the debug switch is on.
        EXPECT_EQ(res, com ? c.com_result : 0x08);
        EXPECT_GE(r.now_ms(), 500.0);
        EXPECT_EQ(h.bytes.size(), c.sent);
        if constexpr (com)
            EXPECT_EQ(r.console(),
                      "\n\rblock_send: " + std::to_string(c.sent) + " Byte gesendet, SS = 60\n\r");
        else
            EXPECT_EQ(r.console(), "");
    }
}

TEST(HardwareHandshake, TimeOutWithTheTransmitterStillFull) {
    Rig r;
    r.select(0);
    {  // divisor 0xFFFF: a byte takes seconds to shift out
        // Bit 7 of register 3 opens the divisor latch at registers 0 and 1, and the last write
        // closes it again with 8N1. 115200 / 65535 is about 1.76 Bd, so ten bits take some 5.7 s,
        // far beyond the 500 ms limit.
        auto& u = r.m.port(0).uart();
        u.write(3, 0x83);
        u.write(0, 0xFF);
        u.write(1, 0xFF);
        u.write(3, 0x03);
    }
    // The device toggles twice at once: the second byte sits in the holding
    // register behind the first, which is still shifting out at the limit.
    r.start(cts_toggler(r.dev(), {1000, 2000}));
    Buf b = buf_of(long_block(0x01));
    uint8_t res = block_send(b.data(), 500);
    // 0x20 stands for two bytes handed over, and 0x01 takes the place of the 0x02 reported when
    // the transmitter is empty.
    EXPECT_EQ(res, com ? 0x08 + 0x01 + 0x20 : 0x08);
}

TEST(HardwareHandshake, ReceiveTogglesRtsOnlyAndKeepsDtr) {
    Rig r;
    r.select(0);
    auto& u = r.m.port(0).uart();
    u.write(4, 0x03);
    // The program's copy of the modem control has to agree with the register before the receive,
    // since both are compared again afterwards.
    tivox::mc_mirror = 3;
    tivox::tivoxcom_last_sent = 1;  // a receive in hardware handshake sends no turn signal
    // Read after the setup write to the modem control, which may itself change RTS; only the
    // difference belongs to the block.
    uint32_t before = r.m.port(0).rts_changes();
    r.start(hw_sender(r.dev(), long_block(0x00)));
    Buf in{};
    EXPECT_EQ(block_empf(in.data(), 1000), 0);
    EXPECT_EQ(r.m.port(0).rts_changes() - before, 68u);
    EXPECT_EQ(u.mcr(), 0x03);  // an even number of toggles; DTR never touched
    if constexpr (com) {
        EXPECT_EQ(tivox::mc_mirror, 3);
    }
    // A send in hardware handshake leaves this flag alone, but a receive clears it, so a later
    // software send would wait for the turn signal.
    EXPECT_EQ(tivox::tivoxcom_last_sent, 0);
    EXPECT_EQ(r.pc.writes(0x3F8).size(), 68u);  // only the modem control, once per byte

    // A block that stops after one byte: RTS toggled once, DTR still on.
    r.m.port(0).arm(0, UINT64_MAX, {});
    r.peers.clear();
    r.start(hw_sender(r.dev(), {0x02}));
    EXPECT_EQ(block_empf(in.data(), 500), 0x08);
    // RTS is bit 1 and DTR bit 0: one toggle turns 0x03 into 0x01. An aborted block therefore
    // leaves RTS at the other level and does not put it back.
    EXPECT_EQ(u.mcr(), 0x01);
    if constexpr (com) {
        EXPECT_EQ(tivox::mc_mirror, 1);
    }
}

// ---------------------------------------------------------------- software handshake

TEST(SoftwareHandshake, SendAfterAReceiveWaitsForTheTurnSignal) {
    struct Case {
        const char* name;
        int turn;  // byte the device sends first, -1 none
        uint8_t result;
    };
    // Only CTS_MSG gives the turn. The third case makes sure that a byte equal to the block's
    // first one is not taken for an early echo.
    const Case cases[] = {
        {"CTS_MSG", 0x0E, 0},
        {"0x41 instead", 0x41, 0x08},
        {"the block's own first byte instead", 0xFA, 0x08},
        {"nothing", -1, 0x08},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.select(0);
        tivox::switch_swhs = 1;
        tivox::tivoxcom_last_sent = 0;
        Heard h;
        uint64_t turn_at = 0;
        r.start(sw_echoer(r.dev(), h, c.turn, 30000, 1000, -1, &turn_at));
        Buf b = buf_of({0xFA, 0x05});
        EXPECT_EQ(block_send(b.data(), 1000), c.result);
        // Taken before the extra 5 ms, which serve only to let a wrongly sent byte arrive and must
        // not count as waiting time.
        double end_ms = r.now_ms();
        r.m.run_for_ms(5);
        // The flag says the PC sent last even when the block failed and no byte went out.
        EXPECT_EQ(tivox::tivoxcom_last_sent, 1);
        if (c.result == 0) {
            ASSERT_EQ(h.bytes, (std::vector<uint8_t>{0xFA, 0x05}));
            EXPECT_GT(h.at_us[0], turn_at);  // nothing before the turn signal
        } else {
            EXPECT_TRUE(h.bytes.empty());
            // The wrong byte starts after 30 ms and needs about 1 ms on the line, so 33 ms leaves
            // room for an immediate end but not for the 1000 ms limit.
            if (c.turn >= 0)
                EXPECT_LT(end_ms, 33.0);  // at once, not at the limit
            else
                EXPECT_GE(end_ms, 1000.0);
        }
    }
}

TEST(SoftwareHandshake, SendAfterASendStartsAtOnceAndNeedsEveryEcho) {
    struct Case {
        const char* name;
        int wrong_at, echoes;
        uint8_t result;
        size_t sent;
    };
    // wrong_at counts from 0, so 3 is the fourth echo and four bytes have gone out by then. With
    // 67 echoes all 68 bytes are sent, yet the block still fails.
    const Case cases[] = {
        {"all echoed", -1, 1000, 0, 68},
        {"fourth echo wrong", 3, 1000, 0x08, 4},
        {"last echo missing", -1, 67, 0x08, 68},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.select(0);
        tivox::switch_swhs = 1;
        tivox::tivoxcom_last_sent = 1;
        Heard h;
        r.start(sw_echoer(r.dev(), h, -1, 0, c.echoes, c.wrong_at));
        Buf b = buf_of(long_block(0x00));
        uint64_t t0 = r.m.now_ns() / 1000;
        EXPECT_EQ(block_send(b.data(), 1000), c.result);
        double end_ms = r.now_ms();
        r.m.run_for_ms(5);
        EXPECT_EQ(h.bytes.size(), c.sent);
        ASSERT_FALSE(h.bytes.empty());
        EXPECT_LT(h.at_us[0] - t0, 1200u);  // one byte time at 9600 Bd
        // Four bytes and their four echoes take about 8.3 ms at 9600 Bd, so a wrong echo has to
        // end the send at once.
        if (c.wrong_at >= 0) {
            EXPECT_LT(end_ms, 12.0);
        }
        if (c.echoes < 68) {
            EXPECT_GE(end_ms, 1000.0);
        }
    }
}

TEST(SoftwareHandshake, ReceiveGivesTheTurnFirstThenEchoes) {
    Rig r;
    r.select(0);
    tivox::switch_swhs = 1;
    tivox::tivoxcom_last_sent = 1;
    Heard h;
    auto block = long_block(0x04, 7);
    // Starts at -1, so the check for 0 also fails if the sender never stores a value.
    int sent = -1;
    r.start(sw_sender(r.dev(), h, block, true, &sent));
    Buf in{};
    EXPECT_EQ(block_empf(in.data(), 1000), 0);
    // The receive returns while its last echo is still on the line; without this time h would be
    // one byte short.
    r.m.run_for_ms(5);
    EXPECT_EQ(sent, 0);
    ASSERT_EQ(h.bytes.size(), 69u);
    EXPECT_EQ(h.bytes[0], 0x0E);  // CTS_MSG first
    EXPECT_EQ(std::vector<uint8_t>(h.bytes.begin() + 1, h.bytes.end()), block);
    EXPECT_EQ(tivox::tivoxcom_last_sent, 0);

    // A second receive in a row gives no turn signal.
    Heard h2;
    // The receive before left the last-sent flag at 0, so the device is told not to expect a turn
    // signal.
    r.start(sw_sender(r.dev(), h2, {0xF1, 0x0E}, false));
    EXPECT_EQ(block_empf(in.data(), 1000), 0);
    r.m.run_for_ms(5);
    EXPECT_EQ(h2.bytes, (std::vector<uint8_t>{0xF1, 0x0E}));
}

// ---------------------------------------------------------------- time limits

TEST(TimeLimit, SlowRatesDoubleTheLimit) {
    struct Case {
        bool send, sw;
        uint8_t baud;
        uint32_t maxtime;
        uint64_t ticks;  // the limit in ticks
    };
    // A tick is about 54.9 ms and the limit is rounded up to whole ticks: 500 ms is 9.1 and gives
    // 10. Rate codes 7 and 8 double the time first, so 500 ms becomes 1000 ms, 18.2 ticks, and
    // gives 19. Code 11 does not double it.
    const Case cases[] = {
        {false, false, 11, 500, 10}, {false, false, 7, 500, 19},  {false, true, 8, 500, 19},
        {true, true, 7, 1000, 37},   {true, false, 11, 1000, 19}, {true, false, 8, 500, 19},
        {false, true, 11, 2000, 37},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.send ? "send" : "receive") + (c.sw ? " sw " : " hw ") +
                     std::to_string(c.baud) + " " + std::to_string(c.maxtime));
        Rig r;
        r.select(0);
        // Starts 7 ms into tick 2. The limit counts tick changes from there, so the real wait is
        // shorter than the full number of ticks by those 7 ms.
        r.m.run_until(tick_ns(2) + 7000000);
        tivox::switch_swhs = c.sw;
        tivox::baudrate = c.baud;
        tivox::tivoxcom_last_sent = 1;
        Heard h;
        r.start(listener(r.dev(), h));  // a silent device
        Buf b = buf_of({0xFA, 0x05});
        uint8_t res = c.send ? block_send(b.data(), c.maxtime) : block_empf(b.data(), c.maxtime);
        // Only the time-out bit is compared, because a hardware send in the com build adds its
        // details to the result.
        EXPECT_EQ(res & 0x08, 0x08);
        EXPECT_GE(r.m.now_ns(), tick_ns(2 + c.ticks));
        EXPECT_LT(r.m.now_ns(), tick_ns(2 + c.ticks) + 5000000);
    }
}

TEST(TimeLimit, LookedAtOnlyAfter1000IdlePolls) {
    // Bytes that follow each other within fewer than 1000 polls are never cut
    // off by the limit, however long the block takes in all.
    struct Case {
        uint64_t gap_us;
        uint8_t result;
    };
    // The two gaps lie on either side of the time 1000 polls take. With a limit of 1 ms, the 900
    // µs gaps still succeed although the block lasts about 61 ms; with 1500 µs the clock is looked
    // at and the block ends.
    for (const Case c : {Case{900, 0}, Case{1500, 0x08}}) {
        SCOPED_TRACE(c.gap_us);
        Rig r;
        r.select(0);
        // At this rate a byte takes under 0.1 ms, so the gap alone decides how long the PC polls.
        r.pc_rate(0, 115200);
        r.dev_rate(0, 115200);
        r.start(paced_sender(r.dev(), long_block(0x05), c.gap_us));
        Buf in{};
        EXPECT_EQ(block_empf(in.data(), 1), c.result);
        if (c.result == 0) {
            EXPECT_GT(r.now_ms(), 60.0);
        }
    }
}

// ---------------------------------------------------------------- ESC

TEST(Escape, DuringABlockWaitEndsItAndSetsBrk) {
    for (bool send : {false, true}) {
        for (bool sw : {false, true}) {
            SCOPED_TRACE(std::string(send ? "send" : "receive") + (sw ? " sw" : " hw"));
            Rig r;
            r.select(0);
            tivox::switch_swhs = sw;
            tivox::tivoxcom_last_sent = 0;
            Heard h;
            r.start(listener(r.dev(), h));
            // The time is in nanoseconds: the key comes after 100 ms, well before the limit of
            // 5000 ms.
            r.m.press_key(27, 100000000);
            Buf b = buf_of({0xFA, 0x05});
            uint8_t res = send ? block_send(b.data(), 5000) : block_empf(b.data(), 5000);
            // No details are added here, even for a hardware send in the com build, so this
            // differs from a time-out there.
            EXPECT_EQ(res, 0x08);
            EXPECT_EQ(tivox::brk, 1);
            EXPECT_GE(r.now_ms(), 100.0);
            EXPECT_LT(r.now_ms(), 105.0);
            // The wait has taken ESC out of the keyboard buffer, so brk is the only trace of it
            // left for the caller.
            EXPECT_FALSE(r.m.key_waiting());

            // brk stays set for the caller, also across a later block.
            Heard h2;
            r.m.port(0).arm(0, UINT64_MAX, {});
            r.peers.clear();
            r.start(hw_sender(r.dev(), {0xF1, 0x0E}));
            // The following block uses the hardware handshake in all four cases, to match the new
            // sender. Its success shows that a set brk does not stop a block from starting.
            tivox::switch_swhs = 0;
            EXPECT_EQ(block_empf(b.data(), 1000), 0);
            EXPECT_EQ(tivox::brk, 1);
        }
    }
}

TEST(Escape, OtherKeysAreConsumedAndTheBlockGoesOn) {
    Rig r;
    r.select(0);
    // Both keys come while the receive is waiting, so they are read by its wait loop and not left
    // for later.
    r.m.press_key('a', 20000000);
    r.m.press_extended(59, 30000000);  // F1
    r.start(hw_sender(r.dev(), {0xF1, 0x0E}, 60000));
    Buf in{};
    EXPECT_EQ(block_empf(in.data(), 1000), 0);
    EXPECT_EQ(tivox::brk, 0);
    EXPECT_FALSE(r.m.key_waiting());
}

// ---------------------------------------------------------------- BIOS mode

TEST(BiosMode, TimeOutCountDuringTheBlockAndAfter) {
    struct Case {
        bool send;
        uint8_t baud;
        uint32_t maxtime;
        uint8_t count;
    };
    // The counts fit the limit in ms, doubled for codes 7 and 8, divided by 1000, plus 1, and kept
    // in one byte. 1500 with code 8 gives 3000 and so 4; 240000 with code 7 gives 481, of which
    // 225 remains.
    const Case cases[] = {
        {true, 7, 500, 2},  {false, 7, 500, 2},      {true, 7, 20000, 41}, {false, 7, 20000, 41},
        {true, 11, 500, 1}, {false, 7, 240000, 225}, {true, 8, 1500, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.send ? "send " : "receive ") + std::to_string(c.maxtime) +
                     " code " + std::to_string(c.baud));
        Rig r(1);
        tivox::switch_bios = 1;
        tivox::switch_comx = 1;
        tivox::switch_swhs = 1;
        tivox::baudrate = c.baud;
        // Chosen so that no turn signal passes in either direction. bios_sender would otherwise
        // take CTS_MSG for the echo of its first byte.
        tivox::tivoxcom_last_sent = c.send ? 1 : 0;
        // A value no case expects, so a count that was never set is noticed. Afterwards the count
        // is 2, which means the old value is not restored.
        r.pc.bda.bytes[0x7C] = 7;
        Heard h;
        std::vector<uint8_t> seen;
        // A reference, not a copy: the peers have to see the count as it stands when each byte
        // arrives.
        const uint8_t& count = r.pc.bda.bytes[0x7C];
        if (c.send)
            r.start(bios_echoer(r.dev(), h, count, seen));
        else
            r.start(bios_sender(r.dev(), h, long_block(0x03), count, seen));
        Buf b = buf_of(long_block(0x01));
        uint8_t res = c.send ? block_send(b.data(), c.maxtime) : block_empf(b.data(), c.maxtime);
        r.m.run_for_ms(5);
        EXPECT_EQ(res, 0);
        ASSERT_EQ(seen.size(), 68u);
        // (The echo of the last received byte arrives after the block.)
        for (size_t i = 0; i < (c.send ? 68u : 67u); ++i) ASSERT_EQ(seen[i], c.count) << i;
        EXPECT_EQ(r.pc.bda.bytes[0x7C], 2);
        if (!c.send) {
            EXPECT_EQ(first(b, 68), long_block(0x03));
        }
    }
}

TEST(BiosMode, BlocksAndFailures) {
    auto bad = long_block(0x03);
    // One flipped bit in the data leaves length and type alone, so all 68 bytes are still taken
    // and echoed before the result 0x04.
    bad[10] ^= 0x40;
    struct Case {
        const char* name;
        bool send;
        uint8_t last_sent;
        int turn;                          // for a send: the byte the device gives first (-1: none)
        std::vector<uint8_t> from_device;  // for a receive; empty: silent
        int echoes;                        // for a send
        uint8_t result;
    };
    const Case cases[] = {
        {"receive, checksum wrong", false, 0, -1, bad, 0, 0x04},
        {"receive after a send gives the turn", false, 1, -1, {0xFA, 0x05}, 0, 0},
        {"receive from a silent device", false, 0, -1, {}, 0, 0x08},
        {"send after a receive waits for CTS_MSG", true, 0, 0x0E, {}, 1000, 0},
        {"send, wrong turn byte", true, 0, 0x41, {}, 1000, 0x08},
        {"send to a silent device", true, 1, -1, {}, 0, 0x08},
        {"send, echo stops after the first byte", true, 1, -1, {}, 1, 0x08},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r(1);
        tivox::switch_bios = 1;
        tivox::switch_comx = 1;
        tivox::switch_swhs = 1;
        tivox::baudrate = 7;
        tivox::tivoxcom_last_sent = c.last_sent;
        Heard h;
        // The peer follows from the case: an echoer for a send, a sender for a receive, and a mere
        // listener when the device has nothing to send. The sender waits for CTS_MSG only if the
        // PC sent last.
        if (c.send)
            r.start(sw_echoer(r.dev(), h, c.turn, 10000, c.echoes));
        else if (!c.from_device.empty())
            r.start(sw_sender(r.dev(), h, c.from_device, c.last_sent == 1));
        else
            r.start(listener(r.dev(), h));
        Buf b = buf_of(long_block(0x06));
        uint8_t res = c.send ? block_send(b.data(), 500) : block_empf(b.data(), 500);
        r.m.run_for_ms(5);
        EXPECT_EQ(res, c.result);
        if (!c.send && !c.from_device.empty()) {
            size_t n = c.from_device.size();
            // The bytes are in the buffer even when the checksum was wrong, so the result alone
            // tells whether they may be used.
            EXPECT_EQ(first(b, n), c.from_device);
            // Echoes of every byte, after CTS_MSG when the PC had sent last.
            std::vector<uint8_t> want = c.from_device;
            if (c.last_sent) want.insert(want.begin(), 0x0E);
            EXPECT_EQ(h.bytes, want);
        }
        // The flag follows the direction of the call, not its success: a failed receive clears it
        // and a failed send sets it.
        EXPECT_EQ(tivox::tivoxcom_last_sent, c.send ? 1 : 0);
        // The count is back at 2 after failures too, so an aborted block does not leave its own
        // limit behind.
        EXPECT_EQ(r.pc.bda.bytes[0x7C], 2);
    }
}

TEST(BiosMode, TheKeyboardIsNotLookedAt) {
    Rig r(1);
    tivox::switch_bios = 1;
    tivox::switch_comx = 1;
    tivox::switch_swhs = 1;
    tivox::baudrate = 7;
    // ESC is due after 1 ms, during the block. That it is still waiting at the end shows both that
    // it arrived and that the receive did not read it.
    r.m.press_key(27, 1000000);
    Heard h;
    r.start(sw_sender(r.dev(), h, {0xF6, 0x09}, false));
    Buf in{};
    EXPECT_EQ(block_empf(in.data(), 500), 0);
    EXPECT_EQ(tivox::brk, 0);
    EXPECT_TRUE(r.m.key_waiting());
}

}  // namespace
