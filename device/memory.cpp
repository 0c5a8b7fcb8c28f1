// The updater's device memory.
#include "device/memory.h"

namespace vdev {

Memory::Memory() = default;

int Memory::find(uint32_t addr) const {
    for (std::size_t i = 0; i < ranges.size(); ++i)
        if (addr >= ranges[i].start && addr < ranges[i].end) return static_cast<int>(i);
    return -1;
}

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
    if (m.empty()) m.assign(r.end - r.start, 0xFF);
    m[addr - r.start] = v;
}

void Memory::erase(uint32_t start, uint32_t end) {
    for (uint32_t a = start; a < end; ++a) {
        int i = find(a);
        if (i < 0) continue;
        auto& m = mem_[static_cast<std::size_t>(i)];
        if (!m.empty()) m[a - ranges[static_cast<std::size_t>(i)].start] = 0xFF;
    }
}

void Memory::fill(uint32_t start, const std::vector<uint8_t>& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i)
        write(start + static_cast<uint32_t>(i), bytes[i]);
}

std::vector<uint8_t> Memory::bytes(uint32_t start, uint32_t end) const {
    std::vector<uint8_t> v;
    if (end > start) v.reserve(end - start);
    for (uint32_t a = start; a < end; ++a) v.push_back(read(a));
    return v;
}
}  // namespace vdev
