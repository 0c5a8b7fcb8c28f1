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
#include "platform/uart.h"

namespace plat::host {

// "COM7" -> "\\.\COM7"; a path given in full stays as it is.
std::string win_port_path(const std::string& name);

// Win32's message for an error code, in UTF-8, without the line end.
std::string win_error_text(unsigned long err);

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

    bool is_open() const { return handle_ != nullptr; }
    bool has_modem_lines() const { return modem_lines_; }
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
    void set_read_wait(unsigned ms);

    std::string name_, path_;
    void* handle_ = nullptr;  // HANDLE; null while closed
    int slot_ = -1;
    bool tried_ = false, gone_ = false;
    uint64_t last_try_ns_ = 0;
    static constexpr uint64_t retry_ns = 1000000000;
    LineSettings settings_;
    uint8_t mcr_;
    bool modem_lines_ = true;
    unsigned read_wait_ = 0;   // the read time-out now set, ms
    bool queue_known_ = true;  // ClearCommError tells how much input waits
    std::array<uint8_t, 256> rbuf_{};
    std::size_t rpos_ = 0, rlen_ = 0;
    unsigned idle_ = 0;  // status reads without news
    uint64_t quiet_since_ns_ = 0;
    unsigned looks_ = 0;  // looks at the line since the quiet began
    std::vector<const char*> reported_;
    SavedLine saved_;
};

}  // namespace plat::host
