// SPDX-License-Identifier: GPL-3.0-or-later
// The machine behind the platform functions: the host PC or the simulation.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace plat {

// The PC's timer chip counts at PIT_HZ; the BIOS tick comes every
// TICK_DIVISOR counts (about 18.2 Hz).
inline constexpr uint64_t PIT_HZ = 1193182;
inline constexpr uint64_t TICK_DIVISOR = 65536;

// The BIOS tick count after `ns` nanoseconds.
constexpr uint32_t ticks_after_ns(uint64_t ns) {
    return static_cast<uint32_t>(static_cast<unsigned __int128>(ns) * PIT_HZ /
                                 (TICK_DIVISOR * 1000000000ull));
}

// The first moment after `ns` at which the BIOS tick count goes up.
constexpr uint64_t next_tick_ns(uint64_t ns) {
    using u128 = unsigned __int128;
    const u128 per = static_cast<u128>(TICK_DIVISOR) * 1000000000ull;
    const u128 next = static_cast<u128>(ns) * PIT_HZ / per + 1;
    return static_cast<uint64_t>((next * per + PIT_HZ - 1) / PIT_HZ);
}

// UART base addresses of COM1 to COM4.
inline constexpr std::array<uint16_t, 4> com_bases = {0x3F8, 0x2F8, 0x3E8, 0x2E8};

// The BIOS data area at segment 0040h (256 bytes are all the programs use).
struct BiosDataArea {
    std::array<uint8_t, 256> bytes{};
    // Lists `count` ports (at most four) at the usual bases, time-out counts 1.
    void set_ports(unsigned count);
};

class Machine {
   public:
    virtual ~Machine() = default;

    virtual uint8_t io_read(uint16_t port) = 0;
    virtual void io_write(uint16_t port, uint8_t value) = 0;
    virtual uint32_t ticks() = 0;

    virtual bool key_waiting() = 0;
    virtual int key_read() = 0;    // blocks until a key is there; -1 if none will come
    virtual int stdin_byte() = 0;  // -1 at end of input

    virtual void console(std::string_view cp850) = 0;
    virtual void cursor(bool visible) = 0;
    virtual void tone(unsigned hz) = 0;  // 0 = silent
    virtual void delay_ms(unsigned ms) = 0;

    BiosDataArea bda;
};

// Selects the machine behind the platform functions (not owned).
void use_machine(Machine* m);

namespace detail {
extern Machine* current;
[[noreturn]] void no_machine();
}  // namespace detail

// Inline: the port accesses of the programs' poll loops come through here.
inline Machine& machine() {
    if (!detail::current) [[unlikely]]
        detail::no_machine();
    return *detail::current;
}

}  // namespace plat
