// SPDX-License-Identifier: GPL-3.0-or-later
#include "device/console_lines.h"

#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <io.h>
// clang-format on

#include "platform/win_text.h"
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdarg>

#include "device/i18n.h"

namespace vdev {

namespace {

#ifdef _WIN32
// On a Windows console the text goes out as UTF-16, so that umlauts show on
// any code page, as the programs' own output does; true when it went so.
bool put_on_console(std::FILE* to, std::string_view text) {
    const int fd = _fileno(to);
    HANDLE h = fd >= 0 ? reinterpret_cast<HANDLE>(_get_osfhandle(fd)) : INVALID_HANDLE_VALUE;
    DWORD mode = 0;
    if (h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) return false;
    std::fflush(to);
    const std::wstring w = plat::win::wide(text);
    DWORD n = 0;
    // A console that takes no UTF-16 gets the bytes as they are.
    return WriteConsoleW(h, w.data(), static_cast<DWORD>(w.size()), &n, nullptr) != 0;
}
#else
bool put_on_console(std::FILE*, std::string_view) {
    return false;
}
#endif

}  // namespace

struct LineOut::OpenLine {
    std::FILE* to;
    std::string line;  // the part of a line written so far

    // Each line goes out whole, in one write, with a line end before it
    // (the program's open line ends first) and after it (a program's
    // status line rewritten with CR, or a percentage with backspaces,
    // lands on a fresh line instead of over this one). One system write,
    // past the stream's buffer: a line-buffered stream (standard output on
    // a terminal) may hand the leading line end to the system on its own,
    // and the program's output could then come between the parts.
    void put(bool ended) {
        std::string shown = line.empty() && ended ? "\n" : "\n" + line + "\n";
        line.clear();
        if (put_on_console(to, shown)) return;
        std::fflush(to);
        const int fd = fileno(to);
        std::size_t at = 0;
        while (fd >= 0 && at < shown.size()) {
#ifdef _WIN32
            const int n = _write(fd, shown.data() + at, static_cast<unsigned>(shown.size() - at));
#else
            const ssize_t n = ::write(fd, shown.data() + at, shown.size() - at);
#endif
            if (n > 0)
                at += static_cast<std::size_t>(n);
            else if (n < 0 && errno == EINTR)
                continue;
            else
                break;
        }
        // A stream without a descriptor of its own (none here) gets it as text.
        if (fd < 0) std::fwrite(shown.data(), 1, shown.size(), to);
    }
    ~OpenLine() {
        if (!line.empty()) put(false);
    }
};

LineOut::LineOut(std::FILE* to) : to_(to) {}

LineOut LineOut::line_starts(std::FILE* to) {
    LineOut out(to);
    out.open_ = std::make_shared<OpenLine>(OpenLine{to, {}});
    return out;
}

void LineOut::print(const char* format, ...) const {
    va_list ap;
    va_start(ap, format);
    const std::string s = vstrf(format, ap);
    va_end(ap);
    write(s);
}

void LineOut::write(std::string_view text) const {
    if (!open_) {
        if (!put_on_console(to_, text)) std::fwrite(text.data(), 1, text.size(), to_);
        return;
    }
    for (char c : text) {
        if (c == '\n')
            open_->put(true);
        else
            open_->line += c;
    }
}

void LineOut::flush() const {
    std::fflush(to_);
}

}  // namespace vdev
