// SPDX-License-Identifier: GPL-3.0-or-later
// The block codes the device speaks, one name each.
//
// This is the device's own, independent copy of the numbers that the
// programs name in link/block_codes.h. It is written from what the device
// does and is never taken from the programs' headers, so that a wrong number
// on either side shows up as a failing conversation instead of agreeing with
// itself (as tests/link/rig.h keeps its own reference checksum).
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>

namespace vdev {

// Short blocks: a code with a non-zero high nibble, then its complement.
inline constexpr uint8_t SB_ACK = 0xF1;     // acknowledgement (F1 0E)
inline constexpr uint8_t SB_GO = 0xF2;      // go-ahead in a transfer, done in an update (F2 0D)
inline constexpr uint8_t SB_REFUSE = 0xF3;  // refusal (F3 0C)
inline constexpr uint8_t SB_BUSY = 0xF5;    // busy while erasing (F5 0A)
inline constexpr uint8_t SB_WAIT = 0xF6;    // wait: the PC gives 20000 ms for the next block
inline constexpr uint8_t SB_REORG = 0xF7;   // the PC asks to reorganise the Fixspeicher (F7 08)
inline constexpr uint8_t SB_DONE = 0xFA;    // nothing to do / key command finished (FA 05)
// The PC's connection set-up bytes, each echoed by the device.
inline constexpr uint8_t SETUP_START = 0xA5;      // the PC looks for a device
inline constexpr uint8_t SETUP_HW = 0xA6;         // hardware handshake (CTS/RTS)
inline constexpr uint8_t SETUP_SW = 0xA7;         // software handshake (echo)
inline constexpr uint8_t SB_SETUP = SETUP_START;  // seen where a block should start
// The rate codes the PC may propose after the handshake byte.
inline constexpr uint8_t RATE_9600 = 7, RATE_19200 = 8, RATE_115200 = 11;

// Long blocks of tivoxcom's conversation: byte 0 = 0x00, byte 1 = the code.
inline constexpr uint8_t LB_HEADER = 0x01;      // file header
inline constexpr uint8_t LB_HYPERTEXT = 0x02;   // hypertext records of a transfer
inline constexpr uint8_t LB_DATA = 0x03;        // data block, more follow
inline constexpr uint8_t LB_LAST_DATA = 0x04;   // last data block
inline constexpr uint8_t LB_SPEAK = 0x06;       // speak a text, 0x06 + reading mode 0..3
inline constexpr uint8_t LB_SPEAK_LAST = 0x09;  //   (the last of the four)
inline constexpr uint8_t LB_KEY = 0x0B;         // key event
inline constexpr uint8_t LB_MEM_QUERY = 0x0C;   // memory query
inline constexpr uint8_t LB_MEM_REPORT = 0x0D;  // memory report
inline constexpr uint8_t LB_SPEAK_NUM = 0x0F;   // speak a number

// A speech request's content: the text in bytes 2 to 65 (a shorter one ends
// with 0x00), or the number in bytes 2 to 5 and its format in byte 6.
inline constexpr unsigned SPEAK_TEXT = 2, SPEAK_TEXT_END = 66;
inline constexpr unsigned SPEAK_NUM_VALUE = 2, SPEAK_NUM_FORMAT = 6;

// The key event (LB_KEY): byte 2 the chord, byte 3 its modifier bits, byte 4
// the space-break flag.
inline constexpr unsigned KEY_K0 = 2, KEY_K1 = 3, KEY_SPBRK = 4;
inline constexpr uint8_t K1_LOUD = 0x01;  // the blank key
inline constexpr uint8_t K1_CMD = 0x10;   // a command chord
// The bit of each braille dot in a chord, by dot number 1 to 8.
inline constexpr uint8_t DOT_BIT[9] = {0, 0x10, 0x20, 0x40, 0x01, 0x02, 0x04, 0x80, 0x08};
// A chord by its dots: dots(1, 4, 5) is dots 1-4-5, dots() none. Only at
// compile time, so that a dot outside 1 to 8 cannot build.
consteval uint8_t dots(std::same_as<int> auto... dot) {
    uint8_t chord = 0;
    for (int d : std::initializer_list<int>{dot...}) {
        if (d < 1 || d > 8) throw "a chord's dots are numbered 1 to 8";
        chord |= DOT_BIT[d];
    }
    return chord;
}

// Long blocks of the updater's conversation (byte 0 = 0x00).
inline constexpr uint8_t LB_UPD_DUMP = 0x98;    // start message: send this range back
inline constexpr uint8_t LB_UPD_UPDATE = 0x99;  // start message: erase this range, take its data
inline constexpr uint8_t LB_UPD_DATA = 0x03;    // data block, more follow
inline constexpr uint8_t LB_UPD_LAST = 0x04;    // last data block
// The start message: the range's first address in bytes 2 to 5, the address
// behind it in 6 to 9. A data block: 64 bytes of the range from byte 2.
inline constexpr unsigned START_FROM = 2, START_TO = 6;
inline constexpr unsigned UPD_DATA_AT = 2, UPD_DATA_LEN = 64;

// A first byte below 0x10 starts a long block (68 bytes), any other a short
// block (2 bytes).
inline bool is_long_frame(uint8_t first) {
    return (first & 0xF0) == 0;
}
// True when the first two bytes of `b` are the short block `code`.
inline bool is_short(const uint8_t* b, uint8_t code) {
    return b[0] == code && b[1] == static_cast<uint8_t>(~code);
}
// True when `b` is the long block with command `code`.
inline bool is_long(const uint8_t* b, uint8_t code) {
    return b[0] == 0x00 && b[1] == code;
}

}  // namespace vdev
