// SPDX-License-Identifier: GPL-3.0-or-later
// The device's block helpers: the memory's block reads and writes agree with
// its single bytes across and outside its ranges, and the block checksum is
// the reference checksum (tests/support/checksum.h) that the PC checks.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "device/device_link.h"
#include "device/memory.h"
#include "tests/support/checksum.h"

namespace {

TEST(BlockCrc, KnownValuesAndEveryByteValue) {
    const std::vector<uint8_t> digits = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(vdev::block_crc(digits.data(), 9), 0x31C3);
    EXPECT_EQ(vdev::block_crc(digits.data(), 0), 0);
    std::vector<uint8_t> all;
    for (unsigned v = 0; v < 256; ++v) {
        all.push_back(static_cast<uint8_t>(v));
        all.push_back(static_cast<uint8_t>(255 - v));
        ASSERT_EQ(vdev::block_crc(all.data(), static_cast<unsigned>(all.size())),
                  testsupport::xmodem(all.data(), all.size()))
            << v;
    }
    // A block with its checksum appended checks to zero.
    uint16_t c = vdev::block_crc(all.data(), 66);
    std::vector<uint8_t> block(all.begin(), all.begin() + 66);
    block.push_back(static_cast<uint8_t>(c >> 8));
    block.push_back(static_cast<uint8_t>(c & 0xFF));
    EXPECT_EQ(vdev::block_crc(block.data(), 68), 0);
}

// Each case: a block written at `at`, then read back as a block and byte by byte.
TEST(MemoryBlocks, AgreeWithSingleBytes) {
    struct Case {
        const char* what;
        uint32_t at, n;
    } cases[] = {
        {"inside a range", 0x200010, 64},
        {"across two adjacent ranges", 0x33FFE0, 64},
        {"from a range into a gap", 0x01FFF0, 40},
        {"from a gap into a range", 0x1FFFE0, 64},
        {"wholly in a gap", 0x100000, 16},
        {"at the very top", 0xFFFFFFF0, 16},
        {"empty", 0x200000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vdev::Memory blocks, bytes;
        std::vector<uint8_t> in(c.n);
        for (uint32_t i = 0; i < c.n; ++i) in[i] = static_cast<uint8_t>(i * 13 + 1);
        blocks.write(c.at, in.data(), c.n);
        for (uint32_t i = 0; i < c.n; ++i) bytes.write(c.at + i, in[i]);
        // A margin around the block shows what it touched besides.
        const uint32_t from = c.at - 8, n = c.n + 16;
        std::vector<uint8_t> got(n);
        blocks.read(from, got.data(), n);
        for (uint32_t i = 0; i < n; ++i) {
            ASSERT_EQ(got[i], bytes.read(from + i)) << "byte " << i;
            ASSERT_EQ(blocks.read(from + i), bytes.read(from + i)) << "byte " << i;
        }
    }
}

TEST(MemoryBlocks, EraseLeavesItsNeighbours) {
    vdev::Memory m;
    m.fill(0x33FF00, std::vector<uint8_t>(0x200, 0x11));
    m.erase(0x33FF80, 0x340080);
    std::vector<uint8_t> want(0x200, 0x11);
    for (uint32_t i = 0x80; i < 0x180; ++i) want[i] = 0xFF;
    EXPECT_EQ(m.bytes(0x33FF00, 0x340100), want);
    // From the end of one range over a gap into the next.
    m.fill(0x01FFE0, std::vector<uint8_t>(0x20, 0x22));
    m.fill(0x200000, std::vector<uint8_t>(0x20, 0x22));
    m.erase(0x01FFF0, 0x200010);
    EXPECT_EQ(m.read(0x01FFEF), 0x22);
    EXPECT_EQ(m.read(0x01FFF0), 0xFF);
    EXPECT_EQ(m.read(0x20000F), 0xFF);
    EXPECT_EQ(m.read(0x200010), 0x22);
}

}  // namespace
