// SPDX-License-Identifier: GPL-3.0-or-later
// The device's end of a host serial line, for tivoxsim: a real port with a
// null-modem cable to the PC, or the master side of a pseudo-terminal pair
// whose slave a program on this host opens as its COM port.
//
// Null-modem wiring: the device's RTS output drives the PC's CTS input, and
// the PC's RTS output arrives at the device's CTS input. So set_cts() sets
// the line's RTS, and rts() reads the line's CTS. A pseudo-terminal has no
// modem lines: only the software handshake and BIOS mode work over it.
//
// One interface on both hosts: on POSIX a tty (cable_end.cpp, HostTty), on
// Windows a COM port (win/cable_end.cpp, the programs' WinPort); the
// pseudo-terminal master is POSIX only.
#pragma once

#include <array>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "device/host/armed_wait.h"
#include "device/host/child.h"  // tivoxsim gets its process handling here too
#include "platform/cable.h"
#if defined(_WIN32)
#include "platform/host/win/line.h"
#else
#include "platform/host/posix/line.h"
#endif

namespace plat {

class HostCableEnd final : public CableEnd {
   public:
    // A real serial port, opened as the host machine opens one ("/dev/ttyS0";
    // on Windows "COM3" or "\\.\COM3"). Check ok().
    static std::unique_ptr<HostCableEnd> open_port(const std::string& path);
#if !defined(_WIN32)
    // The master side of a pseudo-terminal pair (not owned). Check ok().
    static std::unique_ptr<HostCableEnd> over_pty_master(int master_fd);
#endif

    ~HostCableEnd() override;

    bool ok() const;
    // Why the open failed: errno on POSIX, a Win32 error code on Windows.
    int error() const {
        return error_;
    }
    // The same as a text of the system's (strerror, FormatMessage).
    std::string failure() const;
    // The open failed because another program holds the line (left as it was).
    bool busy() const {
        return busy_;
    }

    uint64_t now_us() override;
    void configure(const LineSettings& s) override;
    bool rx_avail() override;
    uint8_t rx_get() override;
    void rx_flush() override;
    void tx_put(uint8_t byte) override;
    bool tx_idle() override;
    void set_cts(bool level) override;
    bool cts() override {
        return cts_;
    }
    bool rts() override;
    uint32_t rts_changes() override;
    bool has_modem_lines() override {
        return modem_;
    }
    void arm(uint8_t mask, uint64_t deadline_us, std::coroutine_handle<> h) override;

    // Waits, at most max_wait_ms, until the armed condition holds or its
    // deadline passes, then resumes the armed handle once. False when
    // nothing is armed (the device's code has finished).
    bool step(int max_wait_ms);
    bool armed() const {
        return wait_.armed();
    }

   private:
    HostCableEnd() = default;
    bool condition_holds();
    void poll_rts();
    void modem_failed(const char* call);

#if defined(_WIN32)
    bool read_into_buffer(unsigned wait_ms, std::size_t want);
    host::WinPort port_;
    uint64_t armed_us_ = 0;  // when the wait now armed was armed
#else
    std::unique_ptr<HostTty> tty_;  // a real port; null over a pty master
    int fd_ = -1;
    bool use_icount_ = false;
    int icount_base_ = 0;
#endif
    int error_ = 0;
    bool busy_ = false;
    bool modem_ = false;
    bool modem_failed_ = false;
    uint64_t start_ns_ = 0;
    std::string trace_name_;

    bool cts_ = false;
    bool rts_level_ = false;
    uint32_t rts_changes_ = 0;

    std::array<uint8_t, 256> rbuf_{};
    std::size_t rpos_ = 0, rlen_ = 0;
    bool found_empty_ = false;  // the last read found nothing, at found_empty_us_
    uint64_t found_empty_us_ = 0;

    ArmedWait wait_;
};

}  // namespace plat
