#include "platform/host/trace.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/host/backend.h"
#include "platform/host/report.h"
#include "platform/host/restore.h"
#include "platform/platform.h"

namespace plat::trace {

class Writer {
   public:
    Writer(host::Handle fd, uint64_t start_ns) : fd_(fd), start_ns_(start_ns) {}
    void event(const std::string& line, const char* dir, const char* body) {
        uint64_t us = (monotonic_ns() - start_ns_) / 1000u;
        char text[256];
        int n =
            std::snprintf(text, sizeof text, "%12llu %-8s %-16s %-4s %s\n",
                          static_cast<unsigned long long>(us), program_, line.c_str(), dir, body);
        if (n < 0) return;
        std::size_t len = std::min(static_cast<std::size_t>(n), sizeof text - 1);
        if (len_ + len > sizeof buf_) flush();
        std::memcpy(buf_ + len_, text, len);
        len_ = len_ + len;  // only whole lines count, for the signal handler
    }
    // Whole lines at once, appended: the programs and tivoxsim may share
    // one trace file.
    void flush() {
        if (len_) host::write_all(fd_, reinterpret_cast<const uint8_t*>(buf_), len_);
        len_ = 0;
    }
    // From a signal handler: plain writes of the lines held.
    void flush_now() {
        host::write_now(fd_, reinterpret_cast<const uint8_t*>(buf_), len_);
        len_ = 0;
    }
    void set_program(const char* p) { std::snprintf(program_, sizeof program_, "%s", p); }

   private:
    host::Handle fd_;
    uint64_t start_ns_;
    char buf_[1 << 16];
    volatile std::size_t len_ = 0;
    char program_[16] = "";
};

Writer* active = nullptr;

namespace {

bool started = false;

// Written at the end of the process, also when a signal ends it.
void flush_at_exit() {
    if (active) active->flush();
}

void flush_on_signal() {
    if (active) active->flush_now();
}

void hex_event(const std::string& line, const char* dir, const uint8_t* p, std::size_t n) {
    // One line for each run of bytes read or written together, at most 16
    // a line, so that the time of every byte stays close to the truth.
    while (n > 0) {
        std::size_t k = n < 16 ? n : 16;
        char body[16 * 3 + 1];
        char* o = body;
        for (std::size_t i = 0; i < k; ++i) {
            std::snprintf(o, 4, "%02X ", p[i]);
            o += 3;
        }
        if (o > body) o[-1] = '\0';
        active->event(line, dir, body);
        p += k;
        n -= k;
    }
}

// A block as the trace names it: a short block by its two bytes, a long one
// by its first two (0x00 and the command code).
void frame_event(FrameMark mark, const uint8_t* b, uint8_t result) {
    if (!active) return;
    char kind[32] = "";
    if (b) {
        bool is_short = (b[0] & 0xF0) != 0;
        std::snprintf(kind, sizeof kind, " %s %02X %02X", is_short ? "short" : "long", b[0], b[1]);
    }
    char body[64];
    switch (mark) {
        case FrameMark::send_begins:
            std::snprintf(body, sizeof body, "send begins%s", kind);
            break;
        case FrameMark::send_ends:
            std::snprintf(body, sizeof body, "send ends%s, result %02X", kind, result);
            break;
        case FrameMark::receive_begins:
            std::snprintf(body, sizeof body, "receive begins");
            break;
        case FrameMark::receive_ends:
            // A failed reception has no block to name.
            std::snprintf(body, sizeof body, "receive ends%s, result %02X",
                          result & 0x08 ? "" : kind, result);
            break;
    }
    active->event("link", "blk", body);
}

}  // namespace

bool start(const char* program) {
    if (started) return active != nullptr;
    started = true;
    const char* path = std::getenv("TIVOX_TRACE");
    if (!path || !*path) return false;
    const host::Handle fd = host::open_append(path);
    if (fd == host::no_handle) {
        host::report(host::call_failed(std::string("Protokolldatei ") + path, "open", errno));
        return false;
    }
    // Buffered: a trace must not slow the line it watches.
    // Programs started by a traced tivoxsim count from its start, so that
    // both ends' lines sort into one story.
    uint64_t start_ns = monotonic_ns();
    if (const char* t0 = std::getenv("TIVOX_TRACE_T0")) {
        char* end = nullptr;
        unsigned long long v = std::strtoull(t0, &end, 10);
        if (*t0 && !*end && v <= start_ns) start_ns = v;
    } else {
        host::set_environment("TIVOX_TRACE_T0", std::to_string(start_ns).c_str());
    }
    static Writer w(fd, start_ns);
    w.set_program(program);
    active = &w;
    std::atexit(flush_at_exit);
    host::fatal_signal_hook = flush_on_signal;
    frame_hook = frame_event;
    active->event("-", "--", "trace starts");
    return true;
}

void bytes_out(const std::string& line, const uint8_t* p, std::size_t n) {
    if (active) hex_event(line, "out", p, n);
}

void bytes_in(const std::string& line, const uint8_t* p, std::size_t n) {
    if (active) hex_event(line, "in", p, n);
}

void modem(const std::string& line, const char* what, bool level) {
    if (!active) return;
    char body[32];
    std::snprintf(body, sizeof body, "%s=%d", what, level ? 1 : 0);
    active->event(line, "line", body);
}

void settings(const std::string& line, const LineSettings& s) {
    if (!active) return;
    static const char parity[] = {'N', 'O', 'N', 'E', 'N', 'M', 'N', 'S'};
    char p = s.parity() ? parity[(s.lcr >> 3) & 7] : 'N';
    char body[48];
    std::snprintf(body, sizeof body, "set %u %u%c%u (divisor %u)", s.baud(), s.data_bits(), p,
                  s.stop_bits(), s.divisor);
    active->event(line, "set", body);
}

void note(const std::string& line, const std::string& text) {
    if (active) active->event(line, "--", text.c_str());
}

}  // namespace plat::trace
