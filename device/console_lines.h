// SPDX-License-Identifier: GPL-3.0-or-later
// tivoxsim's lines on a terminal it shares with the program it started. The
// programs begin each of their lines with its line end and leave the line
// open (a status line that they write over after a CR, a running
// percentage), so tivoxsim puts each of its lines on a line of its own: a
// line end before it ends the program's open line, and one after it leaves
// the program a fresh line to go on in. So neither breaks into the other's
// line.
//
// tivoxsim writes its lines through a LineOut, the same on every host (no
// cookie streams needed, which Windows' C runtime lacks).
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

// Format checks of print()'s arguments where the compiler has them.
#if defined(__GNUC__) && !defined(_WIN32)
#define TIVOX_PRINTF_LIKE __attribute__((format(printf, 2, 3)))
#else
#define TIVOX_PRINTF_LIKE
#endif

namespace vdev {

class LineOut {
   public:
    // The stream as it is: what is written goes there unchanged.
    LineOut(std::FILE* to = stdout);  // NOLINT(google-explicit-constructor): a stream is one
    // Each line so, each in one write as it is complete; `to` stays open. A
    // line without its line end is written when the last copy of this
    // LineOut goes.
    static LineOut line_starts(std::FILE* to);

    // Formats as printf does and writes the text.
    void print(const char* format, ...) const TIVOX_PRINTF_LIKE;
    void write(std::string_view text) const;
    // Hands what is complete to the system (the stream's own flush).
    void flush() const;

    std::FILE* stream() const { return to_; }
    bool starts_lines() const { return static_cast<bool>(open_); }

   private:
    struct OpenLine;
    std::FILE* to_;
    std::shared_ptr<OpenLine> open_;  // the part of a line written so far; copies share it
};

}  // namespace vdev
