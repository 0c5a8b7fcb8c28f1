// Block codes of the conversations between the programs and the device, one
// name each, shared by tivoxcom, tivoxup1 and tivoxup2.
//
// A short block is a code with a non-zero high nibble followed by its bitwise
// complement; the names below are the first byte. A long block begins with
// 0x00 and a command code; the names below are that second byte.
//
// The virtual device (device/) keeps its own copy of these numbers on
// purpose: it is written from what the device does, never from the programs'
// headers, so a wrong number here shows up as a failing conversation instead
// of agreeing with itself.
#pragma once

#include <cstdint>

namespace tivox {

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

// Long blocks of the updater's conversation (byte 0 = 0x00).
inline constexpr uint8_t LB_UPD_DUMP = 0x98;  // start message: send me this range (dump)
inline constexpr uint8_t LB_UPD_UPDATE =
    0x99;                                     // start message: erase this range, then take its data
inline constexpr uint8_t LB_UPD_DATA = 0x03;  // data block, more follow
inline constexpr uint8_t LB_UPD_LAST = 0x04;  // last data block

}  // namespace tivox
