// SPDX-License-Identifier: GPL-3.0-or-later
// What the device's end of a host serial line does the same on every host:
// its clock, what it knows of the PC's RTS, and when its armed wait is over.
#include "device/host/cable_end.h"
#include "platform/host/backend.h"

namespace plat {

uint64_t HostCableEnd::now_us() {
    return (monotonic_ns() - start_ns_) / 1000u;
}

bool HostCableEnd::rts() {
    poll_rts();
    return rts_level_;
}

// Counted as of the last wait: a change that comes in after the device's
// last byte must not be taken as seen before the device waits for it.
uint32_t HostCableEnd::rts_changes() {
    return rts_changes_;
}

bool HostCableEnd::condition_holds() {
    if ((wait_.mask & WAIT_RX) && rx_avail()) return true;
    if (wait_.mask & WAIT_RTS) {
        poll_rts();
        if (rts_changes_ != wait_.rts_at_arm) return true;
    }
    if ((wait_.mask & WAIT_TX_IDLE) && tx_idle()) return true;
    return now_us() >= wait_.deadline_us;
}

}  // namespace plat
