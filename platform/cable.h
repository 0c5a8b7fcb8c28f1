// SPDX-License-Identifier: GPL-3.0-or-later
// The far end of a serial line, as the virtual device sees it: the end of the
// simulation's virtual cable, or a host serial line that tivoxsim serves.
// The device's code is sequential (coroutines); it suspends on arm() until a
// byte has arrived, the PC's RTS has changed, its own output has left, or a
// deadline has passed, whichever comes first.
#pragma once

#include <coroutine>
#include <cstdint>

#include "platform/uart.h"

namespace plat {

enum : uint8_t { WAIT_RX = 1, WAIT_RTS = 2, WAIT_TX_IDLE = 4 };

class CableEnd {
   public:
    virtual ~CableEnd() = default;

    virtual uint64_t now_us() = 0;
    virtual void configure(const LineSettings& s) = 0;  // the device's own UART
    virtual bool rx_avail() = 0;
    virtual uint8_t rx_get() = 0;  // only after rx_avail()
    virtual void rx_flush() = 0;
    virtual void tx_put(uint8_t byte) = 0;  // queued, leaves at the line rate
    virtual bool tx_idle() = 0;             // everything queued has left
    virtual void set_cts(bool level) = 0;   // the PC's CTS input
    virtual bool cts() = 0;
    virtual bool rts() = 0;              // the PC's RTS output
    virtual uint32_t rts_changes() = 0;  // counts every change of rts()
    virtual bool has_modem_lines() = 0;  // false on a pseudo-terminal

    // Resume h once: when a condition of `mask` holds (WAIT_RTS: rts_changes()
    // differs from its value at this call) or at deadline_us.
    virtual void arm(uint8_t mask, uint64_t deadline_us, std::coroutine_handle<> h) = 0;

    // A block in the hardware handshake, taken over by the end where it can
    // (takes_bytes()), as a device would do it byte by byte. The PC sees the
    // same at the same times as from a device doing it itself.
    // take_bytes: each byte that comes is stored at buf[n], n counting up,
    // and answered at once by turning CTS over, until n reaches count, or
    // until no byte has come gap_us after the last one was taken.
    // give_bytes: buf[n] goes out, and once the PC has turned RTS over, n
    // counts up and the next goes, until n reaches count, or until the PC
    // has not answered gap_us after a byte was put out.
    // The clock is read as now_us() reads it. At the end h is resumed, or,
    // when that came at once, false is returned and h is not.
    virtual bool takes_bytes() { return false; }
    virtual bool take_bytes(uint8_t* buf, unsigned& n, unsigned count, uint64_t gap_us,
                            std::coroutine_handle<> h) {
        (void)buf, (void)n, (void)count, (void)gap_us, (void)h;
        return false;  // never asked: takes_bytes() is false
    }
    virtual bool give_bytes(const uint8_t* buf, unsigned& n, unsigned count, uint64_t gap_us,
                            std::coroutine_handle<> h) {
        (void)buf, (void)n, (void)count, (void)gap_us, (void)h;
        return false;
    }
};

}  // namespace plat
