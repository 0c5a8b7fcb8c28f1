// SPDX-License-Identifier: GPL-3.0-or-later
// The layouts of the transfers as the device sees them: the long blocks of a
// transfer, the file header, the memory report and the data stream.
//
// This is the device's own, independent copy of what the programs name in
// comm/transfer/layout.h, for the same reason as block_codes.h: written from
// what the device does, never taken from the programs' headers, so that a
// wrong offset on either side shows up as a failing transfer instead of
// agreeing with itself. docs/PROTOCOL.md describes the layouts.
#pragma once

#include <cstdint>

namespace vdev {

// A transfer's long block: 0x00, the code, 64 content bytes, the checksum.
inline constexpr unsigned CONTENT_AT = 2;
inline constexpr unsigned CONTENT_LEN = 64;

// The file header (0x00 0x01), either way. Numbers low byte first.
inline constexpr unsigned HDR_LENGTH = 2;   // 4: the stream's length, escapes included
inline constexpr unsigned HDR_RECORDS = 6;  // 2: hypertext records that follow
// 12: bytes 8 to 19, which travel with the file (DeviceFile::info); of
// them, in a header from the PC, byte 19 says where the file goes: 1 the
// Fixspeicher, 0 the working memory.
inline constexpr unsigned HDR_INFO = 8;
inline constexpr unsigned HDR_INFO_LEN = 12;
inline constexpr unsigned HDR_FLASH = 19;
// 12: "ABC     .TXT", or the PC's "ABC.TXT" and zeros.
inline constexpr unsigned HDR_NAME = 20;
inline constexpr unsigned HDR_NAME_LEN = 12;
// The device's own form of the name field.
inline constexpr unsigned NAME_BASE_LEN = 8;
inline constexpr unsigned NAME_DOT = 8;
inline constexpr unsigned NAME_EXT = 9;
inline constexpr unsigned NAME_EXT_LEN = 3;

// A hypertext record.
inline constexpr unsigned HYP_RECORD_LEN = 8;

// The memory report (0x00 0x0D), 32-bit numbers of bytes.
inline constexpr unsigned MEM_RAM = 2;     // free working memory
inline constexpr unsigned MEM_FREE = 6;    // Fixspeicher free at once
inline constexpr unsigned MEM_AVAIL = 10;  // Fixspeicher that reorganising gains

// The data stream: 0x00 escapes; 0x00 0x01 is a data byte 0x00, 0x00 x
// (x from 0x02) a position mark with code x.
inline constexpr uint8_t STREAM_ESC = 0x00;
inline constexpr uint8_t STREAM_ESC_ZERO = 0x01;

}  // namespace vdev
