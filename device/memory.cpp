// SPDX-License-Identifier: GPL-3.0-or-later
// The updater's device memory.
#include "device/memory.h"

#include <algorithm>
#include <cstring>

namespace vdev {

// Keeps one byte vector per address range, empty until the first write into that range; an empty
// vector reads as 0xFF throughout, just like erased memory. Reads, writes and erasures look up the
// range with find() and index the vector of the same number by the offset from the range's start.
// Block operations are cut at the range's end by run() and carry on from there, so they may cross
// ranges and gaps.
Memory::Memory() = default;

// Ends are exclusive: 0x33FFFF is in range 1, 0x340000 in range 2, and 0x020000 in none (-1).
int Memory::find(uint32_t addr) const {
    for (std::size_t i = 0; i < ranges.size(); ++i)
        if (addr >= ranges[i].start && addr < ranges[i].end) return static_cast<int>(i);
    return -1;
}

// Only the range holding `start` counts, so a span across two adjoining ranges, such as 0x33FFFF
// to 0x340001, gives false.
bool Memory::contains(uint32_t start, uint32_t end) const {
    if (end < start) return false;
    if (end == start) return true;
    int a = find(start);
    return a >= 0 && end <= ranges[static_cast<std::size_t>(a)].end;
}

uint8_t Memory::read(uint32_t addr) const {
    int a = find(addr);
    if (a < 0) return 0xFF;
    auto& m = mem_[static_cast<std::size_t>(a)];
    uint32_t off = addr - ranges[static_cast<std::size_t>(a)].start;
    return off < m.size() ? m[off] : 0xFF;
}

void Memory::write(uint32_t addr, uint8_t v) {
    int a = find(addr);
    if (a < 0) return;
    auto& r = ranges[static_cast<std::size_t>(a)];
    auto& m = mem_[static_cast<std::size_t>(a)];
    // The whole range is allocated as 0xFF, so that its bytes not yet written still read as
    // erased.
    if (m.empty()) m.assign(r.end - r.start, 0xFF);
    m[addr - r.start] = v;
}

// The block forms work range by range: an address outside every range reads
// as 0xFF and takes no write, as with the single bytes.
void Memory::read(uint32_t addr, uint8_t* out, uint32_t n) const {
    while (n) {
        int a = find(addr);
        if (a < 0) {
            *out++ = 0xFF;
            ++addr, --n;
            continue;
        }
        // 0x20 bytes from 0x33FFF0 take two turns: 0x10 up to 0x340000, then 0x10 from range 2.
        uint32_t k = run(a, addr, n);
        auto& m = mem_[static_cast<std::size_t>(a)];
        if (m.empty())
            std::memset(out, 0xFF, k);
        else
            std::memcpy(out, m.data() + (addr - ranges[static_cast<std::size_t>(a)].start), k);
        out += k, addr += k, n -= k;
    }
}

void Memory::write(uint32_t addr, const uint8_t* in, uint32_t n) {
    while (n) {
        int a = find(addr);
        if (a < 0) {
            ++in, ++addr, --n;
            continue;
        }
        uint32_t k = run(a, addr, n);
        auto& r = ranges[static_cast<std::size_t>(a)];
        auto& m = mem_[static_cast<std::size_t>(a)];
        if (m.empty()) m.assign(r.end - r.start, 0xFF);
        std::memcpy(m.data() + (addr - r.start), in, k);
        in += k, addr += k, n -= k;
    }
}

void Memory::erase(uint32_t start, uint32_t end) {
    uint32_t a = start;
    while (a < end) {
        int i = find(a);
        if (i < 0) {
            ++a;
            continue;
        }
        uint32_t k = run(i, a, end - a);
        auto& m = mem_[static_cast<std::size_t>(i)];
        // An empty vector already reads as erased, so nothing is allocated for it.
        if (!m.empty()) {
            auto from = m.begin() + (a - ranges[static_cast<std::size_t>(i)].start);
            std::fill(from, from + k, uint8_t{0xFF});
        }
        a += k;
    }
}

void Memory::fill(uint32_t start, const std::vector<uint8_t>& bytes) {
    write(start, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// A reversed span gives an empty vector; addresses in gaps come out as 0xFF.
std::vector<uint8_t> Memory::bytes(uint32_t start, uint32_t end) const {
    std::vector<uint8_t> v(end > start ? end - start : 0);
    read(start, v.data(), static_cast<uint32_t>(v.size()));
    return v;
}
}  // namespace vdev
