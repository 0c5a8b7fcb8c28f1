// SPDX-License-Identifier: GPL-3.0-or-later
// The character translation of file contents between the device and the PC.
#include "comm/transfer/translate.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "comm/state.h"
#include "comm/transfer/layout.h"
#include "platform/cp850.h"
#include "platform/utf8.h"

namespace tivox {

// Code page 850 -> Windows-1252: the standard mapping, except that the box
// drawing, shading and block characters and the black square become blanks,
// the dotless i becomes i and the double low line a low line, because
// Windows-1252 has no such characters.
const uint8_t ansasc[128] = {
    0xC7, 0xFC, 0xE9, 0xE2, 0xE4, 0xE0, 0xE5, 0xE7, 0xEA, 0xEB, 0xE8, 0xEF, 0xEE, 0xEC, 0xC4, 0xC5,
    0xC9, 0xE6, 0xC6, 0xF4, 0xF6, 0xF2, 0xFB, 0xF9, 0xFF, 0xD6, 0xDC, 0xF8, 0xA3, 0xD8, 0xD7, 0x83,
    0xE1, 0xED, 0xF3, 0xFA, 0xF1, 0xD1, 0xAA, 0xBA, 0xBF, 0xAE, 0xAC, 0xBD, 0xBC, 0xA1, 0xAB, 0xBB,
    0x20, 0x20, 0x20, 0x20, 0x20, 0xC1, 0xC2, 0xC0, 0xA9, 0x20, 0x20, 0x20, 0x20, 0xA2, 0xA5, 0x20,
    0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0xE3, 0xC3, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0xA4,
    0xF0, 0xD0, 0xCA, 0xCB, 0xC8, 0x69, 0xCD, 0xCE, 0xCF, 0x20, 0x20, 0x20, 0x20, 0xA6, 0xCC, 0x20,
    0xD3, 0xDF, 0xD4, 0xD2, 0xF5, 0xD5, 0xB5, 0xFE, 0xDE, 0xDA, 0xDB, 0xD9, 0xFD, 0xDD, 0xAF, 0xB4,
    0xAD, 0xB1, 0x5F, 0xBE, 0xB6, 0xA7, 0xF7, 0xB8, 0xB0, 0xA8, 0xB7, 0xB9, 0xB3, 0xB2, 0x20, 0xA0,
};

// Windows-1252 -> code page 850: the standard mapping for 0x83 and 0xA0 to
// 0xFF; the other characters of 0x80 to 0x9F, which code page 850 lacks, get
// the nearest sign (quotation marks 0x22, dashes 0x2D, unassigned a blank).
const uint8_t ascans[128] = {
    0xCF, 0x20, 0x22, 0x9F, 0x22, 0x2E, 0xC5, 0xCE, 0x5E, 0x25, 0x53, 0x3C, 0x99, 0x20, 0x5A, 0x20,
    0x20, 0x22, 0x22, 0x22, 0x22, 0xFA, 0x2D, 0x2D, 0x7E, 0xA9, 0x73, 0x3E, 0x94, 0x20, 0x7A, 0x98,
    0xFF, 0xAD, 0xBD, 0x9C, 0xCF, 0xBE, 0xDD, 0xF5, 0xF9, 0xB8, 0xA6, 0xAE, 0xAA, 0xF0, 0xA9, 0xEE,
    0xF8, 0xF1, 0xFD, 0xFC, 0xEF, 0xE6, 0xF4, 0xFA, 0xF7, 0xFB, 0xA7, 0xAF, 0xAC, 0xAB, 0xF3, 0xA8,
    0xB7, 0xB5, 0xB6, 0xC7, 0x8E, 0x8F, 0x92, 0x80, 0xD4, 0x90, 0xD2, 0xD3, 0xDE, 0xD6, 0xD7, 0xD8,
    0xD1, 0xA5, 0xE3, 0xE0, 0xE2, 0xE5, 0x99, 0x9E, 0x9D, 0xEB, 0xE9, 0xEA, 0x9A, 0xED, 0xE8, 0xE1,
    0x85, 0xA0, 0x83, 0xC6, 0x84, 0x86, 0x91, 0x87, 0x8A, 0x82, 0x88, 0x89, 0x8D, 0xA1, 0x8C, 0x8B,
    0xD0, 0xA4, 0x95, 0xA2, 0x93, 0xE4, 0x94, 0xF6, 0x9B, 0x97, 0xA3, 0x96, 0x81, 0xEC, 0xE7, 0x98,
};

namespace {

// The device's data stream (comm/transfer/layout.h), and the PC's line ends.
constexpr uint8_t ESC = STREAM_ESC;            // escape byte of the device's data stream
constexpr uint8_t ESC_ZERO = STREAM_ESC_ZERO;  // 0x00 0x01: one data byte 0x00
constexpr uint8_t CR = 0x0D;                   // the device's line end, and the PC's first byte
constexpr uint8_t LF = 0x0A;
constexpr uint8_t PARA = STREAM_EMPTY_LINE;  // the device's empty line: two line ends
static_assert(CR == STREAM_LINE_END);

// The UTF-8 form of each code page 850 byte 0x80 + k (device to PC in UTF-8
// mode): every character has one, the box drawing ones included.
struct Utf8Form {
    uint8_t n = 0;
    uint8_t b[4] = {};
};
constexpr std::array<Utf8Form, 128> cp850_utf8 = [] {
    std::array<Utf8Form, 128> t{};
    for (std::size_t k = 0; k < t.size(); ++k)
        t[k].n = static_cast<uint8_t>(utf8::encode(cp850::high[k], t[k].b));
    return t;
}();

// The code page 850 byte of each code point below U+0100; 0 where it has
// none (U+0080 to U+009F; U+0000 is never looked up).
constexpr std::array<uint8_t, 256> latin_cp850 = [] {
    std::array<uint8_t, 256> t{};
    for (char32_t u = 0; u < t.size(); ++u) {
        int b = cp850::from_unicode(u);
        t[u] = b < 0 ? 0 : static_cast<uint8_t>(b);
    }
    return t;
}();

// The code page 850 characters from U+0100 on, by code point, with their
// bytes: for a search by halves.
struct WideChar {
    char32_t u;
    uint8_t b;
};
constexpr std::size_t WIDE_COUNT = [] {
    std::size_t n = 0;
    for (char16_t u : cp850::high) n += u >= 0x100;
    return n;
}();
constexpr std::array<WideChar, WIDE_COUNT> wide_cp850 = [] {
    std::array<WideChar, WIDE_COUNT> t{};
    std::size_t n = 0;
    for (std::size_t k = 0; k < cp850::high.size(); ++k)
        if (cp850::high[k] >= 0x100) t[n++] = {cp850::high[k], static_cast<uint8_t>(0x80 + k)};
    // Sorted by code point (insertion sort: a constant expression).
    for (std::size_t i = 1; i < t.size(); ++i)
        for (std::size_t j = i; j > 0 && t[j].u < t[j - 1].u; --j) std::swap(t[j], t[j - 1]);
    return t;
}();

// The code page 850 byte of code point u (not U+0000); -1 when it has none.
int cp850_byte(char32_t u) {
    if (u < latin_cp850.size()) return u < 0x80 || latin_cp850[u] ? latin_cp850[u] : -1;
    const auto* at = std::lower_bound(wide_cp850.begin(), wide_cp850.end(), u,
                                      [](const WideChar& w, char32_t v) { return w.u < v; });
    return at != wide_cp850.end() && at->u == u ? at->b : -1;
}

// Stands for a Windows-1252 byte that names no character.
constexpr char32_t NO_CHARACTER = 0xFFFD;

// The character of a Windows-1252 byte of 0x80 or above.
constexpr char32_t windows_1252(uint8_t b) {
    constexpr char16_t c1[32] = {
        0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 0x80
        0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,       // 0x88
        0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90
        0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,  // 0x98
    };
    if (b >= 0xA0) return b;  // as in Latin-1
    char16_t u = c1[b - 0x80];
    return u ? u : NO_CHARACTER;
}

// Characters code page 850 lacks that have an obvious plain form.
struct CloseForm {
    char32_t u;
    const char* plain;
};
constexpr CloseForm close_forms[] = {
    {0x2010, "-"},   {0x2011, "-"},  {0x2012, "-"},  {0x2013, "-"},   // hyphen, dashes
    {0x2014, "-"},   {0x2015, "-"},                                   // em dash, bar
    {0x2018, "'"},   {0x2019, "'"},  {0x201A, "'"},  {0x201B, "'"},   // single quotes
    {0x201C, "\""},  {0x201D, "\""}, {0x201E, "\""}, {0x201F, "\""},  // double quotes
    {0x2039, "<"},   {0x203A, ">"},                                   // single guillemets
    {0x2026, "..."},                                                  // ellipsis
    {0x20AC, "EUR"},                                                  // euro sign
};

}  // namespace

XferMode xfer_mode() {
    if (switch_bin) return XferMode::binary;
    if (switch_utf8) return XferMode::utf8;
    if (switch_ansi) return XferMode::ansi;
    return XferMode::text;
}

DeviceToPc::Out DeviceToPc::put(uint8_t b) {
    Out o;
    ++pos_;
    if (b != CR) cr_ = false;
    if (b == ESC) {
        // In 0x00 0x00 x only the second 0x00 is the escape byte.
        escape_ = true;
        return o;
    }
    if (escape_) {
        escape_ = false;
        if (b == ESC_ZERO) {
            o.n = 1;
            o.pc[0] = 0x00;  // never translated
        } else {
            o.mark = true;
            o.code = b;
            o.at = pos_ - 2;  // where the escape byte stood
        }
        return o;
    }
    if (mode_ != XferMode::binary) {
        if (b == CR) {
            // Two line ends in a row go back as one 0x0B: the second has no
            // place of its own on the device.
            if (cr_) {
                --pos_;
                cr_ = false;
            } else {
                cr_ = true;
            }
            if (mode_ == XferMode::utf8) {
                o.n = 1;
                o.pc[0] = LF;
            } else {
                o.n = 2;
                o.pc[0] = CR;
                o.pc[1] = LF;
            }
            return o;
        }
        if (b == PARA) {
            if (mode_ == XferMode::utf8) {
                o.n = 2;
                o.pc[0] = LF;
                o.pc[1] = LF;
            } else {
                o.n = 4;
                o.pc[0] = CR;
                o.pc[1] = LF;
                o.pc[2] = CR;
                o.pc[3] = LF;
            }
            return o;
        }
    }
    if (mode_ == XferMode::utf8 && b >= 0x80) {
        const Utf8Form& f = cp850_utf8[b - 0x80];
        o.n = f.n;
        std::memcpy(o.pc, f.b, f.n);
        return o;
    }
    o.n = 1;
    o.pc[0] = (mode_ == XferMode::ansi && b >= 0x80) ? ansasc[b - 0x80] : b;
    return o;
}

int PcToDevice::read() {
    if (nback_ > 0) {
        int c = back_[0];
        --nback_;
        std::memmove(back_, back_ + 1, static_cast<std::size_t>(nback_));
        return c;
    }
    if (ended_) return -1;
    int c = source_();
    if (c < 0) {
        ended_ = true;
        return -1;
    }
    return c & 0xFF;
}

void PcToDevice::unread(const uint8_t* b, int n) {
    if (n <= 0) return;
    std::memmove(back_ + n, back_, static_cast<std::size_t>(nback_));
    std::memcpy(back_, b, static_cast<std::size_t>(n));
    nback_ += n;
}

void Utf8Sender::character(char32_t u, uint8_t* dev, int& n) {
    if (u == 0) {
        dev[n++] = ESC;
        dev[n++] = ESC_ZERO;
        return;
    }
    int b = cp850_byte(u);
    if (b >= 0) {
        dev[n++] = static_cast<uint8_t>(b);
        return;
    }
    for (const CloseForm& f : close_forms) {
        if (f.u != u) continue;
        for (const char* c = f.plain; *c; ++c) dev[n++] = static_cast<uint8_t>(*c);
        return;
    }
    dev[n++] = '?';
}

void Utf8Sender::item(char32_t u, uint8_t* dev, int& n) {
    if (start_) {
        start_ = false;
        if (u == 0xFEFF) return;  // the byte-order mark
    }
    // A character that ends an open line end settles it first, then is
    // looked at anew.
    for (;;) {
        switch (line_) {
            case LINE_NONE:
                if (u == CR)
                    line_ = LINE_CR;
                else if (u == LF)
                    line_ = LINE_LF;
                else
                    character(u, dev, n);
                return;
            case LINE_CR:
                if (u == LF) {
                    line_ = LINE_CR_LF;
                    return;
                }
                dev[n++] = CR;  // a 0x0D alone
                line_ = LINE_NONE;
                break;
            case LINE_CR_LF:
                if (u == CR) {
                    line_ = LINE_CR_LF_CR;
                    return;
                }
                dev[n++] = CR;
                line_ = LINE_NONE;
                break;
            case LINE_CR_LF_CR:
                if (u == LF) {
                    dev[n++] = PARA;
                    line_ = LINE_NONE;
                    return;
                }
                dev[n++] = CR;  // one line end; its second 0x0D starts anew
                line_ = LINE_CR;
                break;
            case LINE_LF:
                if (u == LF) {
                    dev[n++] = PARA;
                    line_ = LINE_NONE;
                    return;
                }
                dev[n++] = CR;
                line_ = LINE_NONE;
                break;
        }
    }
}

void Utf8Sender::flush_sequence(uint8_t* dev, int& n) {
    // A sequence that broke off: each of its bytes is a Windows-1252 character.
    uint8_t have = have_;
    have_ = 0;
    for (uint8_t k = 0; k < have; ++k) item(windows_1252(seq_[k]), dev, n);
}

int Utf8Sender::put(uint8_t b, uint8_t* dev) {
    int n = 0;
    if (have_ > 0) {
        bool fits = have_ == 1 ? utf8::second_byte_fits(seq_[0], b) : (b & 0xC0) == 0x80;
        if (fits) {
            seq_[have_++] = b;
            if (have_ == need_) {
                char32_t u = seq_[0] & (0x7F >> need_);
                for (uint8_t k = 1; k < need_; ++k) u = (u << 6) | (seq_[k] & 0x3F);
                have_ = 0;
                item(u, dev, n);
            }
            return n;
        }
        flush_sequence(dev, n);  // and b is looked at anew
    }
    int len = utf8::sequence_length(b);
    if (len == 1) {
        item(b, dev, n);
    } else if (len == 0) {
        item(windows_1252(b), dev, n);
    } else {
        seq_[0] = b;
        have_ = 1;
        need_ = static_cast<uint8_t>(len);
    }
    return n;
}

int Utf8Sender::finish(uint8_t* dev) {
    int n = 0;
    flush_sequence(dev, n);
    if (line_ == LINE_CR_LF_CR) dev[n++] = CR;
    if (line_ != LINE_NONE) dev[n++] = CR;
    line_ = LINE_NONE;
    return n;
}

int PcToDevice::next_utf8(uint8_t dev[2]) {
    while (given_ == queued_) {
        if (finished_) return 0;
        int c = read();
        given_ = 0;
        if (c < 0) {
            finished_ = true;
            queued_ = utf8_.finish(queue_);
        } else {
            queued_ = utf8_.put(static_cast<uint8_t>(c), queue_);
        }
    }
    dev[0] = queue_[given_++];
    if (dev[0] != ESC) return 1;
    dev[1] = queue_[given_++];  // the escape pair comes out whole
    return 2;
}

int PcToDevice::next(uint8_t dev[2]) {
    if (mode_ == XferMode::utf8) return next_utf8(dev);
    int c = read();
    if (c < 0) return 0;
    auto b = static_cast<uint8_t>(c);
    if (b == 0x00) {
        dev[0] = ESC;
        dev[1] = ESC_ZERO;
        return 2;
    }
    if (b == CR && mode_ != XferMode::binary) {
        // Look up to three bytes ahead; the end of the file counts as 0x00
        // and nothing is read after it.
        uint8_t ahead[3] = {};
        int n = 0;
        while (n < 3) {
            int d = read();
            if (d < 0) break;
            ahead[n++] = static_cast<uint8_t>(d);
        }
        dev[0] = CR;
        if (n == 3 && ahead[0] == LF && ahead[1] == CR && ahead[2] == LF) {
            dev[0] = PARA;
        } else if (n >= 1 && ahead[0] == LF) {
            unread(ahead + 1, n - 1);
        } else {
            unread(ahead, n);
        }
        return 1;
    }
    dev[0] = (mode_ == XferMode::ansi && b >= 0x80) ? ascans[b - 0x80] : b;
    return 1;
}

namespace {

// Number of 0x00 bytes in p[0 .. n-1], eight bytes at a time: in
// ((w & 0x7F..) + 0x7F..) | w a byte's top bit stays clear only for 0x00.
uint64_t count_zeros(const uint8_t* p, std::size_t n) {
    constexpr uint64_t LOW7 = 0x7F7F7F7F7F7F7F7Full;
    constexpr uint64_t ONES = 0x0101010101010101ull;
    uint64_t zeros = 0;
    std::size_t i = 0;
    while (i + 8 <= n) {
        // Eight byte-wide counters, summed before any can pass 255.
        uint64_t lanes = 0;
        for (unsigned k = 0; k < 255 && i + 8 <= n; ++k, i += 8) {
            uint64_t w;
            std::memcpy(&w, p + i, 8);
            uint64_t t = ((w & LOW7) + LOW7) | w;
            lanes += (~t >> 7) & ONES;
        }
        // Pairs of lanes into four 16-bit sums, then those added up.
        constexpr uint64_t EVEN = 0x00FF00FF00FF00FFull;
        uint64_t pairs = (lanes & EVEN) + ((lanes >> 8) & EVEN);
        zeros += (pairs * 0x0001000100010001ull) >> 48;
    }
    for (; i < n; ++i) zeros += p[i] == 0;
    return zeros;
}

constexpr uint64_t ONES = 0x0101010101010101ull;
constexpr uint64_t HIGH = 0x8080808080808080ull;

// ASCII but the line ends.
constexpr bool plain(uint8_t b) {
    return b < 0x80 && b != CR && b != LF;
}

// The top bit of each byte of w that is 0x0A, 0x0D or 0x80 and above: exact
// up to the first such byte (above it a byte may be marked wrongly).
constexpr uint64_t special_bytes(uint64_t w) {
    auto has_zero = [](uint64_t x) { return (x - ONES) & ~x & HIGH; };
    return (w & HIGH) | has_zero(w ^ (CR * ONES)) | has_zero(w ^ (LF * ONES));
}

// The top bit of each byte of w that is 0x00, exactly: a byte's top bit
// stays clear in ((w & 0x7F..) + 0x7F..) | w only for 0x00.
constexpr uint64_t zero_bytes(uint64_t w) {
    return ~(((w & ~HIGH) + ~HIGH) | w) & HIGH;
}

}  // namespace

// The sender's rules, with the common cases counted at once while it holds
// nothing back (each of them leaves it so); anything else goes through the
// sender itself.
void DeviceCount::feed_utf8(const uint8_t* p, std::size_t n) {
    const uint8_t* end = p + n;
    uint8_t dev[Utf8Sender::MAX_OUT];
    uint64_t count = 0;
    while (p < end) {
        if (!sender_.idle()) {
            count += static_cast<uint64_t>(sender_.put(*p++, dev));
            continue;
        }
        while (p < end) {
            const std::ptrdiff_t left = end - p;
            const uint8_t b = *p;
            if (plain(b)) {
                // ASCII but line ends sends itself, a 0x00 its pair: a run
                // of it eight bytes at a time. (The first byte in memory is
                // the lowest of the word only on little-endian machines.)
                if (std::endian::native == std::endian::little && left >= 8 && plain(p[1])) {
                    uint64_t w;
                    std::memcpy(&w, p, 8);
                    uint64_t special = special_bytes(w);
                    unsigned k = special ? static_cast<unsigned>(std::countr_zero(special)) / 8 : 8;
                    uint64_t zeros = zero_bytes(w);
                    if (k < 8) zeros &= (1ull << (8 * k)) - 1;
                    count += k + (((zeros >> 7) * ONES) >> 56);
                    p += k;
                } else {
                    count += b ? 1 : 2;
                    ++p;
                }
            } else if (b == LF && left >= 2) {
                ++count;  // 0x0D, or 0x0B for 0x0A 0x0A
                p += p[1] == LF ? 2 : 1;
            } else if (b == CR && left >= 4) {
                ++count;  // 0x0D alone, 0x0D 0x0A, or 0x0B for two of them
                p += p[1] != LF ? 1 : (p[2] == CR && p[3] == LF) ? 4 : 2;
            } else if (b >= 0xC2 && b <= 0xDF && left >= 2 && (p[1] & 0xC0) == 0x80) {
                // A character of two bytes: its code page 850 byte or '?'
                // (no close form lies below U+0800).
                ++count;
                p += 2;
            } else if (b >= 0xE0 && b <= 0xEF && left >= 3 && utf8::second_byte_fits(b, p[1]) &&
                       (p[2] & 0xC0) == 0x80) {
                // A character of three bytes (a byte-order mark here is past
                // the start: a character like any other).
                int k = 0;
                Utf8Sender::character(((b & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu),
                                      dev, k);
                count += static_cast<uint64_t>(k);
                p += 3;
            } else {
                break;
            }
        }
        if (p < end) count += static_cast<uint64_t>(sender_.put(*p++, dev));
    }
    bytes_ += count;
}

void DeviceCount::feed(const uint8_t* p, std::size_t n) {
    if (utf8_) {
        feed_utf8(p, n);
        return;
    }
    bytes_ += n;
    zeros_ += count_zeros(p, n);
    if (!text_) return;
    const uint8_t* end = p + n;
    while (p < end) {
        if (state_ == NONE) {
            // Only a 0x0D starts anything: skip to the next one, looking at
            // a few bytes first (lines are often short), then searching.
            const uint8_t* near = end - p > 16 ? p + 16 : end;
            while (p < near && *p != CR) ++p;
            if (p == near) {
                p = static_cast<const uint8_t*>(
                    std::memchr(p, CR, static_cast<std::size_t>(end - p)));
                if (!p) return;
            }
            // The whole of 0x0D 0x0A 0x0D 0x0A in view: settled at once.
            if (end - p >= 4) {
                if (p[1] != LF) {
                    p += 1;  // a 0x0D alone
                } else if (p[2] == CR && p[3] == LF) {
                    saved_ += 3;  // two line ends: one 0x0B
                    p += 4;
                } else {
                    ++saved_;  // a line end: one byte on the device
                    p += 2;
                }
                continue;
            }
            state_ = OPEN_CR;
            ++p;
            continue;
        }
        uint8_t b = *p++;
        switch (state_) {
            case OPEN_CR:
                state_ = b == LF ? OPEN_CR_LF : b == CR ? OPEN_CR : NONE;
                break;
            case OPEN_CR_LF:
                if (b == CR) {
                    state_ = OPEN_CR_LF_CR;
                } else {
                    ++saved_;  // a line end: one byte on the device
                    state_ = NONE;
                }
                break;
            case OPEN_CR_LF_CR:
                if (b == LF) {
                    saved_ += 3;  // two line ends: one 0x0B
                    state_ = NONE;
                } else {
                    ++saved_;  // one line end, and the 0x0D starts anew
                    state_ = b == CR ? OPEN_CR : NONE;
                }
                break;
            case NONE:
                break;
        }
    }
}

uint64_t DeviceCount::total() const {
    if (utf8_) {
        Utf8Sender rest = sender_;
        uint8_t dev[Utf8Sender::MAX_OUT];
        return bytes_ + static_cast<uint64_t>(rest.finish(dev));
    }
    // A line end still open at the end of the file goes as one 0x0D.
    uint64_t open = (state_ == OPEN_CR_LF || state_ == OPEN_CR_LF_CR) ? 1 : 0;
    return bytes_ + zeros_ - saved_ - open;
}

uint32_t device_length(XferMode mode, std::function<int()> source,
                       const std::function<void(uint32_t)>& progress) {
    uint32_t read = 0;
    PcToDevice enc(mode, [&]() {
        int c = source();
        if (c >= 0) {
            ++read;
            if (progress) progress(read);
        }
        return c;
    });
    uint32_t len = 0;
    uint8_t dev[2];
    // A file beyond 4 GiB on the device keeps the largest count rather
    // than wrapping to a small one.
    for (int n; (n = enc.next(dev)) != 0;)
        len = len > UINT32_MAX - 2 ? UINT32_MAX : len + static_cast<uint32_t>(n);
    return len;
}

}  // namespace tivox
