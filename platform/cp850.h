// SPDX-License-Identifier: GPL-3.0-or-later
// Code page 850 <-> UTF-8.
//
// Strings inside the programs are code page 850 bytes, as on the original PC.
// German literals are written readably (UTF-8) in the source and turned into
// code page 850 at compile time with the _cp suffix: "Größe"_cp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/utf8.h"

namespace cp850 {

// Unicode code points of the bytes 0x80..0xFF of code page 850.
inline constexpr std::array<char16_t, 128> high = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0, 0x00A9, 0x2563, 0x2551, 0x2557,
    0x255D, 0x00A2, 0x00A5, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4, 0x00F0, 0x00D0, 0x00CA, 0x00CB,
    0x00C8, 0x0131, 0x00CD, 0x00CE, 0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE, 0x00DE, 0x00DA, 0x00DB, 0x00D9,
    0x00FD, 0x00DD, 0x00AF, 0x00B4, 0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0};

// The code page 850 byte of a code point; -1 if it has none.
constexpr int from_unicode(char32_t u) {
    if (u < 0x80) return static_cast<int>(u);
    for (std::size_t i = 0; i < high.size(); ++i)
        if (high[i] == u) return static_cast<int>(0x80 + i);
    return -1;
}

constexpr char32_t to_unicode(uint8_t b) {
    return b < 0x80 ? b : high[b - 0x80];
}

// UTF-8 text to code page 850; characters without a code page 850 form, and
// bytes that are no valid UTF-8, become `missing` (one per bad sequence).
std::string from_utf8(std::string_view text, char missing = '?');
// Code page 850 bytes to UTF-8.
std::string to_utf8(std::string_view cp);

template <std::size_t N>
struct Literal {
    char s[N]{};
    consteval Literal(const char (&a)[N]) {
        for (std::size_t i = 0; i < N; ++i) s[i] = a[i];
    }
};

template <Literal L>
consteval auto convert() {
    std::array<char, sizeof(L.s)> out{};
    std::size_t o = 0;
    std::string_view v(L.s, sizeof(L.s) - 1);
    for (std::size_t i = 0; i < v.size();) {
        long u = utf8::next(v, i);
        if (u < 0) throw "invalid UTF-8";
        int b = from_unicode(static_cast<char32_t>(u));
        if (b < 0) throw "character without a code page 850 form";
        out[o++] = static_cast<char>(b);
    }
    return out;
}

template <Literal L>
struct Holder {
    static constexpr auto value = convert<L>();
};

}  // namespace cp850

// "Größe"_cp: a NUL-terminated code page 850 string, converted at compile time.
template <cp850::Literal L>
consteval const char* operator""_cp() {
    return cp850::Holder<L>::value.data();
}
