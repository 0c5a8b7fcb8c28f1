// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/host/posix/line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/host/report.h"
#include "platform/host/restore.h"
#include "platform/host/trace.h"

#if defined(__linux__)
#include <linux/serial.h>
#endif

namespace plat {

namespace {

struct Rate {
    uint32_t baud;
    speed_t code;
};
constexpr Rate rates[] = {{50, B50},        {75, B75},       {110, B110},     {134, B134},
                          {150, B150},      {200, B200},     {300, B300},     {600, B600},
                          {1200, B1200},    {1800, B1800},   {2400, B2400},   {4800, B4800},
                          {9600, B9600},    {19200, B19200}, {38400, B38400}, {57600, B57600},
                          {115200, B115200}};

// What a tty answers once its device has gone: EIO on a hung-up line,
// ENODEV or ENXIO from some drivers on the way out.
bool line_gone(int err) {
    return err == EIO || err == ENODEV || err == ENXIO;
}

bool starts_with(const std::string& s, const char* prefix) {
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// The kernel's count of CTS changes where it keeps one (Linux's
// TIOCGICOUNT); false, with errno, where it does not.
bool cts_count(int fd, int& count) {
#if defined(TIOCGICOUNT)
    serial_icounter_struct ic{};
    if (ioctl(fd, TIOCGICOUNT, &ic) != 0) return false;
    count = ic.cts;
    return true;
#else
    (void)fd;
    (void)count;
    errno = ENOTTY;
    return false;
#endif
}

std::string base_name(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    std::string r = real ? real : path;
    std::free(real);
    auto slash = r.rfind('/');
    return slash == std::string::npos ? r : r.substr(slash + 1);
}

}  // namespace

speed_t host_speed(uint32_t baud) {
    const Rate* best = &rates[0];
    for (const Rate& r : rates) {
        uint32_t d = r.baud > baud ? r.baud - baud : baud - r.baud;
        uint32_t db = best->baud > baud ? best->baud - baud : baud - best->baud;
        if (d < db) best = &r;
    }
    return best->code;
}

termios host_termios(const LineSettings& s) {
    termios t{};
    static constexpr tcflag_t sizes[4] = {CS5, CS6, CS7, CS8};
    t.c_cflag = CLOCAL | CREAD | sizes[s.lcr & 0x03];
    if (s.lcr & 0x04) t.c_cflag |= CSTOPB;
    if (s.lcr & 0x08) {
        bool even = (s.lcr & 0x10) != 0;
        t.c_cflag |= PARENB;
        if (s.lcr & 0x20)
#if defined(CMSPAR)
            t.c_cflag |= CMSPAR | (even ? 0 : PARODD);  // stick: space or mark
#else
            t.c_cflag |= even ? 0 : PARODD;  // no stick parity here: the nearest
#endif
        else if (!even)
            t.c_cflag |= PARODD;
    }
    // Bytes with a parity or framing error are handed on as the PC's UART
    // does: no INPCK, no stripping, no translation.
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    speed_t sp = host_speed(s.baud());
    cfsetispeed(&t, sp);
    cfsetospeed(&t, sp);
    return t;
}

HostTty::HostTty(const std::string& path) : path_(path) {
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // EBUSY: another program holds the line in exclusive mode.
        if (errno == EBUSY)
            fail_busy("open", errno);
        else
            fail("open", errno);
        return;
    }
    host::SavedLine& saved = saved_;
    saved.fd = fd;
    auto give_up = [&](const char* call, int err) {
        fail(call, err);
        close(fd);
    };
    if (!isatty(fd)) {
        give_up("isatty", errno);
        return;
    }
    if (tcgetattr(fd, &saved.tio) != 0) {
        give_up("tcgetattr", errno);
        return;
    }
    // Another program of ours, or a terminal program, holds the line: leave
    // it exactly as it is. (Exclusive mode alone does not keep root out.)
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        close(fd);
        if (err == EWOULDBLOCK)
            fail_busy("flock", err);
        else
            fail("flock", err);
        return;
    }
    if (ioctl(fd, TIOCEXCL) != 0) {
        give_up("ioctl(TIOCEXCL)", errno);
        return;
    }
    saved.exclusive = true;
    saved.has_tio = true;
    if (ioctl(fd, TIOCMGET, &saved.modem) == 0) {
        saved.has_modem = true;
        modem_found_ = saved.modem;
    } else if (errno == ENOTTY || errno == EINVAL) {
        pty_ = true;  // no modem lines
    } else {
        // The modem lines stay as they are and are neither set nor restored.
        report_failure("ioctl(TIOCMGET)", errno);
    }
    if (starts_with(path, "/dev/pts/") || starts_with(path, "/dev/ptmx")) pty_ = true;
    if (pty_) saved.has_modem = false;

    std::string name = base_name(path);
    usb_ = starts_with(name, "ttyUSB") || starts_with(name, "ttyACM");
#if defined(TIOCGSERIAL) && defined(ASYNC_LOW_LATENCY)
    if (usb_) {
        serial_struct ss{};
        // Low latency is an improvement, not a need: a driver without it (or
        // without these calls) serves the line as it is.
        if (ioctl(fd, TIOCGSERIAL, &ss) == 0) {
            int found = ss.flags;
            ss.flags |= ASYNC_LOW_LATENCY;
            if (ss.flags != found && ioctl(fd, TIOCSSERIAL, &ss) == 0) {
                saved.has_serial_flags = true;
                saved.serial_flags = found;
            }
        }
    }
#endif
    fd_ = fd;
    slot_ = host::register_line(saved);
    // What was received before we opened the line is not ours.
    if (tcflush(fd_, TCIFLUSH) != 0) report_failure("tcflush", errno);
}

HostTty::~HostTty() {
    if (fd_ < 0) return;
    // Restored while still registered: a signal during the draining restore
    // then restores the line once more instead of leaving it raw.
    if (const char* call = host::restore_line(saved_, true)) report_failure(call, errno);
    host::unregister_line(slot_);
    if (close(fd_) != 0) report_failure("close", errno);
}

void HostTty::fail(const char* call, int err) {
    failed_call_ = call;
    error_ = err;
}

void HostTty::fail_busy(const char* call, int err) {
    fail(call, err);
    busy_ = true;
}

std::string HostTty::failure() const {
    if (!failed_call_) return {};
    return std::string(failed_call_) + ": " + std::strerror(error_);
}

void HostTty::report_failure(const char* call, int err) {
    host::report("Schnittstelle " + host::call_failed(path_, call, err));
}

bool HostTty::apply(const LineSettings& s) {
    int err = try_apply(s);
    if (err == 0) return true;
    report_failure("tcsetattr", err);
    return false;
}

int HostTty::try_apply(const LineSettings& s) {
    termios t = host_termios(s);
    return tcsetattr(fd_, TCSADRAIN, &t) == 0 ? 0 : errno;
}

void HostTty::forget() {
    if (fd_ < 0) return;
    host::unregister_line(slot_);
    slot_ = -1;
    close(fd_);  // fails on a vanished device as everything else does
    fd_ = -1;
    saved_.fd = -1;
}

bool write_fully(int fd, const uint8_t* p, std::size_t n) {
    int waited_ms = 0;
    while (n > 0) {
        ssize_t r = write(fd, p, n);
        if (r > 0) {
            p += r;
            n -= static_cast<std::size_t>(r);
            waited_ms = 0;
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno != EAGAIN) return false;
        // Queue full: a line without flow control drains at its rate.
        if (waited_ms >= 5000) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd pf{fd, POLLOUT, 0};
        poll(&pf, 1, 100);
        waited_ms += 100;
    }
    return true;
}

std::string foreseen_open_failure(const std::string& path) {
    auto failed = [](const char* call, int err) {
        return std::string(call) + ": " + std::strerror(err);
    };
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return failed("open", errno);
    if (S_ISDIR(st.st_mode)) return failed("open", EISDIR);
    if (S_ISSOCK(st.st_mode)) return failed("open", ENXIO);
    if (faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) != 0)
        return failed("open", errno);
    if (!S_ISCHR(st.st_mode)) return failed("isatty", ENOTTY);
    return {};
}

// A line that will not open is named at once, at the program's start, even
// if the program never uses it: the setting that names it is wrong. The
// open itself waits for the first register access.
HostLine::HostLine(std::string path, LineSettings initial, uint8_t mcr)
    : path_(std::move(path)), trace_name_(path_), settings_(initial), mcr_(mcr) {
    reported_open_ = foreseen_open_failure(path_);
    if (!reported_open_.empty())
        host::report("Schnittstelle " + path_ + " kann nicht geöffnet werden: " + reported_open_);
}

HostLine::~HostLine() {
    // What still waits gets one more chance, without waiting for it.
    if (is_open() && !pending_.empty()) push_pending();
}

// A line that has hung up (a USB adapter pulled out, the far end of a
// pseudo-terminal closed) is tried again once a second, as the virtual cable
// is: the adapter put back under the same name is found, and gets the
// settings of now. What the tries meet meanwhile (no such file, no access
// yet) is not named: the line's going has been.
bool HostLine::open_line() {
    if (is_open()) return true;
    if (gone_) {
        const uint64_t now = monotonic_ns();
        if (now - last_try_ns_ < retry_ns) return false;
        last_try_ns_ = now;
        auto tty = std::make_unique<HostTty>(path_);
        if (!tty->ok()) return false;
        tty_ = std::move(tty);
        gone_ = false;
    } else {
        if (tried_) return false;
        tried_ = true;
        tty_ = std::make_unique<HostTty>(path_);
    }
    if (!tty_->ok()) {
        if (tty_->busy())
            host::report("Schnittstelle " + path_ +
                         " wird von einem anderen Programm benutzt und bleibt unverändert.");
        else if (tty_->failure() != reported_open_)  // not said at the start already
            host::report("Schnittstelle " + path_ +
                         " kann nicht geöffnet werden: " + tty_->failure());
        return false;
    }
    if (trace::on()) {
        trace::note(trace_name_, tty_->is_pty() ? "opened (pseudo-terminal)" : "opened");
        trace::settings(trace_name_, settings_);
    }
    if (int err = tty_->try_apply(settings_); err != 0 && failed("tcsetattr", err)) return false;
    if (tty_->is_pty()) return true;
    lines_ = tty_->modem_found();
    modem(mcr_);
    if (!is_open()) return false;
    int count = 0;
    // Not every driver counts modem line changes: then CTS is read directly.
    use_icount_ = cts_count(fd(), count);
    if (use_icount_) resync_cts();
    return true;
}

void HostLine::configure(const LineSettings& s) {
    settings_ = s;
    trace::settings(trace_name_, s);
    if (!open_line()) return;
    if (int err = tty_->try_apply(s)) failed("tcsetattr", err);
}

void HostLine::modem(uint8_t mcr) {
    mcr_ = mcr;
    if (!open_line() || tty_->is_pty()) return;
    int want = lines_ & ~(TIOCM_DTR | TIOCM_RTS);
    if (mcr & MCR_DTR) want |= TIOCM_DTR;
    if (mcr & MCR_RTS) want |= TIOCM_RTS;
    if (want == lines_) return;
    if (trace::on()) {
        if ((want ^ lines_) & TIOCM_RTS) trace::modem(trace_name_, "RTS", want & TIOCM_RTS);
        if ((want ^ lines_) & TIOCM_DTR) trace::modem(trace_name_, "DTR", want & TIOCM_DTR);
    }
    // One system call: the handshake toggles RTS for every byte.
    if (ioctl(fd(), TIOCMSET, &want) == 0)
        lines_ = want;
    else
        failed("ioctl(TIOCMSET)", errno);
}

bool HostLine::look(bool wakes_on_change) {
    if (!quiet_.look(fd(), wakes_on_change)) return false;
    if (!quiet_.hung_up()) return true;
    hang_up();
    return false;
}

bool HostLine::failed(const char* call, int err) {
    if (line_gone(err)) {
        hang_up();
        return true;
    }
    failed_once(call, err);
    return false;
}

void HostLine::hang_up() {
    if (!is_open()) return;
    tty_->forget();
    tty_.reset();
    gone_ = true;
    last_try_ns_ = monotonic_ns();
    // What was on its way in or out went with the line.
    pending_.clear();
    rpos_ = rlen_ = 0;
    just_emptied_ = false;
    tx_drained_ = true;
    // The line that comes back is a new one: its failures are news.
    reported_.clear();
    write_failed_ = false;
    if (cts_last_) {
        cts_last_ = false;
        trace::modem(trace_name_, "CTS", false);
    }
    trace::note(trace_name_, "hung up");
    host::report("Schnittstelle " + path_ +
                 " ist nicht mehr verbunden; sie wird wieder geöffnet, sobald sie zurück ist.");
}

void HostLine::failed_once(const char* call, int err) {
    for (const char* c : reported_)
        if (std::strcmp(c, call) == 0) return;
    reported_.push_back(call);
    tty_->report_failure(call, err);
}

void HostLine::resync_cts() {
    int a = 0, b = 0;
    int m = 0;
    if (!cts_count(fd(), a)) {
        failed("ioctl(TIOCGICOUNT)", errno);
        return;
    }
    if (ioctl(fd(), TIOCMGET, &m) != 0) {
        failed("ioctl(TIOCMGET)", errno);
        return;
    }
    if (!cts_count(fd(), b)) {
        failed("ioctl(TIOCGICOUNT)", errno);
        return;
    }
    if (a != b) return;  // changing just now: try again later
    cts_base_ = (m & TIOCM_CTS) != 0;
    cts_base_count_ = cts_last_count_ = a;
    cts_sync_ns_ = monotonic_ns();
}

bool HostLine::cts() {
    if (!open_line()) {
        quiet_.look(-1, true);
        return false;
    }
    if (tty_->is_pty()) {
        look(true);
        return false;
    }
    // Quiet: the level last read stands until the next look.
    if (!look(false)) return cts_last_;
    bool level = false;
    {
        if (use_icount_) {
            int count = 0;
            if (cts_count(fd(), count)) {
                if (count != cts_last_count_) {
                    cts_last_count_ = count;
                } else if (monotonic_ns() - cts_sync_ns_ > 50000000ull) {
                    // A quiet line: take the level once more, so that two
                    // changes counted as one cannot stay wrong for long.
                    resync_cts();
                }
                level = cts_base_ ^ (((cts_last_count_ - cts_base_count_) & 1) != 0);
            } else {
                failed("ioctl(TIOCGICOUNT)", errno);
            }
        } else {
            int m = 0;
            if (ioctl(fd(), TIOCMGET, &m) == 0)
                level = (m & TIOCM_CTS) != 0;
            else
                failed("ioctl(TIOCMGET)", errno);
        }
    }
    if (!is_open()) return false;  // gone just now
    if (level != cts_last_) {
        cts_last_ = level;
        trace::modem(trace_name_, "CTS", level);
        quiet_.news();
    }
    return level;
}

bool HostLine::rx_ready() {
    if (rpos_ < rlen_) return true;
    // The status read right after the last buffered byte was taken answers
    // from what is known: the programs answer that byte (an echo, the next
    // byte of a block) first, and a read before that could find nothing but
    // would delay it. The next status read looks at the line again.
    if (just_emptied_) {
        just_emptied_ = false;
        return false;
    }
    if (!open_line()) {
        quiet_.look(-1, true);
        return false;
    }
    if (!look(!has_modem_lines())) return false;
    ssize_t r = read(fd(), rbuf_.data(), rbuf_.size());
    // 0 or EAGAIN: nothing there. A hung-up line reads 0 as well: the look
    // above finds it out, or the next write or ioctl.
    if (r > 0) {
        rpos_ = 0;
        rlen_ = static_cast<std::size_t>(r);
        quiet_.news();
        if (trace::on()) trace::bytes_in(trace_name_, rbuf_.data(), rlen_);
        return true;
    }
    if (r < 0 && errno != EAGAIN && errno != EINTR) failed("read", errno);
    return false;
}

uint8_t HostLine::rx_take() {
    if (rpos_ >= rlen_ && !rx_ready()) return 0;
    uint8_t b = rbuf_[rpos_++];
    just_emptied_ = rpos_ == rlen_;
    return b;
}

bool HostLine::tx_empty() {
    if (!pending_.empty()) {
        if (!look(!has_modem_lines())) return !is_open();
        if (!push_pending()) return false;
        quiet_.news();
        if (tty_->is_pty()) tx_drained_ = true;  // no output queue, as in tx_put
    }
    // Once the queue has been seen empty it stays so until the next byte.
    if (tx_drained_ || !open_line()) return true;
    if (!look(!has_modem_lines())) return !is_open();
    int queued = 0;
    if (ioctl(fd(), TIOCOUTQ, &queued) != 0) {
        failed("ioctl(TIOCOUTQ)", errno);
        queued = 0;
    }
    tx_drained_ = queued == 0;
    if (tx_drained_) quiet_.news();
    return tx_drained_;
}

namespace {

// A line whose far end stops reading gets this many bytes held for it;
// the programs write only after the transmitter reports empty, so more
// means a line that takes nothing at all.
constexpr std::size_t max_pending = 4096;
// No progress for this long: the line is reported once as taking no data
// (the bytes stay; the programs' own time limits end the wait).
constexpr uint64_t no_progress_ns = 5000000000ull;

}  // namespace

void HostLine::report_write_failure(int err) {
    if (line_gone(err)) {
        hang_up();
        return;
    }
    if (write_failed_) return;
    write_failed_ = true;
    host::report("Schnittstelle " + path_ + " nimmt keine Daten an: write: " + std::strerror(err));
}

bool HostLine::push_pending() {
    while (!pending_.empty()) {
        ssize_t r = write(fd(), pending_.data(), pending_.size());
        if (r > 0) {
            pending_.erase(pending_.begin(), pending_.begin() + r);
            progress_ns_ = monotonic_ns();
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno != EAGAIN) {
            // A failed line: what waits for it cannot go out any more.
            report_write_failure(errno);
            pending_.clear();
            return true;
        }
        if (monotonic_ns() - progress_ns_ >= no_progress_ns) report_write_failure(ETIMEDOUT);
        return false;
    }
    return true;
}

void HostLine::tx_put(uint8_t byte) {
    quiet_.news();
    tx_drained_ = false;
    if (!open_line()) return;
    if (trace::on()) trace::bytes_out(trace_name_, &byte, 1);
    if (pending_.empty()) {
        ssize_t r;
        do r = write(fd(), &byte, 1);
        while (r < 0 && errno == EINTR);
        if (r == 1) {
            // A pseudo-terminal hands what it takes straight to the far
            // end's input and keeps no output queue (its TIOCOUTQ is always
            // 0): a byte it took has left. A real port's UART or USB
            // adapter does queue, and is asked.
            if (tty_->is_pty()) tx_drained_ = true;
            return;
        }
        if (r < 0 && errno != EAGAIN) {
            report_write_failure(errno);
            return;
        }
        progress_ns_ = monotonic_ns();
    }
    if (pending_.size() >= max_pending) {
        report_write_failure(ENOBUFS);
        return;
    }
    pending_.push_back(byte);
}

std::unique_ptr<LineBackend> host::open_line(const std::string& path, LineSettings initial,
                                             uint8_t mcr) {
    return std::make_unique<HostLine>(path, initial, mcr);
}

}  // namespace plat
