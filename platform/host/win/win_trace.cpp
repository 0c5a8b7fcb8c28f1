// The line trace on Windows (TIVOX_TRACE=FILE): the same lines as on the
// other hosts, appended through stdio.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/host/report.h"
#include "platform/host/trace.h"
#include "platform/host/win/win_line.h"
#include "platform/host/win/win_restore.h"
#include "platform/platform.h"

namespace plat::trace {

// Formats one trace line per event. It neither opens nor closes the file; start() does the
// opening, and the text stays in the stdio buffer until it fills or flush() is called.
class Writer {
   public:
    Writer(std::FILE* f, uint64_t start_ns) : f_(f), start_ns_(start_ns) {}
    void event(const std::string& line, const char* dir, const char* body) {
        // Microseconds since the trace started: 1,500,000 ns is written as 1500.
        uint64_t us = (monotonic_ns() - start_ns_) / 1000u;
        std::fprintf(f_, "%12llu %-8s %-16s %-4s %s\n", static_cast<unsigned long long>(us),
                     program_.c_str(), line.c_str(), dir, body);
    }
    void flush() { std::fflush(f_); }
    // Cut to 15 characters; shorter names are padded to 8 in the output.
    void set_program(const char* p) { program_ = std::string(p).substr(0, 15); }

   private:
    std::FILE* f_;
    uint64_t start_ns_;
    std::string program_;
};

// Null while nothing is traced; the public functions test it and then do nothing.
Writer* active = nullptr;

namespace {

// The first call of start() decides for the whole run. Later calls return its result, so a file
// that could not be opened is not tried or reported again.
bool started = false;

// Needs active to be set; the callers check. The bytes 1B 05 become "1b 05", and b has room for a
// space, two digits and the null.
void hex_event(const std::string& line, const char* dir, const uint8_t* p, std::size_t n) {
    std::string body;
    char b[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, i ? " %02x" : "%02x", p[i]);
        body += b;
    }
    active->event(line, dir, body.c_str());
}

// A null block is shown as 00.
void frame_event(FrameMark mark, const uint8_t* block, uint8_t result) {
    if (!active) return;
    char body[48];
    switch (mark) {
        case FrameMark::send_begins:
            std::snprintf(body, sizeof body, "block send %02x", block ? block[0] : 0);
            break;
        case FrameMark::send_ends:
            std::snprintf(body, sizeof body, "block sent, result %u", result);
            break;
        case FrameMark::receive_begins:
            std::snprintf(body, sizeof body, "block receive");
            break;
        case FrameMark::receive_ends:
            std::snprintf(body, sizeof body, "block received %02x, result %u", block ? block[0] : 0,
                          result);
            break;
    }
    active->event("-", "--", body);
}

void flush_at_exit() {
    if (active) active->flush();
}

}  // namespace

bool start(const char* program) {
    if (started) return active != nullptr;
    started = true;
    const char* path = std::getenv("TIVOX_TRACE");
    if (!path || !*path) return false;
    // Append mode keeps the traces of earlier runs in the same file.
    std::FILE* f = std::fopen(path, "ab");
    if (!f) {
        host::report(std::string("Protokolldatei ") + path + ": fopen: kann nicht geöffnet werden");
        return false;
    }
    // Static, so the writer outlives this function, and built only once the file is open.
    static Writer w(f, monotonic_ns());
    w.set_program(program);
    active = &w;
    // Exit handlers run in reverse order, so this flush, registered after w was built, runs before
    // w is destroyed.
    std::atexit(flush_at_exit);
    // A console event ends the program without going through exit(), so the control handler needs
    // its own way to flush.
    winhost::exit_hook = flush_at_exit;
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
    // Indexed by bits 3 to 5 of the line control register: 0x1B >> 3 is 3, which gives E for even
    // parity. Even indexes have the parity bit off and hold N.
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
