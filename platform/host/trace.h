// SPDX-License-Identifier: GPL-3.0-or-later
// The line trace: with TIVOX_TRACE=FILE set, a header (program and version,
// command line, port map, the program's mode and line options), every block
// of the link with its kind, outcome and bytes, every line setting and note
// is written to FILE, one event a line, with the microseconds since the trace
// began. TIVOX_TRACE_BYTES=1 adds every byte each way and every modem line
// change. Off, each trace point costs one test of a pointer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/uart.h"

namespace plat::trace {

class Writer;
extern Writer* active;  // null while tracing is off

// Opens the trace named by TIVOX_TRACE, once per process; false when off.
// A trace that cannot be opened is reported and stays off. `ports`, the
// program's port map, goes into the header.
bool start(const char* program, const std::vector<std::string>* ports = nullptr);
// True while the trace takes every byte (TIVOX_TRACE_BYTES).
bool bytes_on();

void bytes_out(const std::string& line, const uint8_t* p, std::size_t n);
void bytes_in(const std::string& line, const uint8_t* p, std::size_t n);
// Modem lines as this end sees them: its outputs (DTR/RTS, or the device's
// CTS) and the inputs it has read.
void modem(const std::string& line, const char* what, bool level);
void settings(const std::string& line, const LineSettings& s);
void note(const std::string& line, const std::string& text);

inline bool on() {
    return active != nullptr;
}

}  // namespace plat::trace
