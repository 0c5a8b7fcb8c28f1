// SPDX-License-Identifier: GPL-3.0-or-later
// The device side of the serial link.
#include "device/device_link.h"

#include "device/block_codes.h"

namespace vdev {

namespace {

constexpr uint32_t IDLE_TOGGLE_MS = 110;  // CTS changes while waiting: 4 to 6 per 500 ms
constexpr uint32_t SETUP_BYTE_MS = 500;
constexpr uint32_t BYTE_ACK_MS = 1000;  // the PC acknowledges each byte at once

uint32_t rate_of(uint8_t code) {
    return code == RATE_115200 ? 115200 : code == RATE_19200 ? 19200 : 9600;
}

}  // namespace

namespace {

// The checksum's polynomial applied to each value of the top byte, so that a
// byte costs one look-up instead of eight shifts.
constexpr std::array<uint16_t, 256> crc_table() {
    std::array<uint16_t, 256> t{};
    for (unsigned v = 0; v < 256; ++v) {
        uint16_t c = static_cast<uint16_t>(v << 8);
        for (int k = 0; k < 8; ++k)
            c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
        t[v] = c;
    }
    return t;
}
constexpr std::array<uint16_t, 256> CRC_TABLE = crc_table();

}  // namespace

uint16_t block_crc(const uint8_t* data, unsigned n) {
    uint16_t c = 0;
    for (unsigned i = 0; i < n; ++i)
        c = static_cast<uint16_t>((c << 8) ^ CRC_TABLE[(c >> 8) ^ data[i]]);
    return c;
}

DeviceLink::~DeviceLink() {
    end_.arm(0, UINT64_MAX, {});
}

void DeviceLink::configure(uint32_t baud) {
    plat::LineSettings s;
    s.divisor = static_cast<uint16_t>(115200 / baud);
    s.lcr = 0x03;
    end_.configure(s);
}

Task<int> DeviceLink::get_byte(uint32_t timeout_ms) {
    uint64_t deadline = end_.now_us() + timeout_ms * 1000ull;
    while (!end_.rx_avail()) {
        if (end_.now_us() >= deadline) co_return -1;
        co_await WaitArmed{end_, plat::WAIT_RX, deadline};
    }
    co_return end_.rx_get();
}

Task<void> DeviceLink::sleep_ms(uint32_t ms) {
    uint64_t deadline = end_.now_us() + ms * 1000ull;
    while (end_.now_us() < deadline) co_await Wait{end_, 0, deadline};
}

Task<bool> DeviceLink::drain(uint32_t timeout_ms) {
    uint64_t deadline = end_.now_us() + timeout_ms * 1000ull;
    while (!end_.tx_idle()) {
        if (end_.now_us() >= deadline) co_return false;
        co_await Wait{end_, plat::WAIT_TX_IDLE, deadline};
    }
    co_return true;
}

Task<bool> DeviceLink::wait_for_pc() {
    if (faults.silent || dead_) {
        co_await Wait{end_, 0, UINT64_MAX};
        co_return false;
    }
    configure(idle_baud());
    end_.rx_flush();
    uint64_t next_toggle = end_.now_us() + IDLE_TOGGLE_MS * 1000ull;
    for (;;) {
        co_await Wait{end_, plat::WAIT_RX, next_toggle};
        if (!end_.rx_avail()) {
            cts_ = !cts_;
            end_.set_cts(cts_);
            next_toggle += IDLE_TOGGLE_MS * 1000ull;
            // After an attempt that broke off the pace starts anew: changes
            // missed while the set-up ran must not follow in one burst, which
            // the PC would count as too many.
            if (next_toggle <= end_.now_us())
                next_toggle = end_.now_us() + IDLE_TOGGLE_MS * 1000ull;
            continue;
        }
        if (end_.rx_get() != SB_SETUP) {
            // Without a rate agreement the PC speaks 115200 Bd, or 9600 Bd in
            // BIOS mode: a character that makes no sense here switches the
            // listening rate, so that the PC's next attempt is understood.
            if (!rate_step_) {
                listen_baud_ = listen_baud_ == 115200 ? 9600 : 115200;
                configure(listen_baud_);
            }
            continue;
        }
        unsigned setup_byte = 1;
        auto echo = [&](uint8_t b) {
            end_.tx_put(faults.wrong_setup_echo == setup_byte ? static_cast<uint8_t>(b ^ 0x01) : b);
            ++setup_byte;
        };
        echo(SETUP_START);
        int hs = co_await get_byte(SETUP_BYTE_MS);
        if (hs != SETUP_HW && hs != SETUP_SW) continue;
        echo(static_cast<uint8_t>(hs));
        swhs_ = hs == SETUP_SW;
        rate_code_ = listen_baud_ == 115200 ? RATE_115200 : RATE_9600;
        if (rate_step_) {
            int code = co_await get_byte(SETUP_BYTE_MS);
            if (code != RATE_9600 && code != RATE_19200 && code != RATE_115200) continue;
            echo(static_cast<uint8_t>(code));
            bool drained = co_await drain(SETUP_BYTE_MS);
            if (!drained) continue;
            rate_code_ = static_cast<uint8_t>(code);
            configure(rate_of(rate_code_));
            int turn = co_await get_byte(SETUP_BYTE_MS);
            if (turn != CTS_MSG) {
                configure(idle_baud());
                continue;
            }
        }
        // The device has the turn and opens the link test. Its two blocks
        // belong to the set-up: they are not counted, and no block fault
        // hits them.
        pc_sent_last_ = false;
        in_setup_ = true;
        Block b{};
        b[0] = SB_DONE;
        b[1] = static_cast<uint8_t>(~SB_DONE);
        int r = co_await send_block(b);
        if (r == DEV_OK) {
            int r2 = co_await recv_block(b, 1500);
            r = r2;
        }
        in_setup_ = false;
        if (r == DEV_OK && is_short(b.data(), SB_DONE)) {
            log(std::string("connected, ") + (swhs_ ? "software" : "hardware") + " handshake, " +
                std::to_string(rate_of(rate_code_)) + " Bd");
            rx_blocks_ = tx_blocks_ = 0;
            co_return true;
        }
        configure(idle_baud());
        end_.rx_flush();
        next_toggle = end_.now_us() + IDLE_TOGGLE_MS * 1000ull;
    }
}

Task<int> DeviceLink::recv_block(Block& b, uint32_t timeout_ms) {
    if (dead_) {
        co_await Wait{end_, 0, UINT64_MAX};
        co_return DEV_FAIL;
    }
    if (!in_setup_) ++rx_blocks_;
    bool wrong = !in_setup_ && faults.wrong_echo_block == rx_blocks_;
    if (swhs_ && !pc_sent_last_) end_.tx_put(CTS_MSG);
    pc_sent_last_ = true;
    unsigned n = 0;
    uint32_t wait = timeout_ms;
    for (;;) {
        // The rest of a long block in the hardware handshake: where the
        // cable's end can, it answers each byte itself as it comes.
        if (!swhs_ && n == 1 && is_long_frame(b[0]) && end_.takes_bytes()) {
            co_await BlockByEnd{end_, false, b.data(), n, BLOCK_SIZE, wait * 1000ull};
            cts_ = end_.cts();
            if (n < BLOCK_SIZE) co_return DEV_FAIL;
            break;
        }
        // get_byte(), written out: a block's bytes wait here without a
        // coroutine of their own.
        // The clock is read where the deadline could have passed: not again
        // right after the deadline was set from it.
        uint64_t now = end_.now_us();
        const uint64_t deadline = now + wait * 1000ull;
        while (!end_.rx_avail()) {
            if (now >= deadline) co_return DEV_FAIL;
            co_await WaitArmed{end_, plat::WAIT_RX, deadline};
            if (end_.rx_avail()) break;
            now = end_.now_us();
        }
        uint8_t c = end_.rx_get();
        b[n] = c;
        if (swhs_) {
            end_.tx_put(wrong && n == 0 ? static_cast<uint8_t>(c ^ 0x01) : c);
        } else {
            cts_ = !cts_;
            end_.set_cts(cts_);
            if (wrong && n == 0) {  // a second toggle: the PC sees no acknowledgement
                cts_ = !cts_;
                end_.set_cts(cts_);
            }
        }
        ++n;
        wait = BYTE_ACK_MS;
        if ((n == 2 && !is_long_frame(b[0])) || n == BLOCK_SIZE) break;
    }
    if (!in_setup_ && faults.silent_after && rx_blocks_ >= faults.silent_after) {
        dead_ = true;
        log("falls silent");
    }
    if (n == BLOCK_SIZE && block_crc(b.data(), BLOCK_SIZE) != 0) co_return DEV_CRC;
    co_return DEV_OK;
}

Task<int> DeviceLink::send_block(Block b) {
    if (dead_) {
        co_await Wait{end_, 0, UINT64_MAX};
        co_return DEV_FAIL;
    }
    if (!in_setup_) ++tx_blocks_;
    // The set-up's own block carries no fault.
    const unsigned nth = in_setup_ ? 0 : tx_blocks_;
    bool long_block = is_long_frame(b[0]);
    unsigned n = long_block ? BLOCK_SIZE : 2;
    if (long_block) {
        uint16_t c = block_crc(b.data(), 66);
        if (nth && faults.bad_crc_block == nth) c ^= 0x0001;
        b[66] = static_cast<uint8_t>(c >> 8);
        b[67] = static_cast<uint8_t>(c & 0xFF);
    }
    if (nth && faults.late_block == nth) co_await sleep_ms(faults.late_ms);
    if (swhs_ && pc_sent_last_) {
        // The PC gives the turn with CTS_MSG when it starts to receive.
        int t = co_await get_byte(60000);
        if (t != CTS_MSG) co_return DEV_FAIL;
    }
    pc_sent_last_ = false;
    bool lose = nth && faults.lose_byte_block == nth;
    // A long block in the hardware handshake: where the cable's end can, it
    // sends each byte itself once the PC has answered the one before.
    if (!swhs_ && long_block && !lose && end_.takes_bytes()) {
        unsigned i = 0;
        co_await BlockByEnd{end_, true, b.data(), i, n, BYTE_ACK_MS * 1000ull};
        co_return i == n ? DEV_OK : DEV_FAIL;
    }
    for (unsigned i = 0; i < n; ++i) {
        if (lose && i == 1) continue;  // lost on the way: no acknowledgement comes for it
        end_.tx_put(b[i]);
        // get_byte() and a wait for an RTS change, written out: each byte's
        // acknowledgement is awaited here without a coroutine of its own.
        uint32_t seen = end_.rts_changes();
        uint64_t now = end_.now_us();  // read again only after a wait, as above
        const uint64_t deadline = now + BYTE_ACK_MS * 1000ull;
        if (swhs_) {
            while (!end_.rx_avail()) {
                if (now >= deadline) co_return DEV_FAIL;
                co_await WaitArmed{end_, plat::WAIT_RX, deadline};
                if (end_.rx_avail()) break;
                now = end_.now_us();
            }
            if (end_.rx_get() != b[i]) co_return DEV_FAIL;
        } else {
            while (end_.rts_changes() == seen) {
                if (now >= deadline) co_return DEV_FAIL;
                co_await WaitArmed{end_, plat::WAIT_RTS, deadline};
                if (end_.rts_changes() != seen) break;
                now = end_.now_us();
            }
        }
    }
    co_return DEV_OK;
}

Task<int> DeviceLink::send_short(uint8_t code) {
    Block b{};
    b[0] = code;
    b[1] = static_cast<uint8_t>(~code);
    co_return co_await send_block(b);
}
}  // namespace vdev
