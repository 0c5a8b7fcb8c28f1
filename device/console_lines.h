// SPDX-License-Identifier: GPL-3.0-or-later
// tivoxsim's lines on a terminal it shares with the program it started. The
// programs begin each of their lines with its line end and leave the line
// open (a status line that they write over after a CR, a running
// percentage), so tivoxsim puts each of its lines on a line of its own: a
// line end before it ends the program's open line, and one after it leaves
// the program a fresh line to go on in. So neither breaks into the other's
// line.
#pragma once

#include <cstdio>

namespace vdev {

// A stream over `to` that writes its lines so, each in one write as it is
// complete; `to` stays open. A line without its line end is written when
// the process ends.
std::FILE* line_start_stream(std::FILE* to);

}  // namespace vdev
