// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/host/trace.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/host/backend.h"
#include "platform/host/port_map.h"
#include "platform/host/report.h"
#include "platform/host/restore.h"
#include "platform/platform.h"

namespace plat::trace {

namespace {
constexpr std::size_t BLOCK_BYTES = 68;  // a long block
}  // namespace

class Writer {
   public:
    Writer(host::Handle fd, uint64_t start_ns) : fd_(fd), start_ns_(start_ns) {}
    void event(const std::string& line, const char* dir, const char* body) {
        uint64_t us = (monotonic_ns() - start_ns_) / 1000u;
        char text[512];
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

bool bytes = false;  // TIVOX_TRACE_BYTES: every byte and modem line too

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

// A block as the trace names it: its kind, its code (a short block by its
// two bytes, a long one by its first two, 0x00 and the command code), the
// outcome and, at its end, its bytes. By default a block is one line, where
// it ends; the lines where it begins come with the bytes.
void frame_event(FrameMark mark, const uint8_t* b, uint8_t result, FrameNames names) {
    if (!active) return;
    bool is_short = b && (b[0] & 0xF0) != 0;
    char kind[64] = "";
    if (b && names.kind)
        std::snprintf(kind, sizeof kind, ": %s (%s %02X %02X)", names.kind,
                      is_short ? "short" : "long", b[0], b[1]);
    char hex[BLOCK_BYTES * 3 + 2] = "";
    if (b && names.kind && (mark == FrameMark::send_ends || mark == FrameMark::receive_ends) &&
        !is_short) {
        char* o = hex;
        *o++ = ' ';
        for (std::size_t i = 0; i < BLOCK_BYTES; ++i, o += 3) std::snprintf(o, 4, " %02X", b[i]);
    }
    const char* outcome = names.outcome ? names.outcome : "";
    // The link's own result byte, where it says more than "ok".
    char code[16] = "";
    if (result) std::snprintf(code, sizeof code, " (result %02X)", result);
    char body[64 + sizeof hex + 64];
    switch (mark) {
        case FrameMark::send_begins:
            if (!bytes) return;
            std::snprintf(body, sizeof body, "send begins%s", kind);
            break;
        case FrameMark::send_ends:
            std::snprintf(body, sizeof body, "send ends%s: %s%s%s", kind, outcome, code, hex);
            break;
        case FrameMark::receive_begins:
            if (!bytes) return;
            std::snprintf(body, sizeof body, "receive begins");
            break;
        case FrameMark::receive_ends:
            // A failed reception has no block to name.
            std::snprintf(body, sizeof body, "receive ends%s: %s%s%s", kind, outcome, code, hex);
            break;
    }
    active->event("link", "blk", body);
}

void note_event(const char* text) {
    if (active) active->event("-", "--", text);
}

// The command line as the process got it, each argument with blanks or
// quotes in single quotes.
std::string command_line() {
    std::string s;
    for (const std::string& a : host::command_arguments()) {
        if (!s.empty()) s += ' ';
        std::string arg;
        for (char c : a) {
            // Control bytes are shown, never written raw into the trace.
            if (static_cast<unsigned char>(c) < 0x20) {
                char esc[5];
                std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned char>(c));
                arg += esc;
            } else {
                arg += c;
            }
        }
        if (!arg.empty() && arg.find_first_of(" \t'\"\\$`") == std::string::npos) {
            s += arg;
            continue;
        }
        s += '\'';
        for (char c : arg) s += c == '\'' ? std::string("'\\''") : std::string(1, c);
        s += '\'';
    }
    return s;
}

}  // namespace

bool start(const char* program, const std::vector<std::string>* ports) {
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
    trace_note_hook = note_event;
    const char* b = std::getenv("TIVOX_TRACE_BYTES");
    bytes = b && *b && std::strcmp(b, "0") != 0;
    // The header: who writes, how it was started, which lines it has.
    active->event("-", "--",
                  (std::string("trace starts: ") + program + " (tivox " + TIVOX_PROJECT_VERSION +
                   ")" + (bytes ? ", every byte" : ""))
                      .c_str());
    active->event("-", "--", ("command line: " + command_line()).c_str());
    if (ports) {
        std::string map = port_listing(*ports, std::getenv("TIVOX_PORTS") != nullptr);
        for (std::size_t at = 0; at < map.size();) {
            std::size_t end = map.find('\n', at);
            if (end == std::string::npos) end = map.size();
            active->event("-", "--", ("port map: " + map.substr(at, end - at)).c_str());
            at = end + 1;
        }
    }
    return true;
}

bool bytes_on() {
    return active && bytes;
}

void bytes_out(const std::string& line, const uint8_t* p, std::size_t n) {
    if (bytes_on()) hex_event(line, "out", p, n);
}

void bytes_in(const std::string& line, const uint8_t* p, std::size_t n) {
    if (bytes_on()) hex_event(line, "in", p, n);
}

void modem(const std::string& line, const char* what, bool level) {
    if (!bytes_on()) return;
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
