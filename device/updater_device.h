// SPDX-License-Identifier: GPL-3.0-or-later
// The device in its update state: erases and writes what the updater sends,
// or sends a memory range back.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "device/device_link.h"
#include "device/memory.h"
#include "device/task.h"

namespace vdev {

struct UpdaterConfig {
    unsigned busy_answers = 2;     // busy answers while erasing
    uint32_t erase_step_ms = 100;  // time between erase answers
    bool refuse = false;           // refuse every update
    uint32_t write_ms = 0;         // time to write one data block
    unsigned dump_last_at = 0;     // mark this dump block (from 1) as the last, type 4
    // A wrong answer to block n (from 1) of the PC, the start message being
    // block 1: sent in place of its acknowledgement, or of its done (for an
    // update's start message: of the done that ends the erase); a short or a
    // long block. The device then goes on as if it had answered rightly.
    unsigned wrong_answer_block = 0;
    std::optional<Block> wrong_ack, wrong_done;
};

// The device in its update state: erases and writes what the PC sends, or
// sends a memory range back.
class UpdaterDevice {
   public:
    UpdaterDevice(plat::CableEnd& end, bool rate_step) : link(end, rate_step) {}
    Task<void> run();  // forever: wait for a PC, serve it, wait again

    DeviceLink link;
    UpdaterConfig config;
    Memory memory;
    // Test hook: called with an event name and a count at points of the
    // conversation ("data_ack" after acknowledging data block n, ...).
    std::function<void(const char*, unsigned)> hook;

    unsigned connections = 0, updates_done = 0, dumps_done = 0;
    uint32_t bytes_written = 0, bytes_sent = 0;

   private:
    Task<void> serve();
    Task<bool> update(uint32_t start, uint32_t end);
    Task<bool> dump(uint32_t start, uint32_t end);
    void call(const char* what, unsigned n) {
        if (hook) hook(what, n);
    }
};

}  // namespace vdev
