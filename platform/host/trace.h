// The line trace: with TIVOX_TRACE=FILE set, every byte each way, every
// modem line change and every line setting change of every line is written
// to FILE, one event a line, with the microseconds since the trace began.
// Off, each trace point costs one test of a pointer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/uart.h"

namespace plat::trace {

class Writer;
extern Writer* active;  // null while tracing is off

// Opens the trace named by TIVOX_TRACE, once per process; false when off.
// A trace that cannot be opened is reported and stays off.
bool start(const char* program);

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
