// SPDX-License-Identifier: GPL-3.0-or-later
// The link under the rooms that the browser and information-file tests run:
// block_send records speech requests instead of sending them, block_empf
// answers every wait with the acknowledgement, and time_out reports what a
// test sets. Nothing of the program above the link is stood in for.
#include <cstring>
#include <string>

#include "link/block_codes.h"
#include "link/link.h"
#include "platform/cp850.h"
#include "tests/browser/dos_folder.h"

namespace stub {
std::vector<std::string> spoken;
int timer_expired = 0;
std::string console;
std::deque<int> keys;
unsigned key_looks = 0, keys_from_look = 0;

std::vector<std::string> heard() {
    std::vector<std::string> out;
    for (const auto& s : spoken) out.push_back(cp850::to_utf8(s));
    return out;
}
}  // namespace stub

namespace tivox {

uint8_t brk;
uint8_t in[BLOCK_SIZE], out[BLOCK_SIZE];

uint8_t block_send(uint8_t* blk, uint32_t) {
    if (blk[0] != 0x00) return BLK_OK;
    if (blk[1] >= LB_SPEAK && blk[1] <= LB_SPEAK + 3) {
        const char* t = reinterpret_cast<const char*>(blk + 2);
        std::string s(t, strnlen(t, 64));
        if (blk[1] != LB_SPEAK) s += "/" + std::to_string(blk[1] - LB_SPEAK);
        stub::spoken.push_back(s);
    } else if (blk[1] == LB_SPEAK_NUM) {
        uint32_t n = blk[2] | blk[3] << 8 | blk[4] << 16 | static_cast<uint32_t>(blk[5]) << 24;
        std::string s = "#" + std::to_string(n);
        if (blk[6]) s += "/" + std::to_string(blk[6]);
        stub::spoken.push_back(s);
    }
    return BLK_OK;
}

uint8_t block_empf(uint8_t* blk, uint32_t) {
    std::memset(blk, 0, BLOCK_SIZE);
    blk[0] = SB_ACK;
    blk[1] = static_cast<uint8_t>(~SB_ACK);
    return BLK_OK;
}

int16_t time_out(uint32_t t) {
    return t == 0 ? 0 : static_cast<int16_t>(stub::timer_expired);
}

}  // namespace tivox
