// SPDX-License-Identifier: GPL-3.0-or-later
// A Windows serial line under a COM port's UART model, on the Win32
// communications API: \\.\COMn opened exclusively, the line settings as a
// DCB built from the divisor and line control, reads that never wait
// (comm timeouts), RTS and DTR through EscapeCommFunction, CTS through
// GetCommModemStatus, the queues through ClearCommError. The DCB, the
// timeouts and the modem lines found are given back when the line closes
// and on every way out (Ctrl+C, Ctrl+Break, the window closed).
// A line without modem lines (Wine maps a COM port onto a pseudo-terminal
// so: GetCommModemStatus fails, EscapeCommFunction answers
// ERROR_NOT_SUPPORTED) behaves as a pseudo-terminal does on Linux: CTS
// reads 0, RTS writes are ignored.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/host/backend.h"
#include "platform/host/restore.h"
#include "platform/uart.h"

namespace plat::host {

// "COM7" -> "\\.\COM7"; a path given in full stays as it is.
std::string win_port_path(const std::string& name);

// Win32's message for an error code, in UTF-8, without the line end.
std::string win_error_text(unsigned long err);

// Errors that mean the line is no longer there (a USB adapter pulled out).
bool win_line_gone(unsigned long err);

// One COM port as the host opens it, for the programs' line (WinLine) and
// tivoxsim's end of a port alike: \\.\COMn opened exclusively, what it had
// (DCB, time-outs, modem lines) saved and registered with restore, so that
// every way out gives it back.
struct WinPort {
    void* handle = nullptr;             // HANDLE; null while closed
    unsigned long error = 0;            // why the last open failed (Win32)
    const char* failed_call = nullptr;  // and in which call
    bool busy = false;                  // another program holds it: left as it was
    bool modem_lines = false;           // GetCommModemStatus answers (not Wine's pty)
    SavedLine saved;
    int slot = -1;
    unsigned read_wait = ~0u;  // the read time-out now set, ms

    bool is_open() const { return handle != nullptr; }
    // Opens `path` ("COM7" or a path in full): reads that never wait, the
    // input queue emptied. False with error, failed_call and busy set.
    bool open(const std::string& path);
    // Gives back what was found once queued output has left (the name of a
    // call that failed, or null), and closes.
    const char* close();
    // Closes without giving back: the line has gone, nothing is left to give
    // it to.
    void forget();
    // Reads wait up to `ms` for their first byte (0: never); a write that
    // the driver has not taken within 5 s fails. Kept when it is already so.
    bool set_read_wait(unsigned ms);
    // The line settings, after queued output has left, as a UART's new
    // setting applies to the next character: the DCB from the divisor and
    // line control, no flow control of the driver's own, RTS and DTR as
    // `mcr` says where the line has modem lines. The call that failed, or
    // null (GetLastError tells why).
    const char* apply(const LineSettings& s, uint8_t mcr);
    // How many bytes the driver holds for reading; -1 when it cannot tell.
    long input_queued();
    // Reads into buf, waiting up to wait_ms for the first byte; the count
    // read, or -1 when ReadFile failed (GetLastError tells why). A read that
    // waits asks for one byte: Wine ends such a read only when the buffer is
    // full or the time-out is over, so that a byte arriving in a wait for
    // more would be held until the end of the slice.
    long read(uint8_t* buf, std::size_t size, unsigned wait_ms);
};

class WinLine final : public LineBackend {
   public:
    // `initial` and `mcr` are what the UART model starts with; the line gets
    // them when it is opened, at the first register access.
    WinLine(std::string name, LineSettings initial, uint8_t mcr);
    ~WinLine() override;
    WinLine(const WinLine&) = delete;
    WinLine& operator=(const WinLine&) = delete;

    void configure(const LineSettings& s) override;
    void modem(uint8_t mcr) override;
    bool cts() override;
    bool rx_ready() override;
    uint8_t rx_take() override;
    bool tx_empty() override;
    void tx_put(uint8_t byte) override;

    bool is_open() const { return port_.is_open(); }
    bool has_modem_lines() const { return port_.modem_lines; }
    const std::string& name() const { return name_; }

   private:
    bool open_line();
    void close_line(bool give_back);
    bool apply(const LineSettings& s);
    // A call on the line failed: a line that has gone closes (and is tried
    // again once a second), anything else is reported once.
    void failed(const char* call, unsigned long err);
    bool fill(unsigned wait_ms);
    void look();

    std::string name_, path_;
    WinPort port_;
    bool tried_ = false, gone_ = false;
    uint64_t last_try_ns_ = 0;
    static constexpr uint64_t retry_ns = 1000000000;
    LineSettings settings_;
    uint8_t mcr_;
    bool queue_known_ = true;  // ClearCommError tells how much input waits
    std::array<uint8_t, 256> rbuf_{};
    std::size_t rpos_ = 0, rlen_ = 0;
    unsigned idle_ = 0;  // status reads without news
    uint64_t quiet_since_ns_ = 0;
    unsigned looks_ = 0;  // looks at the line since the quiet began
    std::vector<const char*> reported_;
};

}  // namespace plat::host
