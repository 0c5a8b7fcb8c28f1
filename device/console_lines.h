// tivoxsim's lines on a terminal it shares with the program it started. The
// programs begin each of their lines with its line end and leave the line
// open (a status line, a running percentage), so tivoxsim writes its lines
// the same way: each begins with a line end, which ends the program's open
// line first, and its own line end waits for its next line. So neither
// breaks into the middle of the other's line.
#pragma once

#include <cstdio>

namespace vdev {

// A stream over `to` that writes its lines so; `to` stays open. Flushed
// after every write, so that the order with the program's output holds. A
// line of its own still open when the process ends is ended then.
std::FILE* line_start_stream(std::FILE* to);

}  // namespace vdev
