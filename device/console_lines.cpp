// SPDX-License-Identifier: GPL-3.0-or-later
#include "device/console_lines.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace vdev {

namespace {

#ifndef _WIN32

struct LineStarts {
    std::FILE* to;
    std::string line;  // the part of a line written so far
};

// Each line goes out whole, in one write, with a line end before it (the
// program's open line ends first) and after it (a program's status line
// rewritten with CR, or a percentage with backspaces, lands on a fresh line
// instead of over this one). Standard error is unbuffered, so one write
// keeps the program's output from coming between the parts.
void put_line(LineStarts& s, bool ended) {
    std::string shown = s.line.empty() && ended ? "\n" : "\n" + s.line + "\n";
    std::fwrite(shown.data(), 1, shown.size(), s.to);
    std::fflush(s.to);
    s.line.clear();
}

std::vector<std::unique_ptr<LineStarts>>& streams() {
    static std::vector<std::unique_ptr<LineStarts>> kept;  // for the process's lifetime
    return kept;
}

// A line left without its line end when the process ends.
void finish_lines() {
    for (auto& s : streams())
        if (!s->line.empty()) put_line(*s, false);
}

ssize_t write_lines(void* cookie, const char* buf, std::size_t n) {
    auto* s = static_cast<LineStarts*>(cookie);
    for (std::size_t i = 0; i < n; ++i) {
        if (buf[i] == '\n')
            put_line(*s, true);
        else
            s->line += buf[i];
    }
    return static_cast<ssize_t>(n);
}
#endif

}  // namespace

std::FILE* line_start_stream(std::FILE* to) {
#ifdef _WIN32
    // No cookie streams in Windows' C runtime: the stream as it is.
    return to;
#else
    if (streams().empty()) std::atexit(finish_lines);
    cookie_io_functions_t io{};
    io.write = write_lines;
    streams().push_back(std::make_unique<LineStarts>(LineStarts{to, {}}));
    std::FILE* f = fopencookie(streams().back().get(), "w", io);
    if (!f) return to;
    setvbuf(f, nullptr, _IOLBF, 0);
    return f;
#endif
}

}  // namespace vdev
