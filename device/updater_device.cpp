// SPDX-License-Identifier: GPL-3.0-or-later
// The device in its update state.
#include "device/updater_device.h"

#include <cstdio>
#include <string>

#include "device/block_codes.h"
#include "platform/bytes.h"

namespace vdev {

namespace {

// Plays the device side of an update conversation as coroutines: an endless loop waits for a PC,
// then answers its start messages one after another until a request fails or the link stops
// delivering. A start message carries an address range and leads either to erase-and-write or to
// sending the range back; both paths return a bool that says whether the connection may go on. The
// configuration can delay, refuse or replace answers along the way. The counters differ in when
// they grow: written bytes are added once a whole update is through, sent bytes with each
// acknowledged block.
std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%06X", v);
    return b;
}

}  // namespace

Task<void> UpdaterDevice::run() {
    for (;;) {
        bool up = co_await link.wait_for_pc();
        if (!up) continue;
        ++connections;
        co_await serve();
    }
}

// Serves start messages until the PC stops talking. Once a request has been
// served (a dump of both user areas asks twice), the program may have ended:
// the next one sets the link up anew, at the idle rate, and what the device
// hears at the agreed rate is that set-up, garbled. That ends the connection
// quietly; only a first block that is no start message is a fault.
Task<void> UpdaterDevice::serve() {
    // The flag is set in the loop's step, which is reached only after a request has ended well;
    // the other ways out leave the coroutine.
    for (bool served = false;; served = true) {
        Block b{};
        int r = co_await link.recv_block(b, 3000);
        if (r != DEV_OK) co_return;
        if (!is_long(b.data(), LB_UPD_DUMP) && !is_long(b.data(), LB_UPD_UPDATE)) {
            if (!served) link.log("unexpected block, link closed");
            co_return;
        }
        // The end address is exclusive: a dump with start equal to end sends no block and still
        // counts as done.
        uint32_t start = plat::le32(&b[START_FROM]), end = plat::le32(&b[START_TO]);
        if (config.wrong_answer_block == 1 && config.wrong_ack) {
            int sent = co_await link.send_block(*config.wrong_ack);
            if (sent != DEV_OK) co_return;
        } else {
            int sent = co_await link.send_short(SB_ACK);
            if (sent != DEV_OK) co_return;
        }
        bool ok;
        if (b[1] == LB_UPD_UPDATE)
            ok = co_await update(start, end);
        else
            ok = co_await dump(start, end);
        if (!ok) co_return;
    }
}

Task<bool> UpdaterDevice::update(uint32_t start, uint32_t end) {
    // The start message has already been acknowledged, so a refusal is the second answer to it. It
    // comes before the erase and leaves the memory as it was.
    if (config.refuse || !memory.contains(start, end)) {
        link.log("update of " + hex(start) + ".." + hex(end) + " refused");
        co_await link.send_short(SB_REFUSE);
        co_return false;
    }
    // Each round waits before it answers, and one more wait follows the loop. With 2 busy answers
    // and steps of 100 ms the erase comes after 300 ms; a send that fails before then leaves the
    // memory untouched.
    for (unsigned i = 0; i < config.busy_answers; ++i) {
        co_await link.sleep_ms(config.erase_step_ms);
        {
            int sent = co_await link.send_short(SB_BUSY);
            if (sent != DEV_OK) co_return false;
        }
    }
    co_await link.sleep_ms(config.erase_step_ms);
    memory.erase(start, end);
    link.log("range " + hex(start) + ".." + hex(end) + " erased");
    if (config.wrong_answer_block == 1 && config.wrong_done) {
        int sent = co_await link.send_block(*config.wrong_done);
        if (sent != DEV_OK) co_return false;
    } else {
        int sent = co_await link.send_short(SB_GO);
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
        // A block marked as the last is taken like any other: only the address reaching the end
        // finishes the loop.
        if (!is_long(b.data(), LB_UPD_DATA) && !is_long(b.data(), LB_UPD_LAST)) {
            link.log("not a data block, update cut short");
            co_return false;
        }
        ++blocks;
        // Data blocks are counted from 1, but the start message was the PC's block 1. A setting of
        // 3 therefore meets the second data block: 2 + 1 == 3.
        const bool wrong = blocks + 1 == config.wrong_answer_block;
        if (wrong && config.wrong_ack) {
            int sent = co_await link.send_block(*config.wrong_ack);
            if (sent != DEV_OK) co_return false;
        } else {
            int sent = co_await link.send_short(SB_ACK);
            if (sent != DEV_OK) co_return false;
        }
        call("data_ack", blocks);
        // The last block may reach past the range; only the bytes still missing are written.
        uint32_t n = end - addr < UPD_DATA_LEN ? end - addr : UPD_DATA_LEN;
        memory.write(addr, &b[UPD_DATA_AT], n);
        addr += n;
        written += n;
        if (config.write_ms) co_await link.sleep_ms(config.write_ms);
        if (wrong && config.wrong_done) {
            int sent = co_await link.send_block(*config.wrong_done);
            if (sent != DEV_OK) co_return false;
        } else {
            int sent = co_await link.send_short(SB_GO);
            if (sent != DEV_OK) co_return false;
        }
    }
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
        // The count is already 1 for the first block, so a setting of 0 marks none.
        bool last = config.dump_last_at == blocks;
        b[1] = last ? LB_UPD_LAST : LB_UPD_DATA;
        memory.read(addr, &b[UPD_DATA_AT], UPD_DATA_LEN);
        int sent = co_await link.send_block(b);
        if (sent != DEV_OK) co_return false;
        Block ack{};
        int got = co_await link.recv_block(ack, 1000);
        if (got != DEV_OK || !is_short(ack.data(), SB_ACK)) co_return false;
        call("dump_block", blocks);
        uint32_t n = end - addr < UPD_DATA_LEN ? end - addr : UPD_DATA_LEN;
        addr += n;
        bytes_sent += n;
        if (last) break;
    }
    ++dumps_done;
    // Prints the address reached, which lies before the end if a block marked as last stopped the
    // dump early.
    link.log("area " + hex(start) + ".." + hex(addr) + " sent");
    co_return true;
}

}  // namespace vdev
