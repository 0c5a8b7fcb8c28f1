// SPDX-License-Identifier: GPL-3.0-or-later
// The layouts of the updater's conversation and of its image file. Offsets
// count bytes from the start of the block or file; numbers are unsigned,
// low byte first. docs/PROTOCOL.md describes the same layouts in prose.
//
// The virtual device keeps its own copy of the names it needs
// (device/block_codes.h), as it does for the block codes.
#pragma once

#include "link/block_codes.h"

namespace tivox {

// The start message (LB_UPD_DUMP or LB_UPD_UPDATE), PC to device.
inline constexpr unsigned START_FROM = 2;   // 4: the first address of the range
inline constexpr unsigned START_TO = 6;     // 4: the address behind the range
inline constexpr unsigned START_ZERO = 10;  // bytes 10 to 65: 0x00

// A data block (LB_UPD_DATA or LB_UPD_LAST), either way: 64 bytes of the
// range in address order in BLK_CONTENT to BLK_CONTENT_END - 1; the PC fills
// the places behind the last image byte with 0x00.

// The image file: a header, then the bytes of the range in address order.
inline constexpr unsigned IMAGE_FROM = 0;      // 4: the first address to be written
inline constexpr unsigned IMAGE_TO = 4;        // 4: the address behind the last one
inline constexpr unsigned IMAGE_HEAD_LEN = 8;  // the image bytes begin here

}  // namespace tivox
