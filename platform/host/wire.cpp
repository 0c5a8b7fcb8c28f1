// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/host/wire.h"

#include <algorithm>
#include <cstring>

#include "platform/host/backend.h"
#include "platform/host/report.h"
#include "platform/host/trace.h"

namespace plat {

namespace {

constexpr const char* unix_prefix = "unix:";

// Held output: a far end that takes none of it for this long, or lets this
// much pile up, is gone (the programs write only after the transmitter
// reports empty, and the device waits for an answer to each byte or two, so
// more means a stream that takes nothing at all).
constexpr uint64_t held_give_up_ns = 5000000000ull;
constexpr std::size_t max_held = 4096;

}  // namespace

std::string cable_socket_path(const std::string& port) {
    if (port.compare(0, std::strlen(unix_prefix), unix_prefix) != 0) return {};
    return port.substr(std::strlen(unix_prefix));
}

// ---- the stream ----

WireStream::WireStream(host::Handle fd, std::string trace_name)
    : fd_(fd), trace_name_(std::move(trace_name)) {}

WireStream::~WireStream() {
    if (fd_ != host::no_handle) host::stream_close(fd_);
}

void WireStream::hang_up() {
    if (fd_ == host::no_handle) return;
    host::stream_close(fd_);
    fd_ = host::no_handle;
    out_.clear();
    trace::note(trace_name_, "far end left");
    // The far end's lines drop with it.
    if (far_modem_ & WIRE_RTS) ++far_rts_changes_;
    far_modem_ = 0;
}

bool WireStream::pump() {
    if (fd_ == host::no_handle) return false;
    uint8_t buf[512];
    bool got = false;
    // Each byte on the stream gives at most one data byte, so reading no
    // more than there is room for keeps the input within its bound; a full
    // input leaves the rest in the socket, and the far end waits.
    while (rx_.size() < max_rx) {
        const std::size_t room = std::min(sizeof buf, max_rx - rx_.size());
        long r = host::stream_read(fd_, buf, room);
        if (r > 0) {
            if (trace::on()) trace::bytes_in(trace_name_, buf, static_cast<std::size_t>(r));
            for (long i = 0; i < r; ++i) decode(buf[i]);
            got = true;
            if (static_cast<std::size_t>(r) < room) return got;
            continue;
        }
        if (r == 0) return got;
        hang_up();  // the far end closed, or it is gone
        return true;
    }
    return got;
}

void WireStream::decode(uint8_t b) {
    if (!in_msg_) {
        if (b == WIRE_ESC) {
            in_msg_ = true;
            msg_len_ = 0;
            msg_need_ = 1;
        } else {
            rx_.push_back(garble(b, far_, own_));
        }
        return;
    }
    msg_[msg_len_++] = b;
    if (msg_len_ == 1) {
        switch (b) {
            case WIRE_ESC:
                in_msg_ = false;
                rx_.push_back(garble(WIRE_ESC, far_, own_));
                return;
            case WIRE_MODEM:
                msg_need_ = 2;
                return;
            case WIRE_SETTINGS:
                msg_need_ = 4;
                return;
            default:
                // Not a message of ours: the byte after it is data again.
                in_msg_ = false;
                trace::note(trace_name_, "unknown message on the cable");
                return;
        }
    }
    if (msg_len_ < msg_need_) return;
    in_msg_ = false;
    if (msg_[0] == WIRE_MODEM) {
        uint8_t m = msg_[1] & (WIRE_DTR | WIRE_RTS);
        if ((m ^ far_modem_) & WIRE_RTS) ++far_rts_changes_;
        far_modem_ = m;
    } else {
        far_.divisor = static_cast<uint16_t>(msg_[1] | (msg_[2] << 8));
        far_.lcr = msg_[3] & 0x7F;
    }
}

bool WireStream::flush() {
    while (!out_.empty() && fd_ != host::no_handle) {
        long r = host::stream_write(fd_, out_.data(), out_.size());
        if (r > 0) {
            out_.erase(out_.begin(), out_.begin() + r);
            out_progress_ns_ = monotonic_ns();
            continue;
        }
        if (r == 0) {
            if (monotonic_ns() - out_progress_ns_ < held_give_up_ns) return false;
            trace::note(trace_name_, "the far end takes nothing");
        }
        hang_up();
    }
    return true;
}

// Never waits: what the socket has no room for is held and goes out at the
// next flush, from the status reads of the program or the device's waits,
// which look at the clock and the keyboard meanwhile.
void WireStream::send(const uint8_t* p, std::size_t n) {
    if (fd_ == host::no_handle) return;
    if (out_.empty()) out_progress_ns_ = monotonic_ns();
    if (out_.size() + n > max_held) {
        trace::note(trace_name_, "the far end takes nothing");
        hang_up();
        return;
    }
    out_.insert(out_.end(), p, p + n);
    flush();
}

void WireStream::send_data(uint8_t b) {
    if (trace::on()) trace::bytes_out(trace_name_, &b, 1);
    if (b == WIRE_ESC) {
        static constexpr uint8_t esc[2] = {WIRE_ESC, WIRE_ESC};
        send(esc, 2);
    } else {
        send(&b, 1);
    }
}

void WireStream::send_modem(uint8_t m) {
    if (m == own_modem_) return;
    own_modem_ = m;
    uint8_t msg[3] = {WIRE_ESC, WIRE_MODEM, m};
    send(msg, sizeof msg);
}

void WireStream::set_settings(const LineSettings& s) {
    pump();
    own_ = s;
    uint8_t msg[5] = {WIRE_ESC, WIRE_SETTINGS, static_cast<uint8_t>(s.divisor & 0xFF),
                      static_cast<uint8_t>(s.divisor >> 8), static_cast<uint8_t>(s.lcr & 0x7F)};
    send(msg, sizeof msg);
}

// ---- the program's end ----

// A cable that cannot be reached as it is named (no socket there, a name
// too long) is named at once, at the program's start; it is still tried
// once a second from the first register access on, as below, and its first
// failure there is not named again. Whether anyone listens only a connect
// can tell, and a connect would be a program at tivoxsim's end.
CableLine::CableLine(std::string name, LineSettings initial, uint8_t mcr)
    : name_(std::move(name)), path_(cable_socket_path(name_)), settings_(initial), mcr_(mcr) {
    std::string failure = host::cable_foreseen_failure(path_);
    if (failure.empty()) return;
    host::report("Schnittstelle " + name_ + " kann nicht geöffnet werden: " + failure);
    reported_ = true;
}

CableLine::~CableLine() {
    // What still waits gets one more chance, without waiting for it.
    if (wire_) wire_->flush();
}

// A cable nobody listens on yet, or whose device left, is tried again once a
// second, as a serial line keeps its port while the device is switched off
// and on: a tivoxsim started after the program is found. Each failure is
// reported once, until the cable has been connected again.
bool CableLine::open_cable() {
    if (wire_ && (wire_->connected() || wire_->has_data())) return wire_->connected();
    const uint64_t now = monotonic_ns();
    if (tried_ && now - last_try_ns_ < retry_ns) return false;
    tried_ = true;
    last_try_ns_ = now;
    if (wire_) {
        wire_.reset();
        trace::note(name_, "disconnected");
    }
    std::string failure;
    const host::Handle fd = host::cable_connect(path_, failure);
    if (fd == host::no_handle) {
        if (!reported_)
            host::report("Schnittstelle " + name_ + " kann nicht geöffnet werden: " + failure);
        reported_ = true;
        return false;
    }
    reported_ = false;
    wire_ = std::make_unique<WireStream>(fd, name_);
    trace::note(name_, "connected");
    trace::settings(name_, settings_);
    wire_->set_settings(settings_);
    modem(mcr_);
    return wire_->connected();
}

void CableLine::configure(const LineSettings& s) {
    settings_ = s;
    trace::settings(name_, s);
    if (open_cable()) wire_->set_settings(s);
}

void CableLine::modem(uint8_t mcr) {
    uint8_t before = mcr_;
    mcr_ = mcr;
    if (!open_cable()) return;
    if (trace::on() && ((before ^ mcr) & MCR_RTS)) trace::modem(name_, "RTS", mcr & MCR_RTS);
    uint8_t m =
        static_cast<uint8_t>(((mcr & MCR_DTR) ? WIRE_DTR : 0) | ((mcr & MCR_RTS) ? WIRE_RTS : 0));
    wire_->send_modem(m);
}

// What a quiet wait waits on: the stream, unless its input is full and is
// not read until the program takes some (then the wait is a plain pause).
host::Handle CableLine::wait_fd() const {
    return wire_->buffered() < WireStream::max_rx ? wire_->fd() : host::no_handle;
}

bool CableLine::news(bool got) {
    if (got) quiet_.news();
    return got;
}

bool CableLine::cts() {
    // A cable nobody listens on is a quiet line too: the port search reads
    // its modem status in a loop that looks at the clock on every pass.
    if (!open_cable())
        quiet_.look(host::no_handle, true);
    else if (quiet_.look(wait_fd(), true))
        news(wire_->pump());
    bool level = wire_ && (wire_->far_modem() & WIRE_RTS);
    if (level != cts_last_) {
        cts_last_ = level;
        trace::modem(name_, "CTS", level);
    }
    return level;
}

bool CableLine::rx_ready() {
    if (wire_ && wire_->has_data()) return true;
    if (!open_cable()) {
        quiet_.look(host::no_handle, true);
        return false;
    }
    if (quiet_.look(wait_fd(), true)) news(wire_->pump());
    return wire_->has_data();
}

uint8_t CableLine::rx_take() {
    if (!rx_ready()) return 0;
    return wire_->take();
}

bool CableLine::tx_empty() {
    if (!wire_ || !wire_->held()) return true;
    if (!quiet_.look(wait_fd(), true)) return false;
    if (!wire_->flush()) return false;
    quiet_.news();
    return true;
}

void CableLine::tx_put(uint8_t byte) {
    quiet_.news();
    if (open_cable()) wire_->send_data(byte);
}

}  // namespace plat
