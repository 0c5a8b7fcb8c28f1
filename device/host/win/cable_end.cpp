// SPDX-License-Identifier: GPL-3.0-or-later
// tivoxsim's end of a Windows COM port (see cable_end.h): the port opened,
// set and given back as the programs' line does it (WinPort), with the
// null-modem wiring of the device's side on top: set_cts() drives the
// line's RTS through EscapeCommFunction, rts() reads the line's CTS through
// GetCommModemStatus. A line without modem lines (Wine maps a COM port onto
// a pseudo-terminal so) works as a pseudo-terminal master does on POSIX:
// CTS writes are ignored, RTS reads 0.
#include "device/host/cable_end.h"

#include <windows.h>

#include <algorithm>
#include <cstring>

#include "platform/host/report.h"
#include "platform/host/trace.h"

namespace plat {

namespace {

HANDLE h_of(void* p) {
    return static_cast<HANDLE>(p);
}

// While waiting for a modem line or the transmitter, look again this often.
constexpr int line_slice_ms = 1;

// A wait for a modem line or the transmitter looks without sleeping for so
// long after it was armed: Windows' Sleep(1) lasts up to a timer step of
// 15.6 ms, and in the hardware handshake the device waits for the PC's RTS
// once per byte, which the PC turns over within microseconds. A longer wait
// (nothing happens: the PC is idle) sleeps in slices as on the other host.
constexpr uint64_t line_spin_us = 2000;

// A read that found nothing stands for this long unless a wait on the line
// ends first (as on the other host: the device's code asks for data two or
// three times in a row before it waits).
constexpr uint64_t empty_stands_us = 20;

// What a modem control request answers on a line that has none.
bool no_modem_lines(DWORD err) {
    return err == ERROR_NOT_SUPPORTED || err == ERROR_INVALID_PARAMETER;
}

// RTS up, as the device's CTS output is after open_port; DTR always up.
uint8_t mcr_for(bool cts) {
    return static_cast<uint8_t>(MCR_DTR | (cts ? MCR_RTS : 0));
}

}  // namespace

std::unique_ptr<HostCableEnd> HostCableEnd::open_port(const std::string& path) {
    std::unique_ptr<HostCableEnd> e(new HostCableEnd);
    e->start_ns_ = monotonic_ns();
    e->trace_name_ = path;
    if (!e->port_.open(path)) {
        e->error_ = static_cast<int>(e->port_.error);
        e->busy_ = e->port_.busy;
        return e;
    }
    e->modem_ = e->port_.modem_lines;
    // Both of the device's outputs up, as a port opened on the other host
    // has them.
    e->cts_ = e->modem_;
    if (const char* call = e->port_.apply(LineSettings{}, mcr_for(e->cts_))) e->modem_failed(call);
    if (e->modem_) {
        DWORD st = 0;
        if (GetCommModemStatus(h_of(e->port_.handle), &st))
            e->rts_level_ = (st & MS_CTS_ON) != 0;
        else
            e->modem_failed("GetCommModemStatus");
    }
    return e;
}

HostCableEnd::~HostCableEnd() {
    // What was found, once the bytes still queued have left.
    if (const char* call = port_.close()) modem_failed(call);
}

bool HostCableEnd::ok() const {
    return port_.is_open();
}

std::string HostCableEnd::failure() const {
    return error_ ? host::win_error_text(static_cast<unsigned long>(error_)) : std::string();
}

void HostCableEnd::configure(const LineSettings& s) {
    trace::settings(trace_name_, s);
    if (!port_.is_open()) return;
    if (const char* call = port_.apply(s, mcr_for(cts_))) modem_failed(call);
}

// Reads up to `want` bytes of what the line holds into the buffer, waiting
// up to wait_ms for the first; false when nothing came.
bool HostCableEnd::read_into_buffer(unsigned wait_ms, std::size_t want) {
    const long n = port_.read(rbuf_.data(), std::min(want, rbuf_.size()), wait_ms);
    if (n < 0) {
        modem_failed("ReadFile");
        return false;
    }
    if (n == 0) return false;
    rpos_ = 0;
    rlen_ = static_cast<std::size_t>(n);
    if (trace::on()) trace::bytes_in(trace_name_, rbuf_.data(), rlen_);
    return true;
}

bool HostCableEnd::rx_avail() {
    if (rpos_ < rlen_) return true;
    if (!port_.is_open()) return false;
    if (found_empty_ && now_us() - found_empty_us_ < empty_stands_us) return false;
    // The driver's queue first, and a read of no more than it holds: under
    // Wine these cost no round trip to its server, a read that asks for
    // more than is there two (as in the programs' line).
    const long queued = port_.input_queued();
    const bool got =
        queued != 0 &&
        read_into_buffer(0, queued > 0 ? static_cast<std::size_t>(queued) : rbuf_.size());
    found_empty_ = !got;
    if (!got) found_empty_us_ = now_us();
    return got;
}

uint8_t HostCableEnd::rx_get() {
    if (!rx_avail()) return 0;
    return rbuf_[rpos_++];
}

void HostCableEnd::rx_flush() {
    rpos_ = rlen_ = 0;
    if (!port_.is_open()) return;
    PurgeComm(h_of(port_.handle), PURGE_RXCLEAR);
    uint8_t sink[256];
    while (port_.read(sink, sizeof sink, 0) > 0) {
    }
}

void HostCableEnd::tx_put(uint8_t byte) {
    if (trace::on()) trace::bytes_out(trace_name_, &byte, 1);
    if (!port_.is_open()) return;
    DWORD n = 0;
    if (!WriteFile(h_of(port_.handle), &byte, 1, &n, nullptr))
        modem_failed("WriteFile");
    else if (n != 1) {
        SetLastError(ERROR_TIMEOUT);  // the driver took nothing within its 5 s
        modem_failed("WriteFile");
    }
}

bool HostCableEnd::tx_idle() {
    if (!port_.is_open()) return true;
    DWORD errors = 0;
    COMSTAT st{};
    return !ClearCommError(h_of(port_.handle), &errors, &st) || st.cbOutQue == 0;
}

void HostCableEnd::set_cts(bool level) {
    cts_ = level;
    trace::modem(trace_name_, "CTS", level);
    if (!modem_) return;
    if (EscapeCommFunction(h_of(port_.handle), level ? SETRTS : CLRRTS)) return;
    if (no_modem_lines(GetLastError()))
        modem_ = false;  // none there after all: ignored, as over a pseudo-terminal
    else
        modem_failed("EscapeCommFunction");
}

// Windows keeps no count of CTS changes that a plain call could read (only
// WaitCommEvent reports them, and it blocks on a port opened for plain
// reads and writes): changes are counted as seen between looks, as on a
// POSIX port without TIOCGICOUNT.
void HostCableEnd::poll_rts() {
    if (!modem_) return;
    DWORD st = 0;
    if (!GetCommModemStatus(h_of(port_.handle), &st)) {
        modem_failed("GetCommModemStatus");
        return;
    }
    const bool level = (st & MS_CTS_ON) != 0;
    if (level != rts_level_) {
        trace::modem(trace_name_, "RTS", level);
        ++rts_changes_;
    }
    rts_level_ = level;
}

// A call on the line that failed: reported once, the line goes on without it.
void HostCableEnd::modem_failed(const char* call) {
    const DWORD err = GetLastError();
    if (modem_failed_) return;
    modem_failed_ = true;
    host::report("Schnittstelle " + trace_name_ + ": " + call + ": " + host::win_error_text(err));
}

void HostCableEnd::arm(uint8_t mask, uint64_t deadline_us, std::coroutine_handle<> h) {
    armed_us_ = now_us();
    wait_.arm(mask, deadline_us, rts_changes(), h);
}

bool HostCableEnd::step(int max_wait_ms) {
    return wait_.step(
        max_wait_ms, [this] { return now_us(); }, [this] { return condition_holds(); },
        [this](int wait_ms) {
            found_empty_ = false;  // what the wait saw is read at the next look
            const bool on_line = (wait_.mask & WAIT_TX_IDLE) || ((wait_.mask & WAIT_RTS) && modem_);
            if (on_line) {
                if (now_us() - armed_us_ < line_spin_us) {
                    SwitchToThread();  // the answer comes within the spin, as a rule
                    return;
                }
                wait_ms = std::min(wait_ms, line_slice_ms);
            }
            // Data ends a wait on the line at once; without a line, or
            // waiting for what no read tells, a sleep.
            if (port_.is_open() && (wait_.mask & WAIT_RX))
                read_into_buffer(static_cast<unsigned>(std::max(wait_ms, 1)), 1);
            else
                Sleep(static_cast<DWORD>(std::max(wait_ms, 1)));
        });
}

}  // namespace plat
