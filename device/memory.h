// SPDX-License-Identifier: GPL-3.0-or-later
// The device memory that the updater writes and dumps: the address ranges of
// the updater's area table.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace vdev {

// The device memory: the address ranges of the updater's area table.
class Memory {
   public:
    struct Range {
        uint32_t start, end;
    };
    static constexpr std::array<Range, 6> ranges = {{{0x000000, 0x020000},
                                                     {0x200000, 0x340000},
                                                     {0x340000, 0x3A0000},
                                                     {0x3A0000, 0x400000},
                                                     {0x580000, 0x5A0000},
                                                     {0x5A0000, 0x680000}}};
    Memory();
    // True when [start, end) lies in the memory (an empty range does, too).
    bool contains(uint32_t start, uint32_t end) const;
    uint8_t read(uint32_t addr) const;
    void write(uint32_t addr, uint8_t v);
    // n bytes from addr on, as read() and write() byte by byte would.
    void read(uint32_t addr, uint8_t* out, uint32_t n) const;
    void write(uint32_t addr, const uint8_t* in, uint32_t n);
    void erase(uint32_t start, uint32_t end);  // to 0xFF
    void fill(uint32_t start, const std::vector<uint8_t>& bytes);
    std::vector<uint8_t> bytes(uint32_t start, uint32_t end) const;

   private:
    int find(uint32_t addr) const;
    // Bytes from addr on that lie in range a, at most n.
    static uint32_t run(int a, uint32_t addr, uint32_t n) {
        uint32_t left = ranges[static_cast<std::size_t>(a)].end - addr;
        return left < n ? left : n;
    }
    std::array<std::vector<uint8_t>, 6> mem_;
};

}  // namespace vdev
