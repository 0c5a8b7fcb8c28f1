// SPDX-License-Identifier: GPL-3.0-or-later
// tivoxcom's speech requests: every word the user hears is spoken by the
// device. Texts are code page 850 bytes, zero-terminated. These need only
// the link; the sentences about the file list are in comm/announce/announce.h.
#pragma once

#include <cstdint>

#include "link/block_codes.h"

namespace tivox {

// The reading modes of a text request (sent as LB_SPEAK + the mode): the PC
// names how the device is to read the text, the reading itself is the
// device's. A mode above `kept_case` is sent as `kept_case`.
namespace reading {
// Normal reading, word by word: messages, and the words of letters within a
// name.
inline constexpr uint8_t words = 0;
// One character at a time: typed and deleted characters, single signs within
// names, drive letters, and whole paths after a directory change.
inline constexpr uint8_t spelled = 1;
// The device's further mode (the virtual device reads the words as words and
// every sign by its name): the third step of announcing the current entry,
// alternating with `spelled` when the current directory is spoken.
inline constexpr uint8_t as_written = 2;
// The last mode a request carries; parse_txt leaves the text's case as it is
// in this mode only. No command of tivoxcom asks for it.
inline constexpr uint8_t kept_case = 3;
static_assert(kept_case == SPEAK_MODE_LAST);
}  // namespace reading

// Speech requests: 0 when the device has spoken, 1 on any failure. `mode`
// is one of the reading modes above.
int speak_txt(const char* txt, uint8_t mode);
inline int speak_txt(const uint8_t* txt, uint8_t mode) {
    return speak_txt(reinterpret_cast<const char*>(txt), mode);
}
// `attr`: how the device reads the number, SPEAK_AS_... (link/block_codes.h).
int speak_num(uint32_t n, uint8_t attr);

// Speaks a text read as words, the form most sentences take.
inline int say(const char* txt) {
    return speak_txt(txt, reading::words);
}

// Speaks a name or path, lower-cased below `reading::kept_case`: read as
// words, it is cut into words of letters (read as words) and signs
// (spelled); in any other mode it is one request in that mode.
int parse_txt(const char* txt, uint8_t mode);
inline int parse_txt(const uint8_t* txt, uint8_t mode) {
    return parse_txt(reinterpret_cast<const char*>(txt), mode);
}
uint8_t low_case(uint8_t c);
uint8_t is_char(uint8_t c);

// Console: debug report of a failed step (" err%d:%x ", only with -debug).
void print_err(int16_t num, uint8_t code);

}  // namespace tivox
