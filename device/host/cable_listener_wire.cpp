// SPDX-License-Identifier: GPL-3.0-or-later
// The part of the cable's listening end that both hosts share: the stream
// of the program connected, as the device's line. The socket, accepting a
// program and waiting are the host's (cable_listener.cpp on POSIX,
// win/cable_listener.cpp on Windows).
#include "device/host/cable_listener.h"
#include "platform/host/trace.h"

namespace plat {

void CableListener::pump() {
    if (!wire_ || !wire_->connected()) accept_one();
    if (wire_) {
        wire_->flush();
        wire_->pump();
    }
}

void CableListener::configure(const LineSettings& s) {
    settings_ = s;
    trace::settings("cable", s);
    if (wire_) wire_->set_settings(s);
}

bool CableListener::rx_avail() {
    if (wire_ && wire_->has_data()) return true;
    // The device's code does not wait while it finds input, and tivoxsim
    // looks at its stop request and keyboard only between the device's
    // waits: after an input's worth of bytes taken without a wait (a peer
    // that floods the cable), the socket is read again only in a wait.
    if (taken_since_wait_ >= WireStream::max_rx) return false;
    pump();
    if (wire_ && wire_->has_data()) return true;
    taken_since_wait_ = 0;  // the stream ran dry: the device may look again
    return false;
}

uint8_t CableListener::rx_get() {
    if (!rx_avail()) return 0;
    ++taken_since_wait_;
    return wire_->take();
}

void CableListener::rx_flush() {
    pump();
    if (wire_) wire_->drop_data();
}

void CableListener::tx_put(uint8_t byte) {
    if (wire_) wire_->send_data(byte);
}

bool CableListener::tx_idle() {
    return !wire_ || wire_->flush();
}

void CableListener::set_cts(bool level) {
    cts_ = level;
    trace::modem("cable", "CTS", level);
    if (wire_) wire_->send_modem(level ? WIRE_RTS | WIRE_DTR : WIRE_DTR);
}

bool CableListener::rts() {
    pump();
    return wire_ && (wire_->far_modem() & WIRE_RTS);
}

// Counted as of the last wait: a change that comes in after the device's
// last byte must not be taken as seen before the device waits for it.
uint32_t CableListener::rts_changes() {
    return counted_rts();
}

uint32_t CableListener::counted_rts() {
    if (!wire_) return rts_changes_;
    uint32_t now = wire_->far_rts_changes();
    rts_changes_ += now - rts_seen_;
    rts_seen_ = now;
    return rts_changes_;
}

void CableListener::arm(uint8_t mask, uint64_t deadline_us, std::coroutine_handle<> h) {
    wait_.arm(mask, deadline_us, counted_rts(), h);
}

bool CableListener::condition_holds() {
    pump();
    if ((wait_.mask & WAIT_RX) && rx_avail()) return true;
    if ((wait_.mask & WAIT_RTS) && rts_changes() != wait_.rts_at_arm) return true;
    if ((wait_.mask & WAIT_TX_IDLE) && tx_idle()) return true;
    return now_us() >= wait_.deadline_us;
}

}  // namespace plat
