// SPDX-License-Identifier: GPL-3.0-or-later
#include "device/host/cable_end.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/host/trace.h"

namespace plat {

namespace {

// While waiting for a modem line or the transmitter, look again this often.
constexpr int line_slice_ms = 1;

// A read that found nothing stands for this long unless a wait on the line
// ends first: the device's code asks for data two or three times in a row
// before it waits (its loop, the wait's own check, the wait), and each ask
// would be a system call finding the same nothing.
constexpr uint64_t empty_stands_us = 20;

}  // namespace

std::unique_ptr<HostCableEnd> HostCableEnd::open_port(const std::string& path) {
    std::unique_ptr<HostCableEnd> e(new HostCableEnd);
    e->start_ns_ = monotonic_ns();
    e->trace_name_ = path;
    e->tty_ = std::make_unique<HostTty>(path);
    if (!e->tty_->ok()) {
        e->error_ = e->tty_->error();
        e->busy_ = e->tty_->busy();
        e->tty_.reset();
        return e;
    }
    e->fd_ = e->tty_->fd();
    e->tty_->apply(LineSettings{});
    e->modem_ = !e->tty_->is_pty();
    if (e->modem_) {
        serial_icounter_struct ic{};
        e->use_icount_ = ioctl(e->fd_, TIOCGICOUNT, &ic) == 0;
        e->icount_base_ = ic.cts;
        int m = 0;
        if (ioctl(e->fd_, TIOCMGET, &m) == 0) {
            e->rts_level_ = (m & TIOCM_CTS) != 0;
            e->cts_ = (m & TIOCM_RTS) != 0;
        } else {
            e->modem_failed("ioctl(TIOCMGET)");
        }
    }
    return e;
}

std::unique_ptr<HostCableEnd> HostCableEnd::over_pty_master(int master_fd) {
    std::unique_ptr<HostCableEnd> e(new HostCableEnd);
    e->start_ns_ = monotonic_ns();
    e->trace_name_ = "pty";
    e->fd_ = master_fd;
    int fl = fcntl(master_fd, F_GETFL);
    if (fl < 0 || fcntl(master_fd, F_SETFL, fl | O_NONBLOCK) != 0) {
        // A blocking master would stop the device's clock on every read.
        e->error_ = errno;
        e->fd_ = -1;
    }
    return e;
}

HostCableEnd::~HostCableEnd() = default;  // a real port is given back by its HostTty

bool HostCableEnd::ok() const {
    return fd_ >= 0;
}

std::string HostCableEnd::failure() const {
    return error_ ? std::strerror(error_) : std::string();
}

void HostCableEnd::configure(const LineSettings& s) {
    trace::settings(trace_name_, s);
    if (tty_) tty_->apply(s);  // a pty master has no line rate
}

bool HostCableEnd::rx_avail() {
    if (rpos_ < rlen_) return true;
    if (fd_ < 0) return false;
    if (found_empty_ && now_us() - found_empty_us_ < empty_stands_us) return false;
    ssize_t r = read(fd_, rbuf_.data(), rbuf_.size());
    // EIO on a pty master: the program has closed its side; no data.
    if (r <= 0) {
        found_empty_ = true;
        found_empty_us_ = now_us();
        return false;
    }
    found_empty_ = false;
    rpos_ = 0;
    rlen_ = static_cast<std::size_t>(r);
    if (trace::on()) trace::bytes_in(trace_name_, rbuf_.data(), rlen_);
    return true;
}

uint8_t HostCableEnd::rx_get() {
    if (!rx_avail()) return 0;
    return rbuf_[rpos_++];
}

void HostCableEnd::rx_flush() {
    rpos_ = rlen_ = 0;
    if (fd_ < 0) return;
    if (tty_) tcflush(fd_, TCIFLUSH);
    uint8_t sink[256];
    while (read(fd_, sink, sizeof sink) > 0) {
    }
}

void HostCableEnd::tx_put(uint8_t byte) {
    if (trace::on()) trace::bytes_out(trace_name_, &byte, 1);
    if (fd_ >= 0) write_fully(fd_, &byte, 1);
}

bool HostCableEnd::tx_idle() {
    if (fd_ < 0) return true;
    int queued = 0;
    if (ioctl(fd_, TIOCOUTQ, &queued) == 0 && queued > 0) return false;
    if (tty_) {
        unsigned lsr = 0;
        // The UART's own shift register, where the driver tells.
        if (ioctl(fd_, TIOCSERGETLSR, &lsr) == 0 && !(lsr & TIOCSER_TEMT)) return false;
    }
    return true;
}

void HostCableEnd::set_cts(bool level) {
    cts_ = level;
    trace::modem(trace_name_, "CTS", level);
    if (!modem_) return;
    int bit = TIOCM_RTS;
    if (ioctl(fd_, level ? TIOCMBIS : TIOCMBIC, &bit) != 0)
        modem_failed(level ? "ioctl(TIOCMBIS)" : "ioctl(TIOCMBIC)");
}

void HostCableEnd::poll_rts() {
    if (!modem_) return;
    int m = 0;
    if (ioctl(fd_, TIOCMGET, &m) != 0) {
        modem_failed("ioctl(TIOCMGET)");
        return;
    }
    bool level = (m & TIOCM_CTS) != 0;
    if (level != rts_level_) trace::modem(trace_name_, "RTS", level);
    if (use_icount_) {
        // The change counter also sees two changes between our looks.
        serial_icounter_struct ic{};
        if (ioctl(fd_, TIOCGICOUNT, &ic) == 0)
            rts_changes_ = static_cast<uint32_t>(ic.cts - icount_base_);
        else
            modem_failed("ioctl(TIOCGICOUNT)");
    } else if (level != rts_level_) {
        ++rts_changes_;
    }
    rts_level_ = level;
}

// A modem line call that failed: reported once, the line goes on without it.
void HostCableEnd::modem_failed(const char* call) {
    int err = errno;
    if (modem_failed_ || !tty_) return;
    modem_failed_ = true;
    tty_->report_failure(call, err);
}

void HostCableEnd::arm(uint8_t mask, uint64_t deadline_us, std::coroutine_handle<> h) {
    wait_.arm(mask, deadline_us, rts_changes(), h);
}

bool HostCableEnd::step(int max_wait_ms) {
    return wait_.step(
        max_wait_ms, [this] { return now_us(); }, [this] { return condition_holds(); },
        [this](int wait_ms) {
            if (wait_.mask & (WAIT_RTS | WAIT_TX_IDLE)) wait_ms = std::min(wait_ms, line_slice_ms);
            pollfd pf{fd_, static_cast<short>((wait_.mask & WAIT_RX) ? POLLIN : 0), 0};
            int r = fd_ >= 0 ? poll(&pf, 1, wait_ms) : 0;
            found_empty_ = false;  // what the wait saw is read at the next look
            // A pty master whose slave is closed reports a hang-up at once
            // and keeps doing so: that is a quiet line, so wait out the slice.
            if (fd_ < 0 ||
                (r > 0 && (pf.revents & (POLLHUP | POLLERR | POLLNVAL)) && !rx_avail())) {
                timespec ts{0, static_cast<long>(std::min(wait_ms, 5)) * 1000000L};
                nanosleep(&ts, nullptr);
            }
        });
}

}  // namespace plat
