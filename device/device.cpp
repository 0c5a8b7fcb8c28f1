/*
 * Plays the device's end of a serial link as coroutines that sleep on line events. The link layer
 * waits for the set-up bytes, agrees on handshake and rate, passes a link test, then carries
 * blocks in which every byte is acknowledged. On top of it, the updater answers start messages by
 * erasing and writing a memory range or by sending one back. The two sides take turns, and a flag
 * for who sent last decides when a turn byte is due. Block counters, restarted at each connection,
 * pick the block at which a configured fault is played.
 */
#include "device/device.h"

#include <cstdio>

namespace vdev {

namespace {

constexpr uint32_t IDLE_TOGGLE_MS = 110;  // CTS changes while waiting: 4 to 6 per 500 ms
constexpr uint32_t SETUP_BYTE_MS = 500;
constexpr uint32_t BYTE_ACK_MS = 1000;  // the PC acknowledges each byte at once

std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%06X", v);
    return b;
}

// Any code other than 11 and 8 gives 9600, which covers code 7 from the set-up.
uint32_t rate_of(uint8_t code) {
    return code == 11 ? 115200 : code == 8 ? 19200 : 9600;
}

}  // namespace

// CRC-16 with polynomial 0x1021, start value 0, high bit first. The single byte 0x01 gives 0x1021.
// Appending the result high byte first makes the CRC over the whole equal 0, which recv_block
// relies on.
uint16_t block_crc(const uint8_t* data, unsigned n) {
    uint16_t c = 0;
    for (unsigned i = 0; i < n; ++i) {
        c ^= static_cast<uint16_t>(data[i] << 8);
        for (int k = 0; k < 8; ++k)
            c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
    }
    return c;
}

DeviceLink::~DeviceLink() {
    end_.arm(0, UINT64_MAX, {});
}

// The divisor counts down from 115200: 9600 gives 12, 19200 gives 6. `baud` must not be 0. Line
// control 0x03 means 8 data bits, no parity, 1 stop bit.
void DeviceLink::configure(uint32_t baud) {
    plat::LineSettings s;
    s.divisor = static_cast<uint16_t>(115200 / baud);
    s.lcr = 0x03;
    end_.configure(s);
}

// Returns the byte as 0 to 255, or -1 on timeout. A byte already received is returned even with a
// timeout of 0. The deadline is absolute, so an early wake-up does not lengthen the wait.
Task<int> DeviceLink::get_byte(uint32_t timeout_ms) {
    uint64_t deadline = end_.now_us() + timeout_ms * 1000ull;
    while (!end_.rx_avail()) {
        if (end_.now_us() >= deadline) co_return -1;
        co_await Wait{end_, plat::WAIT_RX, deadline};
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

// Only changes after the count is taken here satisfy the wait, so it has to start directly after
// the byte it acknowledges is put out.
Task<bool> DeviceLink::wait_rts_toggle(uint32_t timeout_ms) {
    uint32_t seen = end_.rts_changes();
    uint64_t deadline = end_.now_us() + timeout_ms * 1000ull;
    while (end_.rts_changes() == seen) {
        if (end_.now_us() >= deadline) co_return false;
        co_await Wait{end_, plat::WAIT_RTS, deadline};
    }
    co_return true;
}

// Returns true once the link test has passed, with both block counters at 0. Any failure on the
// way goes back to idling; false comes only from the silent or dead state.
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
            // Counted from the planned time, not from now, so that the rhythm does not drift.
            next_toggle += IDLE_TOGGLE_MS * 1000ull;
            continue;
        }
        if (end_.rx_get() != 0xA5) {
            // Without a rate agreement the PC speaks 115200 Bd, or 9600 Bd in
            // BIOS mode: a character that makes no sense here switches the
            // listening rate, so that the PC's next attempt is understood.
            if (!rate_step_) {
                listen_baud_ = listen_baud_ == 115200 ? 9600 : 115200;
                configure(listen_baud_);
            }
            continue;
        }
        // Numbers the echoes from 1: 0xA5, handshake, rate code. With wrong_setup_echo at 2, the
        // handshake 0xA6 is echoed as 0xA7.
        unsigned setup_byte = 1;
        auto echo = [&](uint8_t b) {
            end_.tx_put(faults.wrong_setup_echo == setup_byte ? static_cast<uint8_t>(b ^ 0x01) : b);
            ++setup_byte;
        };
        echo(0xA5);
        int hs = co_await get_byte(SETUP_BYTE_MS);
        // A timeout (-1) ends up here as well and returns to idling.
        if (hs != 0xA6 && hs != 0xA7) continue;
        echo(static_cast<uint8_t>(hs));
        swhs_ = hs == 0xA7;
        rate_code_ = listen_baud_ == 115200 ? 11 : 7;
        if (rate_step_) {
            int code = co_await get_byte(SETUP_BYTE_MS);
            if (code != 7 && code != 8 && code != 11) continue;
            echo(static_cast<uint8_t>(code));
            // The echo must leave at the old rate; changing the divisor before the transmitter is
            // idle would garble it.
            bool drained = co_await drain(SETUP_BYTE_MS);
            if (!drained) continue;
            rate_code_ = static_cast<uint8_t>(code);
            configure(rate_of(rate_code_));
            // The turn byte arrives at the new rate, which shows that the PC has switched too. It
            // also uses up the turn, so send_block must not wait for another.
            int turn = co_await get_byte(SETUP_BYTE_MS);
            if (turn != CTS_MSG) {
                configure(idle_baud());
                continue;
            }
        }
        // The device has the turn and opens the link test.
        pc_sent_last_ = false;
        // The link test's blocks are not to count, so the numbers are put back whether it passes
        // or fails.
        unsigned rx0 = rx_blocks_, tx0 = tx_blocks_;
        Block b{};
        b[0] = 0xFA;
        b[1] = 0x05;
        int r = co_await send_block(b);
        if (r == DEV_OK) {
            int r2 = co_await recv_block(b, 1500);
            r = r2;
        }
        rx_blocks_ = rx0;
        tx_blocks_ = tx0;
        // The PC has to send the same short block back; 0x05 is the complement of 0xFA.
        if (r == DEV_OK && b[0] == 0xFA && b[1] == 0x05) {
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

// `timeout_ms` covers only the first byte; each later one has BYTE_ACK_MS. Returns DEV_FAIL on a
// timeout, with `b` partly filled, and DEV_CRC for a long block with a wrong checksum.
Task<int> DeviceLink::recv_block(Block& b, uint32_t timeout_ms) {
    if (dead_) {
        co_await Wait{end_, 0, UINT64_MAX};
        co_return DEV_FAIL;
    }
    ++rx_blocks_;
    bool wrong = faults.wrong_echo_block == rx_blocks_;
    // With software handshake the PC waits for this byte before sending, but only when the turn
    // changes; a second block in the same direction goes without it.
    if (swhs_ && !pc_sent_last_) end_.tx_put(CTS_MSG);
    pc_sent_last_ = true;
    unsigned n = 0;
    uint32_t wait = timeout_ms;
    for (;;) {
        int c = co_await get_byte(wait);
        if (c < 0) co_return DEV_FAIL;
        b[n] = static_cast<uint8_t>(c);
        if (swhs_) {
            // The echo is the acknowledgement with software handshake; with hardware handshake it
            // is one change of CTS.
            end_.tx_put(wrong && n == 0 ? static_cast<uint8_t>(c ^ 0x01) : static_cast<uint8_t>(c));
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
        // The first byte fixes the length: 0xFA has a high nibble and ends after 2 bytes, 0x00
        // runs to BLOCK_SIZE.
        if ((n == 2 && (b[0] & 0xF0)) || n == BLOCK_SIZE) break;
    }
    // The block that triggers the silence is still acknowledged and returned; the next call on the
    // link hangs.
    if (faults.silent_after && rx_blocks_ >= faults.silent_after) {
        dead_ = true;
        log("falls silent");
    }
    if (n == BLOCK_SIZE && block_crc(b.data(), BLOCK_SIZE) != 0) co_return DEV_CRC;
    co_return DEV_OK;
}

// Takes the block by value because the checksum is written into bytes 66 and 67, leaving the
// caller's copy as it was.
Task<int> DeviceLink::send_block(Block b) {
    if (dead_) {
        co_await Wait{end_, 0, UINT64_MAX};
        co_return DEV_FAIL;
    }
    ++tx_blocks_;
    bool is_long = (b[0] & 0xF0) == 0;
    unsigned n = is_long ? BLOCK_SIZE : 2;
    if (is_long) {
        uint16_t c = block_crc(b.data(), 66);
        // Flipped after the calculation, so the data stays right and only the checksum fails.
        if (faults.bad_crc_block == tx_blocks_) c ^= 0x0001;
        b[66] = static_cast<uint8_t>(c >> 8);
        b[67] = static_cast<uint8_t>(c & 0xFF);
    }
    if (faults.late_block == tx_blocks_) co_await sleep_ms(faults.late_ms);
    if (swhs_ && pc_sent_last_) {
        // The PC gives the turn with CTS_MSG when it starts to receive.
        int t = co_await get_byte(60000);
        if (t != CTS_MSG) co_return DEV_FAIL;
    }
    pc_sent_last_ = false;
    bool lose = faults.lose_byte_block == tx_blocks_;
    for (unsigned i = 0; i < n; ++i) {
        if (lose && i == 1) continue;  // lost on the way: no acknowledgement comes for it
        end_.tx_put(b[i]);
        if (swhs_) {
            int e = co_await get_byte(BYTE_ACK_MS);
            // A timeout gives -1, which matches no byte, so it fails here too.
            if (e != b[i]) co_return DEV_FAIL;
        } else {
            bool acked = co_await wait_rts_toggle(BYTE_ACK_MS);
            if (!acked) co_return DEV_FAIL;
        }
    }
    co_return DEV_OK;
}

Task<int> DeviceLink::send_short(uint8_t code) {
    Block b{};
    b[0] = code;
    // For example, 0xF1 goes out as F1 0E.
    b[1] = static_cast<uint8_t>(~code);
    co_return co_await send_block(b);
}

Memory::Memory() = default;

// The index found here serves both `ranges` and `mem_`, so the two must stay parallel. `end` is
// exclusive.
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

// Addresses outside the ranges, and ranges not yet written to, read as 0xFF like erased memory.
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
    // Storage for a range is created at its first write, filled with the erased value. Writes
    // outside the ranges are dropped.
    if (m.empty()) m.assign(r.end - r.start, 0xFF);
    m[addr - r.start] = v;
}

void Memory::erase(uint32_t start, uint32_t end) {
    for (uint32_t a = start; a < end; ++a) {
        int i = find(a);
        if (i < 0) continue;
        auto& m = mem_[static_cast<std::size_t>(i)];
        // A range without storage already reads as 0xFF, so nothing needs creating.
        if (!m.empty()) m[a - ranges[static_cast<std::size_t>(i)].start] = 0xFF;
    }
}

void Memory::fill(uint32_t start, const std::vector<uint8_t>& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i)
        write(start + static_cast<uint32_t>(i), bytes[i]);
}

std::vector<uint8_t> Memory::bytes(uint32_t start, uint32_t end) const {
    std::vector<uint8_t> v;
    // The check keeps the unsigned difference from wrapping when `end` lies below `start`.
    if (end > start) v.reserve(end - start);
    for (uint32_t a = start; a < end; ++a) v.push_back(read(a));
    return v;
}

Task<void> UpdaterDevice::run() {
    for (;;) {
        bool up = co_await link.wait_for_pc();
        if (!up) continue;
        ++connections;
        co_await serve();
    }
}

namespace {
// Lowest byte first: 00 80 01 00 gives 0x18000. The casts come before the shifts so that the top
// byte cannot overflow a signed int.
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
}  // namespace

// Serves start messages until the PC stops talking.
Task<void> UpdaterDevice::serve() {
    for (;;) {
        Block b{};
        int r = co_await link.recv_block(b, 3000);
        if (r != DEV_OK) co_return;
        // Type 0x99 asks for an update, 0x98 for a dump. Returning from here sends run() back to
        // the connection set-up.
        if (b[0] != 0x00 || (b[1] != 0x98 && b[1] != 0x99)) {
            link.log("unexpected block, link closed");
            co_return;
        }
        // Bytes 2 to 5 hold the start, bytes 6 to 9 the exclusive end.
        uint32_t start = le32(&b[2]), end = le32(&b[6]);
        {
            int sent = co_await link.send_short(0xF1);
            if (sent != DEV_OK) co_return;
        }
        bool ok;
        if (b[1] == 0x99)
            ok = co_await update(start, end);
        else
            ok = co_await dump(start, end);
        if (!ok) co_return;
    }
}

// Answers F5 while busy and F2 once the range is erased, then F1 and F2 for each data block. False
// makes serve() give up the connection.
Task<bool> UpdaterDevice::update(uint32_t start, uint32_t end) {
    if (config.refuse || !memory.contains(start, end)) {
        link.log("update of " + hex(start) + ".." + hex(end) + " refused");
        co_await link.send_short(0xF3);
        co_return false;
    }
    // With 3 busy answers and a step of 200 ms, F5 falls due after about 200, 400 and 600 ms and
    // F2 after 800 ms.
    for (unsigned i = 0; i < config.busy_answers; ++i) {
        co_await link.sleep_ms(config.erase_step_ms);
        {
            int sent = co_await link.send_short(0xF5);
            if (sent != DEV_OK) co_return false;
        }
    }
    co_await link.sleep_ms(config.erase_step_ms);
    // From here on the old contents are gone; an update cut short leaves the rest of the range at
    // 0xFF.
    memory.erase(start, end);
    link.log("range " + hex(start) + ".." + hex(end) + " erased");
    {
        int sent = co_await link.send_short(0xF2);
        if (sent != DEV_OK) co_return false;
    }

    uint32_t addr = start;
    unsigned blocks = 0;
    uint32_t written = 0;
    while (addr < end) {
        Block b{};
        int got = co_await link.recv_block(b, 2000);
        if (got != DEV_OK) {
            link.log("update cut short after " + std::to_string(written) + " bytes");
            co_return false;
        }
        // Types 3 and 4 are treated alike; the address reaching `end` finishes the update, not the
        // type.
        if (b[0] != 0x00 || (b[1] != 3 && b[1] != 4)) {
            link.log("not a data block, update cut short");
            co_return false;
        }
        ++blocks;
        {
            int sent = co_await link.send_short(0xF1);
            if (sent != DEV_OK) co_return false;
        }
        call("data_ack", blocks);
        // The last block may be used in part: of a 100-byte range, the second block supplies 36
        // bytes and its remainder is ignored.
        for (unsigned i = 0; i < 64 && addr < end; ++i, ++addr, ++written)
            memory.write(addr, b[2 + i]);
        if (config.write_ms) co_await link.sleep_ms(config.write_ms);
        {
            int sent = co_await link.send_short(0xF2);
            if (sent != DEV_OK) co_return false;
        }
    }
    // Reached only by a complete update, so one cut short adds nothing to the totals.
    bytes_written += written;
    ++updates_done;
    link.log(std::to_string(written) + " bytes written at " + hex(start));
    co_return true;
}

Task<bool> UpdaterDevice::dump(uint32_t start, uint32_t end) {
    uint32_t addr = start;
    unsigned blocks = 0;
    while (addr < end) {
        Block b{};
        ++blocks;
        // Blocks count from 1, so a setting of 0 matches none. A match marks the block as type 4
        // and ends the dump after its acknowledgement, even before `end`.
        bool last = config.dump_last_at == blocks;
        b[1] = last ? 4 : 3;
        // Always fills 64 bytes, so the final block can carry memory from beyond `end`.
        for (unsigned i = 0; i < 64; ++i) b[2 + i] = memory.read(addr + i);
        int sent = co_await link.send_block(b);
        if (sent != DEV_OK) co_return false;
        Block ack{};
        int got = co_await link.recv_block(ack, 1000);
        if (got != DEV_OK || ack[0] != 0xF1 || ack[1] != 0x0E) co_return false;
        call("dump_block", blocks);
        // Counts only bytes inside the range: 100 bytes go as 64 and 36, and `addr` stops exactly
        // at `end`.
        uint32_t n = end - addr < 64 ? end - addr : 64;
        addr += n;
        bytes_sent += n;
        if (last) break;
    }
    ++dumps_done;
    link.log("area " + hex(start) + ".." + hex(addr) + " sent");
    co_return true;
}

}  // namespace vdev
