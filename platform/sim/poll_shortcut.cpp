// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/sim/poll_shortcut.h"

#include "platform/machine.h"
#include "platform/sim/sim_machine.h"

namespace plat {

namespace {

// The divisions of skip(), with the usual cost of an access known to the
// compiler (a division by a variable costs many times a multiplication).
uint64_t per_access(uint64_t ns, uint64_t access_ns) {
    return access_ns == 1000 ? ns / 1000 : ns / access_ns;
}

}  // namespace

// Polls since the last other access form a segment; once its last two
// cycles of at most MAX_CYCLE polls agree, the program runs a loop, and
// every further poll that repeats the cycle lengthens the run. Run lengths
// count the polls of the unshortened run.
//
// A shortened run normally ends at the change it was shortened to. When the
// change leaves the polled values as they were and the run goes on, the
// program is behind by the polls it did not make: it makes them next, at the
// present time and at no cost (they could only have seen the same values),
// so that its own count of polls agrees again before the run goes further.
// The polls of the cycle in which the change falls, before it, are made as
// ever: the program is behind by whole cycles only once it has passed the
// change, as when the change falls where a cycle begins.
void PollShortcut::grow(SimMachine& m, Poll a) {
    const uint64_t n = seg_n_ + 1;
    if (n == 2) {
        // The second poll: a cycle of two may be known, two equal polls
        // begin a run of one.
        ring_[1] = a;
        seg_n_ = 2;
        if (prefix_) match_recent(prefix_, 2, a);
        if (a == ring_[0]) start_run_in(m, 1);
        return;
    }
    ring_at(n - 1) = a;
    seg_n_ = n;
    // A segment that opens with one cycle of a loop seen lately is that loop
    // again once the program starts the next cycle (see start_known()).
    if (prefix_ && n <= MAX_CYCLE) match_recent(prefix_, n, a);
    for (unsigned p = 1; p <= MAX_CYCLE && 2 * p <= n; ++p) {
        if (!(a == ring(n - 1 - p))) continue;
        bool same = true;
        for (unsigned k = 1; k < p && same; ++k) same = ring(n - 1 - k) == ring(n - 1 - k - p);
        if (!same) continue;
        start_run_in(m, p);
        return;
    }
}

// The segment's last two cycles of p polls agree: a run of that loop begins.
void PollShortcut::start_run(SimMachine& m, unsigned p) {
    const uint64_t n = seg_n_;
    period_ = p;
    run_len_ = 2 * p;
    PollLoop l{};
    l.period = p;
    bool polls_uart = false;
    for (unsigned k = 0; k < p; ++k) {
        const Poll a = ring(n - 2 * p + k);
        l.cycle[k] = loop_poll(a);
        l.reads_ticks = l.reads_ticks || a.what() == TICKS;
        polls_uart = polls_uart || a.what() < TICKS;
    }
    // Never learnt: a clock read without a UART poll beside it (see the header).
    run_skippable_ = !l.reads_ticks || polls_uart;
    if (!run_skippable_) return;
    try_skip_ = true;
    // Loops come back in turn: the last two are looked at first.
    auto is = [&](std::size_t i) {
        return i < loops_.size() && loops_[i].period == p && loops_[i].cycle == l.cycle;
    };
    std::size_t found = loops_.size();
    if (is(loop_))
        found = loop_;
    else if (is(prev_loop_))
        found = prev_loop_;
    else
        for (std::size_t i = 0; i < loops_.size() && found == loops_.size(); ++i)
            if (is(i)) found = i;
    if (found == loops_.size()) loops_.push_back(l);
    if (found != loop_) prev_loop_ = loop_;
    loop_ = found;
    note_recent();
    skip(m);
}

void PollShortcut::note_recent() {
    auto note = [&](Recent& r, std::size_t i) {
        const PollLoop& l = loops_[i];
        // A loop that reads the clock is found again by two of its cycles:
        // the value of its clock read is not in the cycle to compare with.
        r.period = l.longest_waited && !l.reads_ticks ? l.period : 0;
        r.cycle = l.cycle;
        r.loop = i;
    };
    note(recent_[0], loop_);
    note(recent_[1], prev_loop_);
}

// Called before a poll is taken: if a segment opened with one cycle of a
// known loop and the program now reads what begins that cycle, the run is
// that loop's from here, as if its second cycle had been seen.
void PollShortcut::start_known(SimMachine& m, uint32_t what) {
    std::size_t i = known_ - 1;
    known_ = 0;
    const PollLoop& l = loops_[i];
    if (period_ || l.cycle[0].what() != what) return;
    period_ = l.period;
    run_len_ = l.period;
    run_skippable_ = true;
    try_skip_ = true;
    if (i != loop_) {
        // The two recent loops change places: each keeps its slot.
        const bool back = i == prev_loop_;
        prev_loop_ = loop_;
        loop_ = i;
        if (!back) note_recent();
    }
    skip(m);
}

void PollShortcut::end_run(bool waited) {
    if (run_skippable_) {
        PollLoop& l = loops_[loop_];
        // What the program showed by itself: the polls it made.
        uint64_t made = run_len_ - owed_;
        if (waited) {
            if (owed_ == 0 && made + 1 > l.longest_waited) {
                const bool first = l.longest_waited == 0;
                l.longest_waited = made + 1;
                if (first) note_recent();  // the loop can be taken up again
            }
        } else {
            if (made < l.shortest_own) l.shortest_own = made;
            if (owed_) ++misses;
        }
    }
    period_ = 0;
    owed_ = 0;
    owed_at_pay_ = 0;
    run_skippable_ = false;
    try_skip_ = false;
}

uint64_t PollShortcut::in_cycle(uint64_t n) const {
    switch (period_) {
        case 1:
            return 0;
        case 2:
            return n & 1;
        case 3:
            return n % 3;
        case 4:
            return n & 3;
        default:
            return n % period_;
    }
}

// Moves the clock on by whole cycles, as far as the program's polls cannot
// see a change and its loop is known to keep polling. An event that falls
// where a cycle begins is run when the read there would run it; if the
// loop's reads still show the same values, the run looks past it.
void PollShortcut::skip(SimMachine& m) {
    const uint64_t access_ns = m.access_ns;
    if (access_ns == 0) return;
    const PollLoop& l = loops_[loop_];
    const uint64_t limit = l.longest_waited < l.shortest_own ? l.longest_waited : l.shortest_own;
    // Runs only grow: once past the limit, this run is taken read by read.
    if (run_len_ >= limit) {
        try_skip_ = false;
        return;
    }
    const uint64_t start = m.now_ns_;
    uint64_t land = 0;      // reads skipped, counted from this one
    uint64_t pay_from = 0;  // the owed reads come free from here on
    for (;;) {
        uint64_t change = m.next_change();
        // The clock's next tick is a change the loop sees.
        bool tick = false;
        if (l.reads_ticks) {
            const uint64_t t = next_tick_ns(m.now_ns_);
            tick = t <= change;
            if (tick) change = t;
        }
        if (change == UINT64_MAX) break;
        // The first later read that sees the change.
        uint64_t k = per_access(change - start + access_ns - 1, access_ns);
        if (run_len_ + k > limit) break;
        uint64_t into = in_cycle(k - 1);  // reads into the cycle it falls in
        uint64_t before = k - 1 - into;
        if (before > land) land = before;
        if (into != 0 || tick) {
            // The reads up to the change are made as ever.
            pay_from = change;
            break;
        }
        m.advance_to(start + k * access_ns);
        // The loop's clock read shows the same count: no tick came.
        bool same = true;
        for (unsigned i = 0; i < period_ && same; ++i)
            same = l.cycle[i].what() == TICKS || m.peek(l.cycle[i].what()) == l.cycle[i].value();
        if (!same) break;
    }
    m.now_ns_ = start + land * access_ns;
    run_len_ += land;
    owed_ = land;
    owed_after_ns_ = pay_from;
    polls_skipped += land;
}

void PollShortcut::grow_in(SimMachine& m, Poll a) {
    m.shortcut_.grow(m, a);
}

void PollShortcut::start_run_in(SimMachine& m, unsigned period) {
    m.shortcut_.start_run(m, period);
}

void PollShortcut::start_known_in(SimMachine& m, uint32_t what) {
    m.shortcut_.start_known(m, what);
}

void PollShortcut::end_run_in(SimMachine& m, bool waited) {
    m.shortcut_.end_run(waited);
}

void PollShortcut::skip_in(SimMachine& m) {
    m.shortcut_.skip(m);
}

}  // namespace plat
