#include "device/console_lines.h"

#include <cstdlib>
#include <memory>
#include <vector>

namespace vdev {

namespace {

struct LineStarts {
    std::FILE* to;
    bool at_start = true;  // the last line written has ended, its line end held back
};

// One line of tivoxsim's still open on the terminal, ended at exit.
std::FILE* open_line = nullptr;

void end_open_line() {
    if (open_line) {
        std::fputc('\n', open_line);
        std::fflush(open_line);
    }
}

ssize_t write_lines(void* cookie, const char* buf, std::size_t n) {
    auto* s = static_cast<LineStarts*>(cookie);
    for (std::size_t i = 0; i < n; ++i) {
        char c = buf[i];
        if (s->at_start) {
            std::fputc('\n', s->to);
            if (c == '\n') continue;  // an empty line
            s->at_start = false;
        }
        if (c == '\n')
            s->at_start = true;
        else
            std::fputc(c, s->to);
    }
    std::fflush(s->to);
    open_line = s->to;
    return static_cast<ssize_t>(n);
}

}  // namespace

std::FILE* line_start_stream(std::FILE* to) {
    static bool registered = false;
    if (!registered) {
        registered = true;
        std::atexit(end_open_line);
    }
    cookie_io_functions_t io{};
    io.write = write_lines;
    // Kept for the process's lifetime, as stdout is.
    static std::vector<std::unique_ptr<LineStarts>> kept;
    kept.push_back(std::make_unique<LineStarts>(LineStarts{to}));
    std::FILE* f = fopencookie(kept.back().get(), "w", io);
    if (!f) return to;
    setvbuf(f, nullptr, _IOLBF, 0);
    return f;
}

}  // namespace vdev
