// SPDX-License-Identifier: GPL-3.0-or-later
// The bench for the link's unit tests: a simulated PC with four COM ports
// whose port accesses are recorded, and small scripted peers on the device
// ends of the cables, written as coroutines. (No test framework: the link's
// fuzz target uses the peers too.)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "device/task.h"
#include "link/link.h"
#include "platform/machine.h"
#include "platform/sim/sim_machine.h"
#include "tests/support/checksum.h"

namespace linktest {

using plat::CableEnd;
using vdev::Task;

inline constexpr bool com = tivox::variant == tivox::Variant::com;
inline constexpr bool up1 = tivox::variant == tivox::Variant::up1;

inline constexpr uint64_t FOREVER_US = 1ull << 50;

// First virtual time (ns) at which the BIOS tick counter shows k.
inline uint64_t tick_ns(uint64_t k) {
    return (k * plat::TICK_DIVISOR * 1000000000ull + plat::PIT_HZ - 1) / plat::PIT_HZ;
}

using testsupport::xmodem;

// A long block with some content and a correct checksum.
inline std::vector<uint8_t> long_block(uint8_t type, uint8_t seed = 1) {
    std::vector<uint8_t> b(68);
    b[0] = type;
    for (int i = 1; i < 66; ++i) b[i] = static_cast<uint8_t>(i * 37 + seed);
    uint16_t c = xmodem(b.data(), 66);
    b[66] = static_cast<uint8_t>(c >> 8);
    b[67] = static_cast<uint8_t>(c & 0xFF);
    return b;
}

struct Access {
    bool write;
    uint16_t port;
    uint8_t value;
};

// The PC the link sees: the simulation, with every port access recorded and
// a BIOS data area of its own (copied from the simulation's).
class PcMachine final : public plat::Machine {
   public:
    explicit PcMachine(plat::SimMachine& m) : m_(m) { bda = m.bda; }

    uint8_t io_read(uint16_t p) override {
        uint8_t v = m_.io_read(p);
        log.push_back({false, p, v});
        return v;
    }
    void io_write(uint16_t p, uint8_t v) override {
        log.push_back({true, p, v});
        m_.io_write(p, v);
    }
    uint32_t ticks() override { return m_.ticks(); }
    bool key_waiting() override { return m_.key_waiting(); }
    int key_read() override { return m_.key_read(); }
    int stdin_byte() override { return m_.stdin_byte(); }
    void console(std::string_view s) override { m_.console(s); }
    void cursor(bool v) override { m_.cursor(v); }
    void tone(unsigned hz) override { m_.tone(hz); }
    void delay_ms(unsigned ms) override { m_.delay_ms(ms); }

    std::vector<Access> log;

    // Writes to one port base, in order, as (offset, value).
    std::vector<std::pair<int, int>> writes(uint16_t base) const {
        std::vector<std::pair<int, int>> w;
        for (auto& a : log)
            if (a.write && a.port >= base && a.port < base + 8)
                w.push_back({a.port - base, a.value});
        return w;
    }
    // Divisor bytes written to a port (writes to offset 0/1 while its line
    // control had the latch bit set), in order, as (offset, value).
    std::vector<std::pair<int, int>> divisor_writes(uint16_t base, uint8_t lcr_found) const {
        std::vector<std::pair<int, int>> w;
        uint8_t lcr = lcr_found;
        for (auto& a : log) {
            if (!a.write || a.port < base || a.port >= base + 8) continue;
            int off = a.port - base;
            if (off == 3) lcr = a.value;
            if ((off == 0 || off == 1) && (lcr & 0x80)) w.push_back({off, a.value});
        }
        return w;
    }
    bool touched(uint16_t base) const {
        for (auto& a : log)
            if (a.port >= base && a.port < base + 8) return true;
        return false;
    }

   private:
    plat::SimMachine& m_;
};

// What a device end heard from the PC, with arrival times.
struct Heard {
    std::vector<uint8_t> bytes;
    std::vector<uint64_t> at_us;
};

// Peer primitives. (Every co_await goes into a local first: see the g++ 12
// note in device/task.h.)
inline Task<int> take(CableEnd& e, Heard& h, uint64_t timeout_us = FOREVER_US) {
    uint64_t deadline = e.now_us() + timeout_us;
    while (!e.rx_avail()) {
        if (e.now_us() >= deadline) co_return -1;
        co_await vdev::Wait{e, plat::WAIT_RX, deadline};
    }
    uint8_t b = e.rx_get();
    h.bytes.push_back(b);
    h.at_us.push_back(e.now_us());
    co_return b;
}

inline Task<void> sleep_us(CableEnd& e, uint64_t us) {
    uint64_t deadline = e.now_us() + us;
    while (e.now_us() < deadline) co_await vdev::Wait{e, 0, deadline};
}

inline Task<bool> rts_toggle(CableEnd& e, uint64_t timeout_us) {
    uint32_t seen = e.rts_changes();
    uint64_t deadline = e.now_us() + timeout_us;
    while (e.rts_changes() == seen) {
        if (e.now_us() >= deadline) co_return false;
        co_await vdev::Wait{e, plat::WAIT_RTS, deadline};
    }
    co_return true;
}

inline Task<bool> drain(CableEnd& e, uint64_t timeout_us) {
    uint64_t deadline = e.now_us() + timeout_us;
    while (!e.tx_idle()) {
        if (e.now_us() >= deadline) co_return false;
        co_await vdev::Wait{e, plat::WAIT_TX_IDLE, deadline};
    }
    co_return true;
}

inline void toggle_cts(CableEnd& e) {
    e.set_cts(!e.cts());
}

// Only listens.
inline Task<void> listener(CableEnd& e, Heard& h) {
    for (;;) {
        int b = co_await take(e, h);
        if (b < 0) co_return;
    }
}

// Hardware handshake: acknowledges each of the first `acks` bytes by a CTS
// toggle `delay_us` after it arrived, then only listens. Toggle times go to
// `toggled_us`.
inline Task<void> hw_acker(CableEnd& e, Heard& h, int acks, uint64_t delay_us,
                           std::vector<uint64_t>* toggled_us = nullptr) {
    for (;;) {
        int b = co_await take(e, h);
        if (b < 0) co_return;
        if (acks <= 0) continue;
        --acks;
        if (delay_us) co_await sleep_us(e, delay_us);
        toggle_cts(e);
        if (toggled_us) toggled_us->push_back(e.now_us());
    }
}

// Software handshake: sends `turn` (if >= 0) after `turn_delay_us`, then
// echoes each of the first `echoes` bytes; the byte numbered `wrong_at`
// (from 0) is echoed with its low bit flipped.
inline Task<void> sw_echoer(CableEnd& e, Heard& h, int turn, uint64_t turn_delay_us, int echoes,
                            int wrong_at = -1, uint64_t* turn_at_us = nullptr) {
    if (turn >= 0) {
        co_await sleep_us(e, turn_delay_us);
        e.tx_put(static_cast<uint8_t>(turn));
        if (turn_at_us) *turn_at_us = e.now_us();
    }
    for (int n = 0;; ++n) {
        int b = co_await take(e, h);
        if (b < 0) co_return;
        if (n >= echoes) continue;
        e.tx_put(static_cast<uint8_t>(n == wrong_at ? b ^ 0x01 : b));
    }
}

// Sends `bytes` to the PC in software handshake: first waits for CTS_MSG if
// `wait_turn`, then each byte after the echo of the one before. `result` is 0
// when all were echoed, else the index of the first byte that was not.
inline Task<void> sw_sender(CableEnd& e, Heard& h, std::vector<uint8_t> bytes, bool wait_turn,
                            int* result = nullptr) {
    if (result) *result = -1;
    if (wait_turn) {
        int t = co_await take(e, h, 5000000);
        if (t != tivox::CTS_MSG) co_return;
    }
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        e.tx_put(bytes[i]);
        int echo = co_await take(e, h, 1000000);
        if (echo != bytes[i]) {
            if (result) *result = static_cast<int>(i) + 1;
            co_return;
        }
    }
    if (result) *result = 0;
}

// Sends `bytes` to the PC in hardware handshake, each after the PC's RTS
// toggle for the one before.
inline Task<void> hw_sender(CableEnd& e, std::vector<uint8_t> bytes, uint64_t start_delay_us = 0) {
    if (start_delay_us) co_await sleep_us(e, start_delay_us);
    for (uint8_t b : bytes) {
        e.tx_put(b);
        bool acked = co_await rts_toggle(e, 1000000);
        if (!acked) co_return;
    }
}

// One simulated PC with four COM ports (the BIOS lists `ports` of them) and
// fresh link state. The link runs on `pc`.
struct Rig {
    explicit Rig(unsigned ports = 1) {
        pc.bda.set_ports(ports);
        plat::use_machine(&pc);
        tivox::save_sci_par(0, 1);
        tivox::tivoxcom_last_sent = 0;
        tivox::brk = 0;
        tivox::switch_comx = tivox::switch_bios = tivox::switch_swhs = tivox::switch_debugsci = 0;
        tivox::baudrate = 11;
        tivox::mc_mirror = 0;
    }
    ~Rig() {
        for (unsigned i = 0; i < 4; ++i) m.port(i).arm(0, UINT64_MAX, {});
        peers.clear();
        plat::use_machine(nullptr);
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    CableEnd& dev(unsigned i = 0) { return m.device_end(i); }
    void start(Task<void> t) {
        peers.push_back(std::move(t));
        peers.back().start();
    }
    // The link variables of a chosen port, as the set-up leaves them.
    void select(unsigned index) {
        tivox::com_base = plat::com_bases[index];
        tivox::dat = tivox::com_base;
        tivox::mc = tivox::com_base + 4;
        tivox::ss = tivox::com_base + 5;
        tivox::ms = tivox::com_base + 6;
    }
    // The device end's line settings for a rate.
    void dev_rate(unsigned i, uint32_t baud) {
        plat::LineSettings s;
        s.divisor = static_cast<uint16_t>(115200 / baud);
        s.lcr = 0x03;
        dev(i).configure(s);
    }
    // The PC's UART found at a rate (as the machine had it before the program).
    void pc_rate(unsigned i, uint32_t baud) {
        auto& u = m.port(i).uart();
        uint16_t d = static_cast<uint16_t>(115200 / baud);
        u.write(3, 0x83);
        u.write(0, static_cast<uint8_t>(d & 0xFF));
        u.write(1, static_cast<uint8_t>(d >> 8));
        u.write(3, 0x03);
    }
    double now_ms() const { return static_cast<double>(m.now_ns()) / 1e6; }
    std::string console() const { return m.console_utf8(); }

    plat::SimMachine m{4};
    PcMachine pc{m};
    std::vector<Task<void>> peers;
};

}  // namespace linktest
