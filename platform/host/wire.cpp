#include "platform/host/wire.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/host/host_line.h"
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

bool socket_address(const std::string& path, sockaddr_un& a) {
    a = {};
    a.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof a.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return true;
}

std::string failed(const char* call, int err) {
    return std::string(call) + ": " + std::strerror(err);
}

}  // namespace

std::string cable_socket_path(const std::string& port) {
    if (port.compare(0, std::strlen(unix_prefix), unix_prefix) != 0) return {};
    return port.substr(std::strlen(unix_prefix));
}

// ---- the stream ----

WireStream::WireStream(int fd, std::string trace_name)
    : fd_(fd), trace_name_(std::move(trace_name)) {}

WireStream::~WireStream() {
    if (fd_ >= 0) close(fd_);
}

void WireStream::hang_up() {
    if (fd_ < 0) return;
    close(fd_);
    fd_ = -1;
    out_.clear();
    trace::note(trace_name_, "far end left");
    // The far end's lines drop with it.
    if (far_modem_ & WIRE_RTS) ++far_rts_changes_;
    far_modem_ = 0;
}

bool WireStream::pump() {
    if (fd_ < 0) return false;
    uint8_t buf[512];
    bool got = false;
    // Each byte on the stream gives at most one data byte, so reading no
    // more than there is room for keeps the input within its bound; a full
    // input leaves the rest in the socket, and the far end waits.
    while (rx_.size() < max_rx) {
        const std::size_t room = std::min(sizeof buf, max_rx - rx_.size());
        ssize_t r = recv(fd_, buf, room, MSG_DONTWAIT);
        if (r > 0) {
            if (trace::on()) trace::bytes_in(trace_name_, buf, static_cast<std::size_t>(r));
            for (ssize_t i = 0; i < r; ++i) decode(buf[i]);
            got = true;
            if (static_cast<std::size_t>(r) < room) return got;
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return got;
        hang_up();  // 0: the far end closed; anything else: it is gone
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
    while (!out_.empty() && fd_ >= 0) {
        ssize_t r = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) {
            out_.erase(out_.begin(), out_.begin() + r);
            out_progress_ns_ = monotonic_ns();
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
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
    if (fd_ < 0) return;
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
    sockaddr_un a{};
    struct stat st {};
    std::string failure;
    if (!socket_address(path_, a)) {
        failure = failed("socket", errno);
    } else {
        // What connect() would meet: the path's own failure, a file that is
        // no socket, no write access to the socket.
        int err = 0;
        if (stat(path_.c_str(), &st) != 0 ||
            faccessat(AT_FDCWD, path_.c_str(), W_OK, AT_EACCESS) != 0)
            err = errno;
        else if (!S_ISSOCK(st.st_mode))
            err = ECONNREFUSED;
        if (err) failure = failed("connect", err);
    }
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
    sockaddr_un a{};
    int fd = -1;
    const char* call = "connect";
    if (!socket_address(path_, a)) {
        call = "socket";
    } else {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            call = "socket";
        } else if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            int err = errno;
            close(fd);
            fd = -1;
            errno = err;
        }
    }
    if (fd < 0) {
        if (!reported_)
            host::report("Schnittstelle " + name_ +
                         " kann nicht geöffnet werden: " + failed(call, errno));
        reported_ = true;
        return false;
    }
    // The device at the far end may delete files: only a tivoxsim of this
    // user is taken for one.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
        close(fd);
        if (!reported_)
            host::report("Schnittstelle " + name_ +
                         " kann nicht geöffnet werden: sie gehört einem anderen Benutzer.");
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
int CableLine::wait_fd() const {
    return wire_->buffered() < WireStream::max_rx ? wire_->fd() : -1;
}

bool CableLine::news(bool got) {
    if (got) quiet_.news();
    return got;
}

bool CableLine::cts() {
    // A cable nobody listens on is a quiet line too: the port search reads
    // its modem status in a loop that looks at the clock on every pass.
    if (!open_cable())
        quiet_.look(-1, true);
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
        quiet_.look(-1, true);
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

// ---- the device's end ----

CableListener::CableListener(std::string path) : path_(std::move(path)) {
    start_ns_ = monotonic_ns();
    sockaddr_un a{};
    if (!socket_address(path_, a)) {
        failure_ = failed("socket", errno);
        return;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        failure_ = failed("socket", errno);
        return;
    }
    struct stat st {};
    if (lstat(path_.c_str(), &st) == 0) {
        // Only a socket that no one listens on any more may be replaced.
        if (!S_ISSOCK(st.st_mode)) {
            failure_ = failed("bind", EEXIST);
            close(fd);
            return;
        }
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool alive = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (probe >= 0) close(probe);
        if (alive) {
            failure_ = failed("bind", EADDRINUSE);
            close(fd);
            return;
        }
        unlink(path_.c_str());
    }
    // Only this user may connect (the folder's permissions aside).
    mode_t old = umask(0077);
    int b = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int err = errno;
    umask(old);
    if (b != 0 || listen(fd, 1) != 0) {
        failure_ = failed(b != 0 ? "bind" : "listen", b != 0 ? err : errno);
        close(fd);
        if (b == 0) unlink(path_.c_str());
        return;
    }
    listen_fd_ = fd;
    made_ = true;
}

CableListener::~CableListener() {
    wire_.reset();
    if (listen_fd_ >= 0) close(listen_fd_);
    if (made_) unlink(path_.c_str());
}

uint64_t CableListener::now_us() {
    return (monotonic_ns() - start_ns_) / 1000u;
}

void CableListener::accept_one() {
    if (listen_fd_ < 0 || (wire_ && wire_->connected())) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
        // Another user's program: not served.
        close(fd);
        return;
    }
    if (wire_) rts_changes_ += wire_->far_rts_changes() - rts_seen_;
    rts_seen_ = 0;
    wire_ = std::make_unique<WireStream>(fd, "cable");
    trace::note("cable", "program connected");
    wire_->set_settings(settings_);
    wire_->send_modem(cts_ ? WIRE_RTS | WIRE_DTR : WIRE_DTR);
}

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

bool CableListener::step(int max_wait_ms) {
    taken_since_wait_ = 0;
    return wait_.step(
        max_wait_ms, [this] { return now_us(); }, [this] { return condition_holds(); },
        [this](int wait_ms) {
            // Every message (data or a modem line) arrives on the stream, so
            // the wait ends with it; held output goes on as soon as the
            // socket has room. A full input is not read: the wait then
            // ends at its time, to look at what the device has taken.
            pollfd pf{-1, POLLIN, 0};
            if (wire_ && wire_->connected()) {
                pf.fd = wire_->fd();
                if (wire_->buffered() >= WireStream::max_rx) pf.events = 0;
                if (wire_->held()) pf.events |= POLLOUT;
            } else {
                pf.fd = listen_fd_;
            }
            int r = poll(&pf, 1, wait_ms);
            // A far end that hung up reports at once and for ever while its
            // last bytes wait unread: that is a quiet line, so wait out the
            // slice.
            if (r > 0 && !(pf.revents & pf.events)) {
                timespec ts{0, static_cast<long>(std::min(wait_ms, 5)) * 1000000L};
                nanosleep(&ts, nullptr);
            }
        });
}

}  // namespace plat
