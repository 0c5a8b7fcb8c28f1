// SPDX-License-Identifier: GPL-3.0-or-later
// The layouts of tivoxcom's transfers, one name per field: the long blocks of
// a transfer (file header, hypertext and data blocks), the memory report, the
// device's data stream and the information file X.TVI that keeps beside a
// received file what the device sent besides its data. Offsets count bytes
// from the start of the block or file; numbers are unsigned, low byte first.
// docs/PROTOCOL.md describes the same layouts in prose.
//
// The virtual device keeps its own copy of the names it needs
// (device/file_layout.h), as it does for the block codes.
#pragma once

#include <cstdint>

#include "link/block_codes.h"
#include "platform/bytes.h"

namespace tivox {

// A transfer's long blocks carry their content in bytes BLK_CONTENT to
// BLK_CONTENT_END - 1 (link/block_codes.h).

// The file header (long block 0x00 0x01), either way.
inline constexpr unsigned HDR_LENGTH = 2;   // 4: length on the device, escapes included
inline constexpr unsigned HDR_RECORDS = 6;  // 2: hypertext records that follow, 8 bytes each
inline constexpr unsigned HDR_STORED = 8;   // 12: bytes 8 to 19, stored unread by the PC:
inline constexpr unsigned HDR_STORED_LEN = 12;
inline constexpr unsigned HDR_DATE = 12;       //   4: in the PC's own headers the packed date
inline constexpr unsigned HDR_PLAIN_TAG = 16;  //   3: in the PC's own headers PLAIN_TAG
inline constexpr unsigned HDR_PLAIN_TAG_LEN = 3;
inline constexpr unsigned HDR_FLASH = 19;  //   1: 1 store in the Fixspeicher, 0 working memory
inline constexpr unsigned HDR_NAME = 20;   // 12: the name, "ABC     .TXT" (see receive.h)
inline constexpr unsigned HDR_NAME_LEN = 12;
// The name field's own layout in the device's form: eight name characters
// filled up with blanks, a dot, three extension characters.
inline constexpr unsigned NAME_BASE_LEN = 8;
inline constexpr unsigned NAME_DOT = 8;
inline constexpr unsigned NAME_EXT = 9;
inline constexpr unsigned NAME_EXT_LEN = 3;
// What the information file keeps of a header: bytes 2 to 19.
inline constexpr unsigned HDR_KEPT = HDR_LENGTH;
inline constexpr unsigned HDR_KEPT_LEN = HDR_NAME - HDR_KEPT;
// Bytes 16 to 18 of a header the PC makes for a plain file.
inline constexpr uint8_t PLAIN_TAG[HDR_PLAIN_TAG_LEN] = {0x20, 0x02, 0x00};

inline uint32_t header_length(const uint8_t* b) {
    return plat::le32(b + HDR_LENGTH);
}
inline uint16_t header_records(const uint8_t* b) {
    return plat::le16(b + HDR_RECORDS);
}
inline void put_header_length(uint8_t* b, uint32_t n) {
    plat::put_le32(b + HDR_LENGTH, n);
}
inline void put_header_records(uint8_t* b, uint16_t n) {
    plat::put_le16(b + HDR_RECORDS, n);
}

// A hypertext record: the device's own 8 bytes, kept as they came.
inline constexpr unsigned HYP_RECORD_LEN = 8;

// The memory report (long block 0x00 0x0D), bytes each.
inline constexpr unsigned MEM_RAM = 2;     // 4: free working memory
inline constexpr unsigned MEM_FREE = 6;    // 4: Fixspeicher free at once
inline constexpr unsigned MEM_AVAIL = 10;  // 4: Fixspeicher that reorganising gains

// The device's data stream (comm/transfer/translate.h has its rules).
inline constexpr uint8_t STREAM_ESC = 0x00;         // escape byte
inline constexpr uint8_t STREAM_ESC_ZERO = 0x01;    // 0x00 0x01: a data byte 0x00; 0x00 x a mark
inline constexpr uint8_t STREAM_LINE_END = 0x0D;    // the device's line end
inline constexpr uint8_t STREAM_EMPTY_LINE = 0x0B;  // an empty line: two line ends in one byte

// The information file: a header text, the kept header bytes, the hypertext
// records, then one mark record per position mark to the end of the file.
// The header text at its start, and its length without the terminator.
inline constexpr char info_kng[26] = "tivox-Informationsdatei\r\n";
inline constexpr unsigned INFO_KNG_LEN = 25;
// Header byte k (2 to 19) is kept at INFO_KNG_LEN + k - 2.
inline constexpr unsigned info_offset(unsigned header_offset) {
    return INFO_KNG_LEN + header_offset - HDR_KEPT;
}
inline constexpr unsigned INFO_LENGTH = info_offset(HDR_LENGTH);    // 4: the recorded length
inline constexpr unsigned INFO_RECORDS = info_offset(HDR_RECORDS);  // 2: hypertext record count
inline constexpr unsigned INFO_STORED = info_offset(HDR_STORED);    // 12: header bytes 8 to 19
inline constexpr unsigned INFO_DATE = info_offset(HDR_DATE);
inline constexpr unsigned INFO_PLAIN_TAG = info_offset(HDR_PLAIN_TAG);
inline constexpr unsigned INFO_FLASH = info_offset(HDR_FLASH);
// Fixed part of an information file (the kept bytes end where the header's
// name begins); the hypertext records follow it.
inline constexpr unsigned INFO_HEAD_LEN = info_offset(HDR_NAME);
// Information files already on users' disks have these offsets.
static_assert(INFO_LENGTH == 25 && INFO_RECORDS == 29 && INFO_DATE == 35 && INFO_FLASH == 42 &&
              INFO_HEAD_LEN == 43);

// Where the mark records of an information file with `records` hypertext
// records begin.
inline constexpr uint64_t info_marks_at(uint16_t records) {
    return INFO_HEAD_LEN + uint64_t{HYP_RECORD_LEN} * records;
}

inline uint32_t info_length(const uint8_t* head) {
    return plat::le32(head + INFO_LENGTH);
}
inline uint16_t info_records(const uint8_t* head) {
    return plat::le16(head + INFO_RECORDS);
}

// A mark record: the device position of the mark's escape byte, then its code.
inline constexpr unsigned MARK_AT = 0;    // 4
inline constexpr unsigned MARK_CODE = 4;  // 1
inline constexpr unsigned MARK_RECORD_LEN = 5;

inline void put_mark_record(uint8_t* rec, uint32_t at, uint8_t code) {
    plat::put_le32(rec + MARK_AT, at);
    rec[MARK_CODE] = code;
}

}  // namespace tivox
