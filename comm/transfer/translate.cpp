// The character translation of file contents between the device and the PC.
#include "comm/transfer/translate.h"

#include <cstring>

#include "comm/state.h"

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

constexpr uint8_t ESC = 0x00;       // escape byte of the device's data stream
constexpr uint8_t ESC_ZERO = 0x01;  // 0x00 0x01: one data byte 0x00
constexpr uint8_t CR = 0x0D;
constexpr uint8_t LF = 0x0A;
constexpr uint8_t PARA = 0x0B;  // the device's empty line: two line ends

}  // namespace

XferMode xfer_mode() {
    if (switch_bin) return XferMode::binary;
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
            o.n = 2;
            o.pc[0] = CR;
            o.pc[1] = LF;
            return o;
        }
        if (b == PARA) {
            o.n = 4;
            o.pc[0] = CR;
            o.pc[1] = LF;
            o.pc[2] = CR;
            o.pc[3] = LF;
            return o;
        }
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

int PcToDevice::next(uint8_t dev[2]) {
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

}  // namespace

void DeviceCount::feed(const uint8_t* p, std::size_t n) {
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
