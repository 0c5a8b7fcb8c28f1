// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/host/win/line.h"

#include <windows.h>

#include <algorithm>
#include <cstring>

#include "platform/host/port_map.h"
#include "platform/host/report.h"
#include "platform/host/restore.h"
#include "platform/host/trace.h"
#include "platform/win_text.h"

namespace plat::host {

std::string win_port_path(const std::string& name) {
    if (name.starts_with("\\\\")) return name;
    return "\\\\.\\" + name;
}

std::string win_error_text(unsigned long err) {
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, err, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text;
    if (n && buf) {
        int len =
            WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
        text.resize(static_cast<std::size_t>(len));
        WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), text.data(), len, nullptr,
                            nullptr);
        LocalFree(buf);
    }
    while (!text.empty() &&
           (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    if (text.empty()) text = "Fehler " + std::to_string(err);
    return text;
}

bool win_line_gone(unsigned long e) {
    switch (e) {
        case ERROR_BAD_COMMAND:
        case ERROR_GEN_FAILURE:
        case ERROR_OPERATION_ABORTED:
        case ERROR_ACCESS_DENIED:
        case ERROR_INVALID_HANDLE:
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_DEV_NOT_EXIST:
        case ERROR_FILE_NOT_FOUND:
            return true;
        default:
            return false;
    }
}

namespace {

using plat::win::wide;

HANDLE h_of(void* p) {
    return static_cast<HANDLE>(p);
}

// The DCB for a line setting, from the one found: binary, no flow control
// of any kind, no character replaced or dropped, parity as written (mark
// and space through the stick bit), RTS and DTR as the modem control says.
DCB dcb_for(DCB d, const LineSettings& s, uint8_t mcr) {
    d.DCBlength = sizeof d;
    d.BaudRate = s.baud();
    d.ByteSize = static_cast<BYTE>(s.data_bits());
    if (!s.parity())
        d.Parity = NOPARITY;
    else if (s.lcr & LCR_STICK)
        d.Parity = (s.lcr & LCR_EVEN) ? SPACEPARITY : MARKPARITY;
    else
        d.Parity = (s.lcr & LCR_EVEN) ? EVENPARITY : ODDPARITY;
    d.StopBits =
        s.stop_bits() == 1 ? ONESTOPBIT : (s.data_bits() == 5 ? ONE5STOPBITS : TWOSTOPBITS);
    d.fBinary = TRUE;
    d.fParity = s.parity() ? TRUE : FALSE;
    d.fOutxCtsFlow = FALSE;
    d.fOutxDsrFlow = FALSE;
    d.fDtrControl = (mcr & MCR_DTR) ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    d.fRtsControl = (mcr & MCR_RTS) ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    d.fDsrSensitivity = FALSE;
    d.fTXContinueOnXoff = TRUE;
    d.fOutX = FALSE;
    d.fInX = FALSE;
    d.fErrorChar = FALSE;
    d.fNull = FALSE;
    d.fAbortOnError = FALSE;
    return d;
}

// Reads before the waiting starts, and then one look in so many reads (as
// the quiet wait on the other hosts): a look may wait on the line, which
// arriving data ends at once.
constexpr unsigned idle_run = 1024;
// Where a read costs a round trip to another process (Wine's server, over a
// pseudo-terminal: some 50 us), the run before the waiting is shorter: every
// byte sent starts it anew, and a thousand such reads would cost a program
// that only waits a sixth of a core. Data ends the wait at once there.
constexpr unsigned idle_run_no_modem = 32;
constexpr unsigned idle_every = 128;
constexpr unsigned slice_ms = 2;
constexpr unsigned long_slice_ms = 8;
// Where data alone is news, every look waits, and each wake costs Wine two
// round trips to its server over a pseudo-terminal: so a look only every
// 512 reads, and a wait of 32 ms in it. A thousand idle polls take as long
// as with a wait of 8 ms every 128 reads, with a quarter of the wakes (some
// 30 a second instead of 120); a byte that arrives ends the wait at once,
// so none is later. 32 ms is below a tick of 54.9 ms, and above Windows'
// own timer step of 15.6 ms, which a shorter wait may be rounded up to.
constexpr unsigned idle_every_no_modem = 512;
constexpr unsigned slice_ms_no_modem = 32;
constexpr unsigned long_looks = 4;
constexpr uint64_t quiet_before_longer_ns = 100000000;
constexpr uint64_t quiet_before_long_ns = 5000000;
// A byte the line's driver has not taken within this time fails.
constexpr DWORD write_timeout_ms = 5000;

}  // namespace

bool WinPort::open(const std::string& path) {
    if (handle) return true;
    error = 0;
    failed_call = nullptr;
    busy = false;
    HANDLE h = CreateFileW(wide(win_port_path(path)).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        failed_call = "CreateFileW";
        busy = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
        return false;
    }
    DCB found{};
    found.DCBlength = sizeof found;
    COMMTIMEOUTS found_timeouts{};
    if (!GetCommState(h, &found) || !GetCommTimeouts(h, &found_timeouts)) {
        error = GetLastError();
        failed_call = "GetCommState";
        CloseHandle(h);
        return false;
    }
    DWORD st;
    modem_lines = GetCommModemStatus(h, &st) != 0;
    SavedLine s;
    s.handle = reinterpret_cast<std::intptr_t>(h);
    std::memcpy(s.dcb, &found, sizeof found);
    std::memcpy(s.timeouts, &found_timeouts, sizeof found_timeouts);
    s.rts = found.fRtsControl != RTS_CONTROL_DISABLE;
    s.dtr = found.fDtrControl != DTR_CONTROL_DISABLE;
    s.modem_lines = modem_lines;
    saved = s;
    handle = h;
    slot = register_line(saved);
    read_wait = ~0u;
    set_read_wait(0);
    PurgeComm(h, PURGE_RXCLEAR);
    return true;
}

const char* WinPort::close() {
    if (!handle) return nullptr;
    // Still registered while it is given back, so that a way out during the
    // drain gives it back once more instead of leaving it as the program set it.
    const char* call = restore_line(saved, true);
    const DWORD err = GetLastError();
    forget();
    SetLastError(err);
    return call;
}

void WinPort::forget() {
    if (!handle) return;
    unregister_line(slot);
    slot = -1;
    CloseHandle(h_of(handle));
    handle = nullptr;
}

bool WinPort::set_read_wait(unsigned ms) {
    if (ms == read_wait) return true;
    // MAXDWORD, 0, 0: a read returns at once with what is there; MAXDWORD,
    // MAXDWORD, n: it waits up to n ms for the first byte, no longer.
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = MAXDWORD;
    t.ReadTotalTimeoutMultiplier = ms ? MAXDWORD : 0;
    t.ReadTotalTimeoutConstant = ms;
    t.WriteTotalTimeoutMultiplier = 0;
    t.WriteTotalTimeoutConstant = write_timeout_ms;
    if (!SetCommTimeouts(h_of(handle), &t)) return false;
    read_wait = ms;
    return true;
}

const char* WinPort::apply(const LineSettings& s, uint8_t mcr) {
    HANDLE h = h_of(handle);
    DCB d{};
    d.DCBlength = sizeof d;
    if (!GetCommState(h, &d)) return "GetCommState";
    FlushFileBuffers(h);
    DCB want = dcb_for(d, s, modem_lines ? mcr : (MCR_DTR | MCR_RTS));
    if (!SetCommState(h, &want)) {
        // A line without modem lines may refuse the control modes: the
        // settings alone, the lines as they are.
        want.fDtrControl = d.fDtrControl;
        want.fRtsControl = d.fRtsControl;
        if (!SetCommState(h, &want)) return "SetCommState";
    }
    return nullptr;
}

long WinPort::input_queued() {
    DWORD errors = 0;
    COMSTAT st{};
    if (!ClearCommError(h_of(handle), &errors, &st)) return -1;
    return static_cast<long>(st.cbInQue);
}

long WinPort::read(uint8_t* buf, std::size_t size, unsigned wait_ms) {
    // The time-out as asked even when input waits: Wine's read, finding
    // a byte at once, still waits out a time-out set for more.
    if (!set_read_wait(wait_ms)) return -1;
    const DWORD want = wait_ms ? 1 : static_cast<DWORD>(size);
    DWORD n = 0;
    const uint64_t before = wait_ms ? monotonic_ns() : 0;
    if (!ReadFile(h_of(handle), buf, want, &n, nullptr)) return -1;
    // A driver that does not wait as asked (it returned at once): a sleep
    // instead, so that a quiet loop still costs next to nothing.
    if (n == 0 && wait_ms && monotonic_ns() - before < wait_ms * 500000ull) Sleep(wait_ms);
    return static_cast<long>(n);
}

WinLine::WinLine(std::string name, LineSettings initial, uint8_t mcr)
    : name_(std::move(name)), path_(win_port_path(name_)), settings_(initial), mcr_(mcr) {}

WinLine::~WinLine() {
    close_line(true);
}

bool WinLine::open_line() {
    if (port_.is_open()) return true;
    const uint64_t now = monotonic_ns();
    if (gone_ && now - last_try_ns_ < retry_ns) return false;
    if (tried_ && !gone_) return false;
    const bool first = !tried_;
    tried_ = true;
    last_try_ns_ = now;
    if (!port_.open(path_)) {
        if (first) {
            if (port_.busy)
                host::report("Schnittstelle " + name_ +
                             " wird von einem anderen Programm benutzt und bleibt unverändert.");
            else
                host::report("Schnittstelle " + name_ + " kann nicht geöffnet werden: " +
                             port_.failed_call + ": " + win_error_text(port_.error));
        }
        return false;
    }
    if (gone_) trace::note(name_, "back");
    gone_ = false;
    trace::note(name_, port_.modem_lines ? "opened" : "opened (no modem lines)");
    if (!apply(settings_)) return port_.is_open();
    return true;
}

void WinLine::close_line(bool give_back) {
    if (!port_.is_open()) return;
    if (!give_back) {
        port_.forget();
        return;
    }
    // What was found, once the bytes still queued have left.
    if (const char* call = port_.close()) failed(call, GetLastError());
}

bool WinLine::apply(const LineSettings& s) {
    if (const char* call = port_.apply(s, mcr_)) {
        failed(call, GetLastError());
        return false;
    }
    trace::settings(name_, s);
    return true;
}

void WinLine::failed(const char* call, unsigned long err) {
    if (win_line_gone(err)) {
        // Nothing to give back to: the line is closed and tried again.
        port_.forget();
        gone_ = true;
        last_try_ns_ = monotonic_ns();
        rpos_ = rlen_ = 0;
        reported_.clear();
        trace::note(name_, "hung up");
        host::report("Schnittstelle " + name_ +
                     " ist nicht mehr verbunden; sie wird wieder geöffnet, sobald sie zurück ist.");
        return;
    }
    if (std::find(reported_.begin(), reported_.end(), call) != reported_.end()) return;
    reported_.push_back(call);
    host::report("Schnittstelle " + name_ + ": " + call + ": " + win_error_text(err));
}

void WinLine::configure(const LineSettings& s) {
    settings_ = s;
    if (!open_line()) return;
    apply(s);
}

void WinLine::modem(uint8_t mcr) {
    const uint8_t changed = mcr ^ mcr_;
    mcr_ = mcr;
    if (!changed) return;
    idle_ = 0;
    if (!open_line() || !port_.modem_lines) return;
    HANDLE h = h_of(port_.handle);
    auto set = [&](uint8_t bit, DWORD on, DWORD off, const char* what) {
        if (!(changed & bit)) return;
        if (EscapeCommFunction(h, (mcr & bit) ? on : off)) {
            trace::modem(name_, what, (mcr & bit) != 0);
            return;
        }
        const DWORD err = GetLastError();
        if (err == ERROR_NOT_SUPPORTED || err == ERROR_INVALID_PARAMETER)
            port_.modem_lines = false;  // none there: ignored, as on a pseudo-terminal
        else
            failed("EscapeCommFunction", err);
    };
    set(MCR_RTS, SETRTS, CLRRTS, "RTS");
    if (port_.is_open()) set(MCR_DTR, SETDTR, CLRDTR, "DTR");
}

// CTS is read with a plain GetCommModemStatus each time the UART model's
// modem status register is read, that is once per byte in the hardware
// handshake. Kept so, for these reasons:
// - On Windows the call is IOCTL_SERIAL_GET_MODEMSTATUS, which the serial
//   driver answers at once from the UART's modem status register (Microsoft's
//   documentation: the request "updates the modem status, and returns the
//   value of the modem status register"); it waits for nothing on the line.
//   What a USB adapter's driver answers it from is its own affair: untried.
// - Under Wine it is one ioctl (TIOCMGET) on the port. On a line without
//   modem lines (a pseudo-terminal) it fails and costs a round trip to Wine's
//   server besides (some 50 us, bench/win/line_calls_win.cpp); there it is
//   made once, when the line opens, and never again (cts() reads 0 below).
// - WaitCommEvent with EV_CTS blocks until an event on a port opened for
//   plain reads and writes: it needs overlapped I/O on every call of the
//   line. And a level kept from its events would be the level of the last
//   event delivered, not the line's level when the byte goes, which the
//   handshake needs: an event comes after its change.
bool WinLine::cts() {
    if (!open_line()) return false;
    if (!port_.modem_lines) {
        // No CTS to read: the poll counts as a quiet status read.
        if (rpos_ >= rlen_) look();
        return false;
    }
    DWORD st = 0;
    if (!GetCommModemStatus(h_of(port_.handle), &st)) {
        failed("GetCommModemStatus", GetLastError());
        return false;
    }
    return (st & MS_CTS_ON) != 0;
}

bool WinLine::fill(unsigned wait_ms) {
    if (!port_.is_open()) return false;
    std::size_t want = rbuf_.size();
    if (wait_ms == 0 && queue_known_) {
        // A look without a wait first asks the driver how much input it
        // holds, and reads only when there is some, and no more than that:
        // under Wine a read that asks for more than is there costs two round
        // trips to its server (it looks up the time-outs and waits for the
        // rest), this question and a read of what is there none (seen with
        // strace). After every byte sent a run of such looks comes before
        // the waiting, and in the software handshake every echo is read so.
        const long queued = port_.input_queued();
        if (queued == 0) return false;
        if (queued > 0) want = std::min(want, static_cast<std::size_t>(queued));
        if (queued < 0) {
            if (const DWORD err = GetLastError(); win_line_gone(err)) {
                failed("ClearCommError", err);
                return false;
            }
            queue_known_ = false;  // reads alone from now on
        }
    }
    // The bytes after a waiting read's first come with the next look, which
    // does not wait.
    const long n = port_.read(rbuf_.data(), want, wait_ms);
    if (n < 0) {
        const DWORD err = GetLastError();
        failed(port_.read_wait == wait_ms ? "ReadFile" : "SetCommTimeouts", err);
        return false;
    }
    if (n == 0) return false;
    rpos_ = 0;
    rlen_ = static_cast<std::size_t>(n);
    trace::bytes_in(name_, rbuf_.data(), rlen_);
    return true;
}

// A status read without news (see the quiet wait on the other hosts): the
// first reads each look at the line; once it has been quiet for a while,
// only one read in so many does, and that look may wait on the line for a
// slice, which arriving data ends at once. Bytes found go into the buffer.
void WinLine::look() {
    ++idle_;
    unsigned wait = 0;
    const unsigned run = port_.modem_lines ? idle_run : idle_run_no_modem;
    if (idle_ >= run) {
        if (idle_ == run) {
            quiet_since_ns_ = monotonic_ns();
            looks_ = 0;
        }
        // Where data alone is news (no modem lines), the long slices from
        // the start; on a real port, whose CTS changes do not end a read's
        // wait, short ones until the line has been quiet a while.
        const bool wakes_on_change = !port_.modem_lines;
        if ((idle_ - run) % (wakes_on_change ? idle_every_no_modem : idle_every) != 0) return;
        const uint64_t quiet_for = monotonic_ns() - quiet_since_ns_;
        if (wakes_on_change)
            wait = slice_ms_no_modem;  // every look waits: data ends the wait at once
        else if (quiet_for < quiet_before_long_ns)
            wait = 0;
        else if (quiet_for >= quiet_before_longer_ns)
            wait = (looks_++ % long_looks == 0) ? long_slice_ms : 0;
        else
            wait = slice_ms;
    }
    if (fill(wait)) idle_ = 0;
}

bool WinLine::rx_ready() {
    if (rpos_ < rlen_) return true;
    if (!open_line()) return false;
    look();
    return rpos_ < rlen_;
}

uint8_t WinLine::rx_take() {
    idle_ = 0;
    return rpos_ < rlen_ ? rbuf_[rpos_++] : 0;
}

bool WinLine::tx_empty() {
    // Writes are taken whole before tx_put returns.
    return true;
}

void WinLine::tx_put(uint8_t byte) {
    idle_ = 0;
    if (!open_line()) return;
    DWORD n = 0;
    if (!WriteFile(h_of(port_.handle), &byte, 1, &n, nullptr)) {
        failed("WriteFile", GetLastError());
        return;
    }
    if (n != 1) {
        failed("WriteFile", ERROR_TIMEOUT);
        return;
    }
    trace::bytes_out(name_, &byte, 1);
}

std::unique_ptr<LineBackend> open_line(const std::string& path, LineSettings initial, uint8_t mcr) {
    return std::make_unique<WinLine>(path, initial, mcr);
}

// Windows' COM1 to COM4, up to the highest of them that Windows has: the
// others keep their numbers (a program's COM3 is Windows' COM3).
std::vector<std::string> found_ports() {
    return scan_ports();  // port_map.cpp
}

}  // namespace plat::host
