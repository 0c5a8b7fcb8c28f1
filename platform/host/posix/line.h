// SPDX-License-Identifier: GPL-3.0-or-later
// The POSIX host's serial line under a COM port's UART model, written on
// termios and ioctl directly. It serves native ports, USB adapters and pseudo-terminals
// (which have no modem lines: CTS reads 0, RTS writes are ignored).
#pragma once

#include <termios.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/backend.h"
#include "platform/host/quiet.h"
#include "platform/host/restore.h"
#include "platform/uart.h"

namespace plat {

// The termios for a line setting, built from scratch: raw, CLOCAL|CREAD, no
// hardware or software flow control, no stripping, parity bits as written
// (mark and space through CMSPAR). A rate that termios cannot name becomes
// the nearest standard rate.
termios host_termios(const LineSettings& s);
speed_t host_speed(uint32_t baud);

// One opened host line: taken exclusively (an advisory lock and exclusive
// mode), made raw, and given back as found (termios, modem lines, serial
// flags, exclusive mode off) when it is destroyed or the program ends,
// signals included. A line another program holds is left untouched.
class HostTty {
   public:
    explicit HostTty(const std::string& path);
    ~HostTty();
    HostTty(const HostTty&) = delete;
    HostTty& operator=(const HostTty&) = delete;

    bool ok() const { return fd_ >= 0; }
    int error() const { return error_; }  // errno of a failed open
    // The open failed because another program holds the line.
    bool busy() const { return busy_; }
    // A failed open as "<call>: <errno text>"; empty when it worked.
    std::string failure() const;
    int fd() const { return fd_; }
    bool is_pty() const { return pty_; }  // no modem lines
    bool is_usb() const { return usb_; }
    int modem_found() const { return modem_found_; }

    // After queued output has left; a failure is reported, naming the call.
    bool apply(const LineSettings& s);
    // The same without a report: 0, or the errno of tcsetattr.
    int try_apply(const LineSettings& s);
    // The line has gone (hung up, its device removed): closed, its lock with
    // it, and nothing given back, for there is nothing left to give it to.
    void forget();
    // Reports a failed system call on this line through the host reporter.
    void report_failure(const char* call, int err);

   private:
    void fail(const char* call, int err);
    void fail_busy(const char* call, int err);

    std::string path_;
    int fd_ = -1;
    int error_ = 0;
    const char* failed_call_ = nullptr;
    bool busy_ = false;
    host::SavedLine saved_;
    bool pty_ = false, usb_ = false;
    int modem_found_ = 0;
    int slot_ = -1;
};

// What opening `path` as a line would fail with, found without opening it
// (an open raises a serial port's modem lines): "<call>: <errno text>" as
// HostTty::failure() would give it, or empty when only an open can tell.
std::string foreseen_open_failure(const std::string& path);

// Writes all n bytes to a non-blocking fd, waiting while the line's queue is
// full. False when the line fails or takes nothing for several seconds.
bool write_fully(int fd, const uint8_t* p, std::size_t n);

class HostLine final : public LineBackend {
   public:
    // `initial` and `mcr` are what the UART model starts with; the line gets
    // them when it is opened, at the first register access.
    HostLine(std::string path, LineSettings initial, uint8_t mcr);
    ~HostLine() override;

    void configure(const LineSettings& s) override;
    void modem(uint8_t mcr) override;
    bool cts() override;
    bool rx_ready() override;
    uint8_t rx_take() override;
    // Like the UART's holding register, the transmitter reports full while
    // the line's output queue has no room: tx_put never waits, the bytes the
    // queue did not take wait here and go out at the next status reads.
    bool tx_empty() override;
    void tx_put(uint8_t byte) override;
    std::size_t tx_waiting() const { return pending_.size(); }

    const std::string& path() const { return path_; }
    // A line that has hung up is closed until it opens again at its path.
    bool is_open() const { return tty_ && tty_->ok(); }
    bool is_pty() const { return is_open() && tty_->is_pty(); }

   private:
    // Opens the line at the first register access. A line that has hung up
    // is tried again at most once a second, silently.
    bool open_line();
    // A look at the line (see QuietWait) that notices a hang-up.
    bool look(bool wakes_on_change);
    // A call on the line failed with err: a line that has gone closes,
    // anything else is reported once. True when the line has gone.
    bool failed(const char* call, int err);
    void hang_up();
    bool has_modem_lines() const { return is_open() && !tty_->is_pty(); }
    void resync_cts();
    int fd() const { return tty_->fd(); }
    // Reports a failed call the first time it fails.
    void failed_once(const char* call, int err);
    // Hands waiting bytes to the line; true when none are left.
    bool push_pending();
    void report_write_failure(int err);

    std::string path_;
    std::string trace_name_;
    std::unique_ptr<HostTty> tty_;
    bool tried_ = false, write_failed_ = false;
    bool gone_ = false;         // hung up: its path is tried again
    uint64_t last_try_ns_ = 0;  // when it hung up or was last tried
    static constexpr uint64_t retry_ns = 1000000000;
    std::string reported_open_;  // the open's failure as named at the start
    LineSettings settings_;
    uint8_t mcr_;
    int lines_ = 0;  // modem lines as last set (TIOCMSET value)

    // CTS: from the kernel's change counter where it has one (cheap on USB
    // adapters), its parity taken against a level read at a quiet moment.
    bool use_icount_ = false;
    bool cts_base_ = false;
    int cts_base_count_ = 0, cts_last_count_ = 0;
    uint64_t cts_sync_ns_ = 0;
    bool cts_last_ = false;

    std::array<uint8_t, 256> rbuf_{};
    std::size_t rpos_ = 0, rlen_ = 0;
    bool just_emptied_ = false;  // the last rx_take emptied the buffer
    bool tx_drained_ = true;
    std::vector<uint8_t> pending_;  // bytes the line's queue had no room for yet
    uint64_t progress_ns_ = 0;      // when the line last took a byte of them
    QuietWait quiet_;
    std::vector<const char*> reported_;  // calls whose failure has been reported
};

}  // namespace plat
