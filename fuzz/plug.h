// SPDX-License-Identifier: GPL-3.0-or-later
// A device's plug in the cable: while it is in, the device's end of the cable
// passes through unchanged; once pulled, the device is cut off for good. It
// hears nothing more, what it sends goes nowhere, its lines no longer move
// and its waits never end, so that another device can take the same end.
// The plug is pulled by pull(), or by itself at `pull_at_us`: every wait of
// the device ends by then at the latest, and the first thing the device does
// at or after that time pulls it. `on_pull` runs once, at the pull (inside
// the device's own code: it may start the next device, not end this one).
#pragma once

#include <coroutine>
#include <cstdint>
#include <functional>

#include "platform/cable.h"

namespace fuzz {

class Plug final : public plat::CableEnd {
   public:
    explicit Plug(plat::CableEnd& end) : end_(end) {}

    uint64_t pull_at_us = UINT64_MAX;
    std::function<void()> on_pull;

    bool in() const { return in_; }
    void pull() {
        if (!in_) return;
        in_ = false;
        rts_changes_ = end_.rts_changes();
        if (on_pull) on_pull();
    }

    uint64_t now_us() override { return end_.now_us(); }
    void configure(const plat::LineSettings& s) override {
        if (live()) end_.configure(s);
    }
    bool rx_avail() override { return live() && end_.rx_avail(); }
    uint8_t rx_get() override { return live() ? end_.rx_get() : 0; }
    void rx_flush() override {
        if (live()) end_.rx_flush();
    }
    void tx_put(uint8_t byte) override {
        if (live()) end_.tx_put(byte);
    }
    bool tx_idle() override { return !live() || end_.tx_idle(); }
    void set_cts(bool level) override {
        if (live()) end_.set_cts(level);
    }
    bool cts() override { return live() && end_.cts(); }
    bool rts() override { return live() && end_.rts(); }
    uint32_t rts_changes() override { return live() ? end_.rts_changes() : rts_changes_; }
    bool has_modem_lines() override { return end_.has_modem_lines(); }
    void arm(uint8_t mask, uint64_t deadline_us, std::coroutine_handle<> h) override {
        // Pulled: the wait is never woken (the device's task is destroyed
        // suspended there).
        if (!live()) return;
        end_.arm(mask, deadline_us < pull_at_us ? deadline_us : pull_at_us, h);
    }

   private:
    bool live() {
        if (in_ && end_.now_us() >= pull_at_us) pull();
        return in_;
    }

    plat::CableEnd& end_;
    bool in_ = true;
    uint32_t rts_changes_ = 0;
};

}  // namespace fuzz
