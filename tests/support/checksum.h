// SPDX-License-Identifier: GPL-3.0-or-later
// The reference checksum of the wire's blocks, computed a bit at a time as
// the checksum is defined: CRC-16/XMODEM (polynomial 0x1021, initial value
// 0, no reflection, no final xor; "123456789" gives 0x31C3). The link's
// table and the device's own checksum are both tested against it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace testsupport {

inline uint16_t xmodem(const uint8_t* p, std::size_t n) {
    uint16_t c = 0;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= static_cast<uint16_t>(p[i] << 8);
        for (int k = 0; k < 8; ++k)
            c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
    }
    return c;
}

}  // namespace testsupport
