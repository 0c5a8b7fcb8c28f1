// SPDX-License-Identifier: GPL-3.0-or-later
// The link's receive fed arbitrary wire bytes: a device end plays a script
// taken from the input (bytes with or without waiting for their
// acknowledgement, pauses, CTS toggles, dropped echoes) in the hardware
// handshake, the software handshake or the BIOS mode, and one block_empf
// runs against it on the simulated machine.
//
// Input: mode byte, option byte, ESC time, then the device's steps.
// Invariants: the result is one of the three codes and agrees with the bytes
// taken (a block ends after 2 bytes when its first byte is 0x10 or more,
// else after 68, and only a correct checksum is OK); every byte taken is
// acknowledged once, in the handshake's own way; an orderly device's bytes
// arrive unchanged; the receive ends within its time limit; brk is set only
// by ESC; nothing is written past the 68 bytes of the buffer (sanitizers).
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/task.h"
#include "fuzz/fuzz.h"
#include "link/link.h"
#include "platform/machine.h"
#include "platform/sim/sim_machine.h"
#include "tests/link/rig.h"

namespace {

using linktest::rts_toggle;
using linktest::sleep_us;
using plat::CableEnd;
using vdev::Task;

using linktest::xmodem;

enum class Mode { hw, sw, bios };

struct Step {
    uint8_t op, byte;
};

// What the device end saw of the PC.
struct Seen {
    std::vector<uint8_t> heard;  // bytes from the PC
    std::vector<uint8_t> sent;   // data bytes the device put on the line
};

// Hears what the PC sends within `us`; returns at the first byte.
Task<bool> hear(CableEnd& e, Seen& s, uint64_t us) {
    uint64_t deadline = e.now_us() + us;
    while (!e.rx_avail()) {
        if (e.now_us() >= deadline) co_return false;
        co_await vdev::Wait{e, plat::WAIT_RX, deadline};
    }
    s.heard.push_back(e.rx_get());
    co_return true;
}

// The device's script. Step ops (top two bits):
//   00 send the byte, then wait up to (low bits + 1) ms for its
//      acknowledgement (RTS toggle, or echo)
//   01 send the byte without waiting
//   10 pause (low bits + 1) ms
//   11 hardware: toggle CTS; otherwise: send nothing, note what has come
Task<void> device(CableEnd& e, Seen& s, std::vector<Step> steps, Mode mode) {
    for (const Step& st : steps) {
        uint8_t low = st.op & 0x3F;
        switch (st.op >> 6) {
            case 0:
            case 1: {
                e.tx_put(st.byte);
                s.sent.push_back(st.byte);
                if (st.op >> 6) break;
                uint64_t us = (low + 1u) * 1000u;
                if (mode == Mode::hw) {
                    bool ok = co_await rts_toggle(e, us);
                    (void)ok;
                } else {
                    bool ok = co_await hear(e, s, us);
                    (void)ok;
                }
                break;
            }
            case 2:
                co_await sleep_us(e, (low + 1u) * 1000u);
                break;
            default:
                if (mode == Mode::hw) {
                    e.set_cts(!e.cts());
                } else {
                    while (e.rx_avail()) s.heard.push_back(e.rx_get());
                }
                break;
        }
    }
    // Afterwards it only listens.
    for (;;) {
        bool got = co_await hear(e, s, 1ull << 40);
        if (!got) co_return;
    }
}

void set_rate(plat::SimMachine& m, uint32_t baud) {
    uint16_t d = static_cast<uint16_t>(115200 / baud);
    auto& u = m.port(0).uart();
    u.write(3, 0x83);
    u.write(0, static_cast<uint8_t>(d & 0xFF));
    u.write(1, static_cast<uint8_t>(d >> 8));
    u.write(3, 0x03);
    plat::LineSettings s;
    s.divisor = d;
    s.lcr = 0x03;
    m.device_end(0).configure(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using fuzz::check;
    fuzz::Input in(data, size);
    const Mode mode = static_cast<Mode>(in.byte() % 3);
    const uint8_t opts = in.byte();
    const uint8_t esc_at = in.byte();  // ESC after esc_at * 2 ms; 0: never
    std::vector<Step> steps;
    bool orderly = true;  // each byte waits for its acknowledgement, no CTS games
    while (!in.empty() && steps.size() < 400) {
        Step st{in.byte(), 0};
        if ((st.op >> 6) <= 1) st.byte = in.byte();
        if ((st.op >> 6) == 1 || (st.op >> 6) == 3) orderly = false;
        steps.push_back(st);
    }

    // Time limits: the programs' are longer, but a limit is a limit; short ones
    // keep the runs quick.
    static const uint32_t limits[4] = {1, 20, 100, 300};
    const uint32_t maxtime = limits[opts & 3];
    const bool slow = mode != Mode::bios && (opts & 4);
    const uint8_t last_sent = (opts >> 3) & 1;

    plat::SimMachine m{1};
    plat::use_machine(&m);
    tivox::save_sci_par(0, 1);
    tivox::com_base = tivox::dat = 0x3F8;
    tivox::mc = 0x3FC;
    tivox::ss = 0x3FD;
    tivox::ms = 0x3FE;
    tivox::brk = 0;
    tivox::mc_mirror = 0;
    tivox::tivoxcom_last_sent = last_sent;
    tivox::switch_debugsci = 0;
    tivox::switch_bios = mode == Mode::bios;
    tivox::switch_swhs = mode != Mode::hw;
    tivox::switch_comx = mode == Mode::bios ? 1 : 0;
    tivox::baudrate = mode == Mode::bios || slow ? 7 : 11;
    if (mode == Mode::bios || slow) set_rate(m, 9600);
    if (esc_at) m.press_key(27, esc_at * 2000000ull);

    Seen seen;
    {
        Task<void> dev = device(m.device_end(0), seen, steps, mode);
        dev.start();
        const uint32_t rts_before = m.port(0).rts_changes();
        std::vector<uint8_t> buf(tivox::BLOCK_SIZE,
                                 0xCC);  // exactly a block: ASan sees any overrun
        const uint64_t t0 = m.now_ns();
        const uint8_t r = tivox::block_empf(buf.data(), maxtime);
        const uint64_t took_ms = (m.now_ns() - t0) / 1000000;
        m.run_for_ms(30);  // the last acknowledgement reaches the device
        // What the device's script has not come to read yet.
        while (m.device_end(0).rx_avail()) seen.heard.push_back(m.device_end(0).rx_get());

        const std::string where =
            "mode " + std::to_string(static_cast<int>(mode)) + " result " + std::to_string(r);
        check(r == tivox::BLK_OK || r == tivox::BLK_CRC || r == tivox::BLK_FAIL,
              "block_empf result", where);
        check(tivox::tivoxcom_last_sent == 0, "the PC received last", where);

        // Bytes taken, from their acknowledgements.
        std::size_t taken;
        if (mode == Mode::hw) {
            taken = m.port(0).rts_changes() - rts_before;
            check(seen.heard.empty(), "hardware handshake sends nothing", where);
        } else {
            std::vector<uint8_t> echoes = seen.heard;
            if (last_sent) {
                check(!echoes.empty() && echoes[0] == tivox::CTS_MSG,
                      "the turn signal comes first after a send", where);
                echoes.erase(echoes.begin());
            }
            taken = echoes.size();
            check(taken <= tivox::BLOCK_SIZE, "no more echoes than a block", where);
            check(
                std::equal(echoes.begin(), echoes.begin() + static_cast<long>(taken), buf.begin()),
                "each echo is the byte taken", where);
        }
        check(taken <= tivox::BLOCK_SIZE, "no more bytes taken than a block",
              where + " taken " + std::to_string(taken));
        for (std::size_t i = taken; i < buf.size(); ++i)
            check(buf[i] == 0xCC, "nothing stored beyond the bytes taken", where);

        const bool is_short = taken >= 1 && (buf[0] & 0xF0);
        const std::size_t full = is_short ? 2 : tivox::BLOCK_SIZE;
        if (r == tivox::BLK_FAIL) {
            check(taken < full, "a failed block is incomplete", where);
        } else {
            check(taken == full, "a finished block has its length", where);
            bool good = is_short || xmodem(buf.data(), full) == 0;
            check(good == (r == tivox::BLK_OK), "OK only with a correct checksum", where);
        }
        if (orderly) {
            check(taken <= seen.sent.size() &&
                      std::equal(buf.begin(), buf.begin() + static_cast<long>(taken),
                                 seen.sent.begin()),
                  "an orderly device's bytes arrive unchanged", where);
        }
        if (mode == Mode::bios) {
            check(tivox::brk == 0, "BIOS mode does not look at the keyboard", where);
            // Each character (and its echo) waits at most the BIOS count of
            // seconds; the limit is doubled at 9600 Bd before it is counted.
            uint64_t per_char = (2 * maxtime / 1000 + 1) * 1000ull;
            check(took_ms <= (taken + 1) * 2 * per_char + 1000, "BIOS receive ends in time",
                  where + " took " + std::to_string(took_ms) + " ms");
        } else {
            check(tivox::brk == 0 || esc_at, "brk only by ESC", where);
            uint64_t limit = slow ? 2ull * maxtime : maxtime;
            check(took_ms <= limit + 200, "receive ends within its time limit",
                  where + " took " + std::to_string(took_ms) + " ms");
        }
        // The device's task ends before the machine.
        m.port(0).arm(0, UINT64_MAX, {});
    }
    plat::use_machine(nullptr);
    return 0;
}
