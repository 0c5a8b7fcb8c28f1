// SPDX-License-Identifier: GPL-3.0-or-later
// The small helpers of the platform core: little-endian numbers, list
// settings, the BIOS tick.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/machine.h"
#include "platform/settings.h"

namespace {

TEST(Bytes, LittleEndianBothWays) {
    const uint8_t b[4] = {0x78, 0x56, 0x34, 0x12};
    EXPECT_EQ(plat::le16(b), 0x5678);
    EXPECT_EQ(plat::le32(b), 0x12345678u);
    const uint8_t top[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(plat::le16(top), 0xFFFF);  // no sign extension
    EXPECT_EQ(plat::le32(top), 0xFFFFFFFFu);

    uint8_t out[6] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    // The target starts at an odd offset, and the 0xAA left on both sides shows that exactly four
    // bytes are written. The top byte 0x80 has its high bit set, where a signed shift could go
    // wrong.
    plat::put_le32(out + 1, 0x80010203u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 6),
              (std::vector<uint8_t>{0xAA, 0x03, 0x02, 0x01, 0x80, 0xAA}));
    // This overwrites the first guard byte and the 0x03 after it; the 0x02 at out[2] must stay
    // from the write before.
    plat::put_le16(out, 0xBEEF);
    EXPECT_EQ(out[0], 0xEF);
    EXPECT_EQ(out[1], 0xBE);
    EXPECT_EQ(out[2], 0x02);
}

TEST(SplitList, ItemsTrimmedAndEmptyOnesLeftOut) {
    struct Case {
        const char* value;
        std::vector<std::string> items;
    };
    // Only blanks and tabs at the ends of an item go: "c d" keeps its inner blank.
    const Case cases[] = {
        {"", {}},
        {",,,", {}},
        {" \t , ", {}},
        {"/dev/ttyS0", {"/dev/ttyS0"}},
        {"C:/tmp,D:/home", {"C:/tmp", "D:/home"}},
        {" a ,\tb\t, ,c d ,", {"a", "b", "c d"}},
        {"x,", {"x"}},
        {",x", {"x"}},
    };
    for (const Case& c : cases) EXPECT_EQ(plat::split_list(c.value), c.items) << c.value;
}

TEST(BiosTick, CountsAt1193182Over65536Hz) {
    // Tick k begins at ceil(k * 65536 / 1193182) seconds.
    auto first_ns = [](uint64_t k) {
        // Adding the divisor less one makes the integer division round up: tick 1 is due at
        // 54925401.15 ns, so it first counts at 54925402. The largest k keeps the product near
        // 4.3e18, within 64 bits.
        return (k * 65536ull * 1000000000ull + 1193181ull) / 1193182ull;
    };
    for (uint64_t k : {1ull, 2ull, 18ull, 1000ull, 65543ull}) {
        EXPECT_EQ(plat::ticks_after_ns(first_ns(k)), k);
        EXPECT_EQ(plat::ticks_after_ns(first_ns(k) - 1), k - 1);
    }
    EXPECT_EQ(plat::ticks_after_ns(0), 0u);
    EXPECT_EQ(plat::ticks_after_ns(3600ull * 1000000000ull), 65543u);  // an hour: 65543.4 ticks
}

}  // namespace
