// SPDX-License-Identifier: GPL-3.0-or-later
// A UART of the 8250/16450 family as the programs see it through port I/O.
// Its far side (a host serial line or the simulation's virtual cable) is a
// LineBackend; line settings reach it only when they are complete.
#pragma once

#include <cstdint>

namespace plat {

// UART register offsets and bits the programs use.
enum : uint8_t {
    UART_DATA = 0,
    UART_IER = 1,
    UART_IIR = 2,
    UART_LCR = 3,
    UART_MCR = 4,
    UART_LSR = 5,
    UART_MSR = 6,
    UART_SCR = 7
};
// Line control: word length 5..8 in the low two bits (length - 5), then
// these; mark and space parity are parity with the stick bit.
enum : uint8_t {
    LCR_STOP2 = 0x04,
    LCR_PARITY = 0x08,
    LCR_EVEN = 0x10,
    LCR_STICK = 0x20,
    LCR_DLAB = 0x80
};
enum : uint8_t { MCR_DTR = 0x01, MCR_RTS = 0x02 };
enum : uint8_t { LSR_DR = 0x01, LSR_THRE = 0x20, LSR_TEMT = 0x40 };
enum : uint8_t { MSR_DCTS = 0x01, MSR_CTS = 0x10 };

struct LineSettings {
    uint16_t divisor = 12;  // 115200 / rate
    uint8_t lcr = 0x03;     // word length, stop bits, parity (no DLAB bit)

    uint32_t baud() const { return divisor ? 115200u / divisor : 115200u; }
    unsigned data_bits() const { return 5u + (lcr & 0x03u); }
    unsigned stop_bits() const { return (lcr & 0x04u) ? 2u : 1u; }
    bool parity() const { return (lcr & 0x08u) != 0; }
    // Bits on the wire for one character: start, data, parity, stop.
    unsigned frame_bits() const { return 1u + data_bits() + (parity() ? 1u : 0u) + stop_bits(); }
    bool operator==(const LineSettings&) const = default;
};

// What a receiver set to `heard` makes of a character sent with `sent`: a
// faster sender's character looks like a short glitch (all ones), a slower
// sender's like a long start bit (all zeros), another format flips the top
// bit. Both far sides of a line that carries settings with its bytes (the
// simulation's cable, the socket cable to tivoxsim) garble by this rule.
inline uint8_t garble(uint8_t byte, const LineSettings& sent, const LineSettings& heard) {
    if (sent == heard) return byte;
    if (sent.baud() > heard.baud()) return 0xFF;
    if (sent.baud() < heard.baud()) return 0x00;
    return static_cast<uint8_t>(byte ^ 0x80);
}

class LineBackend {
   public:
    virtual ~LineBackend() = default;
    virtual void configure(const LineSettings& s) = 0;
    virtual void modem(uint8_t mcr) = 0;  // DTR and RTS bits
    virtual bool cts() = 0;
    virtual bool rx_ready() = 0;
    virtual uint8_t rx_take() = 0;  // only after rx_ready()
    virtual bool tx_empty() = 0;
    virtual void tx_put(uint8_t byte) = 0;
};

class Uart8250 {
   public:
    explicit Uart8250(LineBackend& backend, LineSettings found = {}, uint8_t mcr = 0)
        : be_(&backend), settings_(found), latch_(found.divisor), lcr_(found.lcr), mcr_(mcr) {}

    uint8_t read(uint8_t offset);
    // The modem status a read would give, without clearing its change bit.
    uint8_t peek_msr() { return peek_msr(be_->cts()); }
    // The same two with the CTS level given by a caller that knows it.
    uint8_t peek_msr(bool cts) const {
        return static_cast<uint8_t>((cts ? MSR_CTS : 0) | (cts != last_cts_ ? MSR_DCTS : 0));
    }
    // The data register as read() gives it, with the received byte (if one
    // is there) handed over by a caller that knows it.
    uint8_t read_data(bool ready, uint8_t byte) {
        if (lcr_ & LCR_DLAB) return static_cast<uint8_t>(latch_ & 0xFF);
        if (ready) rbr_ = byte;
        return rbr_;
    }
    uint8_t read_msr(bool cts) {
        uint8_t v = peek_msr(cts);
        last_cts_ = cts;
        return v;
    }
    void write(uint8_t offset, uint8_t value);

    const LineSettings& settings() const { return settings_; }
    uint8_t ier() const { return ier_; }
    uint8_t mcr() const { return mcr_; }
    uint8_t lcr() const { return lcr_; }
    LineBackend& backend() { return *be_; }

   private:
    void apply();

    LineBackend* be_;
    LineSettings settings_;  // as last handed to the backend
    uint16_t latch_ = 12;    // divisor latch contents
    uint8_t lcr_ = 0x03, mcr_ = 0, ier_ = 0, scr_ = 0;
    uint8_t rbr_ = 0;
    bool last_cts_ = false;
};

}  // namespace plat
