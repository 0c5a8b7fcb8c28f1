// SPDX-License-Identifier: GPL-3.0-or-later
// The UART model over a recording line: what the registers show, and what
// reaches the line and when.
#include "platform/uart.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace {

using namespace plat;

struct FakeLine final : LineBackend {
    void configure(const LineSettings& s) override { configured.push_back(s); }
    void modem(uint8_t mcr) override { modem_writes.push_back(mcr); }
    bool cts() override { return cts_level; }
    bool rx_ready() override { return !rx.empty(); }
    // front() on an empty deque is undefined, so the UART may call this only after rx_ready() has
    // returned true.
    uint8_t rx_take() override {
        uint8_t b = rx.front();
        rx.pop_front();
        return b;
    }
    bool tx_empty() override { return tx_is_empty; }
    void tx_put(uint8_t byte) override { sent.push_back(byte); }

    std::vector<LineSettings> configured;
    std::vector<uint8_t> modem_writes, sent;
    std::deque<uint8_t> rx;
    bool cts_level = false, tx_is_empty = true;
};

TEST(Uart, LineSettingsReachTheLineOnlyWhenTheLatchCloses) {
    FakeLine line;
    Uart8250 u(line);
    // While LCR_DLAB is set, UART_DATA and UART_IER address the low and high byte of the divisor
    // instead of the data and interrupt registers.
    u.write(UART_LCR, 0x03 | LCR_DLAB);
    u.write(UART_DATA, 0x80);  // divisor 0x0180, in two halves
    EXPECT_TRUE(line.configured.empty());
    u.write(UART_IER, 0x01);
    EXPECT_TRUE(line.configured.empty()) << "a half-open latch reached the line";
    EXPECT_EQ(u.read(UART_DATA), 0x80);  // the latch reads back while open
    EXPECT_EQ(u.read(UART_IER), 0x01);
    u.write(UART_LCR, 0x1A);  // closed: 7E1
    ASSERT_EQ(line.configured.size(), 1u);
    EXPECT_EQ(line.configured[0], (LineSettings{0x0180, 0x1A}));
    // The divisor 0x0180 is 384, and 115200 / 384 = 300. The frame is one start bit, seven data
    // bits, one parity bit and one stop bit, ten in all.
    EXPECT_EQ(line.configured[0].baud(), 300u);
    EXPECT_EQ(line.configured[0].frame_bits(), 10u);
    EXPECT_TRUE(line.sent.empty()) << "latch bytes went out as data";

    // The same settings again are no news for the line.
    u.write(UART_LCR, 0x1A | LCR_DLAB);
    u.write(UART_LCR, 0x1A);
    EXPECT_EQ(line.configured.size(), 1u);
}

TEST(Uart, StatusRegistersFollowTheLine) {
    FakeLine line;
    Uart8250 u(line);
    struct Case {
        bool rx, tx_empty;
        uint8_t lsr;
    };
    // The one tx_empty level of the line drives both LSR_THRE and LSR_TEMT. 0x61 is those two,
    // 0x20 and 0x40, with LSR_DR, 0x01, added.
    for (const Case c : {Case{false, true, LSR_THRE | LSR_TEMT}, Case{true, true, 0x61},
                         Case{true, false, LSR_DR}, Case{false, false, 0}}) {
        line.rx.clear();
        if (c.rx) line.rx.push_back(0x42);
        line.tx_is_empty = c.tx_empty;
        EXPECT_EQ(u.read(UART_LSR), c.lsr) << c.rx << c.tx_empty;
    }
    line.rx = {0x11, 0x22};
    EXPECT_EQ(u.read(UART_DATA), 0x11);
    EXPECT_EQ(u.read(UART_DATA), 0x22);
    // The queue is empty by now, so the UART must answer from the byte it kept and leave rx_take
    // alone.
    EXPECT_EQ(u.read(UART_DATA), 0x22);  // nothing new: the last byte stays
    EXPECT_EQ(u.read(UART_IIR), 0x01);   // no interrupt pending
}

TEST(Uart, CtsChangeIsFlaggedOnceInTheModemStatus) {
    FakeLine line;
    Uart8250 u(line);
    const struct {
        bool cts;
        uint8_t msr;
    } steps[] = {
        {false, 0}, {true, MSR_CTS | MSR_DCTS}, {true, MSR_CTS}, {false, MSR_DCTS}, {false, 0}};
    // The order of the steps matters: each read compares CTS with its level at the read before and
    // so clears the change flag. A rise gives MSR_CTS with MSR_DCTS, a second read MSR_CTS alone,
    // and a fall MSR_DCTS alone.
    for (const auto& s : steps) {
        line.cts_level = s.cts;
        EXPECT_EQ(u.read(UART_MSR), s.msr) << "cts " << s.cts;
    }
}

TEST(Uart, ControlRegistersKeepTheirBitsAndModemWritesReachTheLine) {
    FakeLine line;
    Uart8250 u(line, LineSettings{12, 0x03}, MCR_DTR | MCR_RTS);
    EXPECT_EQ(u.read(UART_MCR), MCR_DTR | MCR_RTS);
    u.write(UART_MCR, 0xFF);
    u.write(UART_MCR, MCR_DTR);
    // 0xFF is cut to the five low bits, 0x1F, before it reaches the line. The constructor's own
    // modem value is not passed on, or there would be three entries.
    EXPECT_EQ(line.modem_writes, (std::vector<uint8_t>{0x1F, MCR_DTR}));
    EXPECT_EQ(u.read(UART_MCR), MCR_DTR);
    u.write(UART_IER, 0xFF);
    // Only the low four bits of the interrupt enable register are kept.
    EXPECT_EQ(u.read(UART_IER), 0x0F);
    EXPECT_EQ(u.ier(), 0x0F);
    u.write(UART_SCR, 0x5A);
    EXPECT_EQ(u.read(UART_SCR), 0x5A);
    u.write(UART_LSR, 0x00);  // read-only
    u.write(UART_MSR, 0x00);
    // LCR is still 0x03 with the latch closed, so this byte goes out as data and not into the
    // divisor.
    u.write(UART_DATA, 0xA5);
    EXPECT_EQ(line.sent, std::vector<uint8_t>{0xA5});
    EXPECT_EQ(u.read(UART_LCR), 0x03);
    // Settings given to the constructor count as already in force, so configure() is not called
    // for them.
    EXPECT_TRUE(line.configured.empty());
}

}  // namespace
