// SPDX-License-Identifier: GPL-3.0-or-later
// tivoxcom's speech requests: every word the user hears is spoken by the
// device. Texts are code page 850 bytes, zero-terminated. These need only
// the link; the sentences about the file list are in comm/announce/announce.h.
#pragma once

#include <cstdint>

#include "link/block_codes.h"

namespace tivox {

// Speech requests: 0 when the device has spoken, 1 on any failure.
int speak_txt(const char* txt, uint8_t mode);
inline int speak_txt(const uint8_t* txt, uint8_t mode) {
    return speak_txt(reinterpret_cast<const char*>(txt), mode);
}
// `attr`: how the device reads the number, SPEAK_AS_... (link/block_codes.h).
int speak_num(uint32_t n, uint8_t attr);

// Speaks a text in reading mode 0 (words), the form most sentences take.
inline int say(const char* txt) {
    return speak_txt(txt, 0);
}

// Speaks a name or path: in mode 0 cut into words (spoken) and signs (spelled).
int parse_txt(const char* txt, uint8_t mode);
inline int parse_txt(const uint8_t* txt, uint8_t mode) {
    return parse_txt(reinterpret_cast<const char*>(txt), mode);
}
uint8_t low_case(uint8_t c);
uint8_t is_char(uint8_t c);

// Console: debug report of a failed step (" err%d:%x ", only with -debug).
void print_err(int16_t num, uint8_t code);

}  // namespace tivox
