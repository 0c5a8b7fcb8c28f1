// SPDX-License-Identifier: GPL-3.0-or-later
// The wire's names, shared by tivoxcom, tivoxup1 and tivoxup2: the block
// codes of the conversations with the device, the key event's fields and
// chords, and the bytes of the connection set-up (handshake bytes, rate codes
// and the divisors they stand for).
//
// A short block is a code with a non-zero high nibble followed by its bitwise
// complement; the names below are the first byte. A long block begins with
// 0x00 and a command code; the names below are that second byte.
//
// The virtual device (device/) keeps its own copy of these numbers on
// purpose: it is written from what the device does, never from the programs'
// headers, so a wrong number here shows up as a failing conversation instead
// of agreeing with itself. Its chords and rate codes are its own too.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>

namespace tivox {

// The frame of a long block: byte 0 LB_LEAD, byte 1 the code, the content,
// then the checksum (link.h). The content's fields are named by each
// conversation: the speech requests and the key event below, the transfers
// in comm/transfer/layout.h, the updater's start message in updater/layout.h.
inline constexpr uint8_t LB_LEAD = 0x00;                                    // byte 0
inline constexpr unsigned BLK_CODE = 1;                                     // byte 1: the code
inline constexpr unsigned BLK_CONTENT = 2;                                  // first content byte
inline constexpr unsigned BLK_CONTENT_LEN = 64;                             // content bytes
inline constexpr unsigned BLK_CONTENT_END = BLK_CONTENT + BLK_CONTENT_LEN;  // one past the last

// Short blocks (byte 0; byte 1 is ~byte 0).
inline constexpr uint8_t SB_ACK = 0xF1;     // acknowledgement (F1 0E)
inline constexpr uint8_t SB_GO = 0xF2;      // go-ahead in a transfer, done in an update (F2 0D)
inline constexpr uint8_t SB_REFUSE = 0xF3;  // refusal (F3 0C)
inline constexpr uint8_t SB_BUSY = 0xF5;    // busy, the updater waits (F5 0A)
inline constexpr uint8_t SB_WAIT = 0xF6;    // wait: the next block may take 20000 ms (F6 09)
inline constexpr uint8_t SB_REORG = 0xF7;   // reorganise the Fixspeicher (F7 08)
inline constexpr uint8_t SB_DONE = 0xFA;    // nothing to do / the key command is finished (FA 05)

// True when buffer `b` holds the short block `code` with its complement.
inline bool is_short(const uint8_t* b, uint8_t code) {
    return b[0] == code && b[1] == static_cast<uint8_t>(~code);
}

// True for what the PC takes as the device's answer when it has spoken or
// reorganised: the acknowledgement, or any short block with its complement.
inline bool is_answer(const uint8_t* b) {
    return b[0] == SB_ACK || b[1] == static_cast<uint8_t>(~b[0]);
}

// Sends the short block `code` with its complement from `buf` (bytes 0 and
// 1 are written); the result is block_send's (BLK_OK, or BLK_FAIL bits).
uint8_t send_short(uint8_t* buf, uint8_t code, uint32_t maxtime);

// True when buffer `b` holds the long block `code`.
inline bool is_long(const uint8_t* b, uint8_t code) {
    return b[0] == LB_LEAD && b[1] == code;
}
// Writes the first two bytes of the long block `code` into `b`.
inline void start_long(uint8_t* b, uint8_t code) {
    b[0] = LB_LEAD;
    b[1] = code;
}

// Long blocks of tivoxcom's conversation (byte 0 = 0x00, byte 1 = the code).
inline constexpr uint8_t LB_HEADER = 0x01;      // file header
inline constexpr uint8_t LB_HYPERTEXT = 0x02;   // hypertext block of a transfer
inline constexpr uint8_t LB_DATA = 0x03;        // data block, more follow
inline constexpr uint8_t LB_LAST_DATA = 0x04;   // last data block
inline constexpr uint8_t LB_SPEAK = 0x06;       // speak a text; + reading mode 0..3 (0x06..0x09)
inline constexpr uint8_t LB_KEY = 0x0B;         // key event
inline constexpr uint8_t LB_MEM_QUERY = 0x0C;   // memory query
inline constexpr uint8_t LB_MEM_REPORT = 0x0D;  // memory report
inline constexpr uint8_t LB_SPEAK_NUM = 0x0F;   // speak a number

// A speech request: a text (LB_SPEAK + its reading mode) or a number
// (LB_SPEAK_NUM).
inline constexpr uint8_t SPEAK_MODE_LAST = 3;        // reading modes 0 to 3
inline constexpr unsigned SPEAK_TEXT = BLK_CONTENT;  // the text, code page 850, up to
inline constexpr unsigned SPEAK_TEXT_LEN =
    BLK_CONTENT_LEN;                             //   64 bytes, 0x00 behind a shorter one
inline constexpr unsigned SPEAK_NUM_VALUE = 2;   // 4: the number
inline constexpr unsigned SPEAK_NUM_FORMAT = 6;  // 1: how it is read, SPEAK_AS_...
inline constexpr uint8_t SPEAK_AS_NUMBER = 0;    // as a number
inline constexpr uint8_t SPEAK_AS_YEAR = 2;      // as a year

// The key event (LB_KEY): the bytes the PC reads (5 to 65 are not read).
inline constexpr unsigned KEY_K0 = 2;     // the chord, one bit per dot (below)
inline constexpr unsigned KEY_K1 = 3;     // modifier bits, K1_...
inline constexpr unsigned KEY_SPBRK = 4;  // non-zero: part of a space-break chord
inline constexpr uint8_t K1_LOUD = 0x01;  // the blank key; also "announce each file sent"
inline constexpr uint8_t K1_CMD = 0x10;   // a command chord

// A chord has one bit per braille dot: bits 7 to 0 stand for dots 7, 3, 2,
// 1, 8, 6, 5, 4. A chord is written by its dots, as in braille: dots(1, 4, 5)
// is dots 1-4-5 (0x13, the letter "d"), dots() no dot at all.
constexpr uint8_t dot_bit(int dot) {
    switch (dot) {
        case 1:
            return 0x10;
        case 2:
            return 0x20;
        case 3:
            return 0x40;
        case 4:
            return 0x01;
        case 5:
            return 0x02;
        case 6:
            return 0x04;
        case 7:
            return 0x80;
        case 8:
            return 0x08;
        default:
            return 0x00;  // no such dot
    }
}
// Only at compile time, so that a dot outside 1 to 8 cannot build.
consteval uint8_t dots(std::same_as<int> auto... dot) {
    uint8_t chord = 0;
    for (int d : std::initializer_list<int>{dot...}) {
        if (dot_bit(d) == 0) throw "a chord's dots are numbered 1 to 8";
        chord |= dot_bit(d);
    }
    return chord;
}

// Long blocks of the updater's conversation (byte 0 = 0x00).
inline constexpr uint8_t LB_UPD_DUMP = 0x98;  // start message: send me this range (dump)
inline constexpr uint8_t LB_UPD_UPDATE =
    0x99;                                     // start message: erase this range, then take its data
inline constexpr uint8_t LB_UPD_DATA = 0x03;  // data block, more follow
inline constexpr uint8_t LB_UPD_LAST = 0x04;  // last data block

// The connection set-up: the PC sends each byte and the device echoes it.
inline constexpr uint8_t SETUP_START = 0xA5;  // the PC looks for a device
inline constexpr uint8_t SETUP_HW = 0xA6;     // then: hardware handshake (CTS/RTS)
inline constexpr uint8_t SETUP_SW = 0xA7;     // or: software handshake (echo)

// Rate codes (`baudrate`): the PC proposes one in the set-up, then both
// sides switch to it. Below RATE_115200 the block time limits double.
inline constexpr uint8_t RATE_9600 = 7;
inline constexpr uint8_t RATE_19200 = 8;
inline constexpr uint8_t RATE_115200 = 11;
// The UART divisors of those rates (of the 115200 Bd clock).
inline constexpr uint16_t DIV_9600 = 12;
inline constexpr uint16_t DIV_19200 = 6;
inline constexpr uint16_t DIV_115200 = 1;

}  // namespace tivox
