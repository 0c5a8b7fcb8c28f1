// SPDX-License-Identifier: GPL-3.0-or-later
// tivoxsim's waiting on its end of a line: the device's one waiting
// coroutine, what it waits for and until when, and the loop that resumes it.
#pragma once

#include <algorithm>
#include <coroutine>
#include <cstdint>

namespace plat {

// tivoxsim's side: the device's one waiting coroutine on its end of a line
// (a port, a pseudo-terminal master or the cable), what it waits for and
// until when, and the loop that resumes it.
struct ArmedWait {
    uint8_t mask = 0;
    uint64_t deadline_us = 0;
    uint32_t rts_at_arm = 0;  // the RTS change count when it was armed
    std::coroutine_handle<> handle{};

    bool armed() const { return static_cast<bool>(handle); }
    void arm(uint8_t m, uint64_t deadline, uint32_t rts, std::coroutine_handle<> h) {
        mask = m;
        deadline_us = deadline;
        rts_at_arm = rts;
        handle = h;
    }

    // Resumes the coroutine once, as soon as holds() (its condition, or its
    // deadline passed); until then sleep(ms) waits on the line for at most
    // the time left to the deadline or to max_wait_ms, and it looks again.
    // False when nothing is armed (the device's code has finished).
    template <class Now, class Holds, class Sleep>
    bool step(int max_wait_ms, Now now_us, Holds holds, Sleep sleep) {
        if (!handle) return false;
        const uint64_t give_up =
            now_us() + static_cast<uint64_t>(max_wait_ms < 0 ? 0 : max_wait_ms) * 1000u;
        for (;;) {
            if (holds()) {
                auto h = handle;
                handle = {};
                mask = 0;
                h.resume();  // may arm again
                return true;
            }
            uint64_t now = now_us();
            if (now >= give_up) return true;
            uint64_t until = std::min(deadline_us, give_up);
            sleep(static_cast<int>((until - now + 999) / 1000));
        }
    }
};

}  // namespace plat
