// SPDX-License-Identifier: GPL-3.0-or-later
// UTF-8, one step at a time: the one decoder and encoder of the programs.
//
// Decoding is strict: no overlong forms, no surrogates, nothing above
// U+10FFFF. A bad sequence is skipped as a whole: the lead byte and the
// continuation bytes that could still have belonged to it (the "maximal
// subpart"), at least one byte, so that a broken character never swallows
// the next good one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace utf8 {

// The number of bytes a sequence with this lead byte has; 0 for a byte that
// cannot start one (a continuation byte, 0xC0, 0xC1, 0xF5..0xFF).
constexpr int sequence_length(uint8_t lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// The range the byte after `lead` must lie in: narrower than 80..BF after
// E0 (overlong), ED (surrogates), F0 (overlong) and F4 (above U+10FFFF).
constexpr bool second_byte_fits(uint8_t lead, uint8_t b) {
    switch (lead) {
        case 0xE0:
            return b >= 0xA0 && b <= 0xBF;
        case 0xED:
            return b >= 0x80 && b <= 0x9F;
        case 0xF0:
            return b >= 0x90 && b <= 0xBF;
        case 0xF4:
            return b >= 0x80 && b <= 0x8F;
        default:
            return b >= 0x80 && b <= 0xBF;
    }
}

inline constexpr long invalid = -1;

// Decodes the sequence at s[i] and advances i past it. Returns the code
// point, or `invalid` with i past the bad bytes.
constexpr long next(std::string_view s, std::size_t& i) {
    auto lead = static_cast<uint8_t>(s[i++]);
    int len = sequence_length(lead);
    if (len == 1) return lead;
    if (len == 0) return invalid;
    long u = lead & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
        if (i >= s.size()) return invalid;
        auto b = static_cast<uint8_t>(s[i]);
        if (k == 1 ? !second_byte_fits(lead, b) : (b & 0xC0) != 0x80) return invalid;
        u = (u << 6) | (b & 0x3F);
        ++i;
    }
    return u;
}

// Writes the UTF-8 form of code point u (which must be a valid one) into
// out and returns its length, 1 to 4.
constexpr int encode(char32_t u, uint8_t out[4]) {
    if (u < 0x80) {
        out[0] = static_cast<uint8_t>(u);
        return 1;
    }
    if (u < 0x800) {
        out[0] = static_cast<uint8_t>(0xC0 | (u >> 6));
        out[1] = static_cast<uint8_t>(0x80 | (u & 0x3F));
        return 2;
    }
    if (u < 0x10000) {
        out[0] = static_cast<uint8_t>(0xE0 | (u >> 12));
        out[1] = static_cast<uint8_t>(0x80 | ((u >> 6) & 0x3F));
        out[2] = static_cast<uint8_t>(0x80 | (u & 0x3F));
        return 3;
    }
    out[0] = static_cast<uint8_t>(0xF0 | (u >> 18));
    out[1] = static_cast<uint8_t>(0x80 | ((u >> 12) & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 | ((u >> 6) & 0x3F));
    out[3] = static_cast<uint8_t>(0x80 | (u & 0x3F));
    return 4;
}

// Appends the UTF-8 form of code point u (which must be a valid one).
inline void append(char32_t u, std::string& out) {
    uint8_t b[4] = {};
    int n = encode(u, b);
    out.append(reinterpret_cast<const char*>(b), static_cast<std::size_t>(n));
}

}  // namespace utf8
