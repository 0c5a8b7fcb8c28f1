// SPDX-License-Identifier: GPL-3.0-or-later
// The device side of the serial link: waiting for a PC, the set-up dialogue,
// and blocks with either handshake, with faults to inject. The same
// sequential code runs in the simulation's virtual time and on a host line.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "device/block_codes.h"
#include "device/task.h"
#include "platform/cable.h"

namespace vdev {

inline constexpr uint8_t CTS_MSG = 0x0E;
inline constexpr unsigned BLOCK_SIZE = 68;
using Block = std::array<uint8_t, BLOCK_SIZE>;

// Faults to inject. Block numbers count from 1, over the blocks of the
// conversation after the set-up; 0 switches a fault off.
struct Faults {
    bool silent = false;  // never answers and never moves CTS
    unsigned wrong_setup_echo =
        0;  // echo this set-up byte wrongly (1 = 0xA5, 2 = handshake, 3 = rate)
    unsigned wrong_echo_block =
        0;  // while receiving this PC block, acknowledge its first byte wrongly
    unsigned bad_crc_block = 0;    // this long block from the device carries a damaged checksum
    unsigned lose_byte_block = 0;  // this block from the device loses its second byte on the way
    unsigned late_block = 0;       // this block from the device leaves late_ms late
    uint32_t late_ms = 0;
    unsigned silent_after = 0;  // after receiving this many PC blocks the device falls silent
};

// Block results, as on the PC side.
inline constexpr int DEV_OK = 0, DEV_CRC = 4, DEV_FAIL = 8;

class DeviceLink {
   public:
    DeviceLink(plat::CableEnd& end, bool rate_step) : end_(end), rate_step_(rate_step) {}
    ~DeviceLink();

    plat::CableEnd& end() { return end_; }
    uint64_t now_ms() { return end_.now_us() / 1000; }

    // Byte level.
    Task<int> get_byte(uint32_t timeout_ms);  // the byte, or -1 at the time-out
    Task<void> sleep_ms(uint32_t ms);
    Task<bool> drain(uint32_t timeout_ms);  // until all output has left

    // Waits for a PC and runs the set-up dialogue; true once the link is up.
    Task<bool> wait_for_pc();

    // One block each way; the turn byte and the per-byte acknowledgement
    // follow the agreed handshake.
    Task<int> recv_block(Block& b, uint32_t timeout_ms);
    Task<int> send_block(Block b);
    Task<int> send_short(uint8_t code);

    bool swhs() const { return swhs_; }
    uint8_t rate_code() const { return rate_code_; }
    unsigned blocks_received() const { return rx_blocks_; }
    unsigned blocks_sent() const { return tx_blocks_; }
    bool fallen_silent() const { return dead_; }

    Faults faults;
    std::function<void(const std::string&)> on_log;  // what the device does
    void log(const std::string& s) {
        if (on_log) on_log(s);
    }

   private:
    // A device that agrees on a rate waits at 9600 Bd; one that does not
    // (interne Software 1) runs at 115200 Bd throughout.
    uint32_t idle_baud() { return listen_baud_ = rate_step_ ? 9600 : 115200; }
    uint32_t listen_baud_ = 9600;
    void configure(uint32_t baud);

    plat::CableEnd& end_;
    bool rate_step_;
    bool swhs_ = false;
    uint8_t rate_code_ = RATE_9600;
    bool pc_sent_last_ = false;  // the PC sent the last block: it gives the turn with CTS_MSG
    bool cts_ = false;
    bool in_setup_ = false;  // the set-up's link test is running
    unsigned rx_blocks_ = 0, tx_blocks_ = 0;
    bool dead_ = false;
};

uint16_t block_crc(const uint8_t* data, unsigned n);
}  // namespace vdev
