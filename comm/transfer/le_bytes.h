// Numbers in blocks and information files are unsigned and little-endian
// (low byte first): the one home of their reading and writing in transfer/.
#pragma once

#include <cstdint>

namespace tivox {

inline uint32_t get_le32(const uint8_t* p) {
    return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

inline void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace tivox
