// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated machine's poll shortcut. A program that waits polls status
// registers in a tight loop; in virtual time every one of those reads costs
// its slice, and most of a long transfer is spent there. When the program's
// recent reads repeat a short cycle with the same values, the shortcut lets
// one read stand for whole cycles of them, up to the next change of what
// they read: the clock moves on by those cycles, so that the program's next
// read falls at the very virtual time, and in the same place of its cycle,
// as without the shortcut, and sees the change there. A loop may also count
// its polls and look elsewhere after so many (its clock, its keyboard); so a
// run is shortened only as far as the same loop (the same cycle of reads and
// values) has already been seen to poll without leaving, and a run that goes
// on past the change it was shortened to gets the polls it skipped back at
// no cost, so that the program's own count agrees again.
//
// This rests on one rule of the programs' poll loops, written beside them
// in link/link.cpp: a poll loop does nothing of consequence between its
// reads, and counts its polls afresh whenever it has seen a change or done
// anything else. tests/platform/poll_shortcut_*_test.cpp run the link's
// loops with and without the shortcut and fail when one breaks the rule.
//
// A loop that reads the tick counter as well (a wait with a time limit) is
// the same loop whatever the count reads, and the count's next step is a
// change like any event. Only a cycle that also polls a UART is taken as a
// loop of this kind: one that reads nothing but the clock and the keyboard
// may well do other work between its reads (count a file, say), which the
// clock must see pass.
//
// The machine tells the shortcut of every read without side effects (a
// poll: observe(), with before() and owes()/pay() ahead of it) and of every
// other access (other_access()); the shortcut moves the machine's clock on
// where it may. Of the machine (SimMachine) it uses only that clock, the
// cost of an access, when the next change comes, running what falls due up
// to a moment, and what a poll would read there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace plat {

class SimMachine;

class PollShortcut {
   public:
    // What a poll reads: a UART register by its port address (below
    // TICKS), the tick counter, the keyboard's waiting flag.
    static constexpr uint32_t TICKS = 0x10000, KEY = 0x20000;

    // Reads the shortcut stood in for, and shortened runs that the program
    // then left on its own (a loop that counts further than it was seen to).
    uint64_t polls_skipped = 0, misses = 0;

    // Before a poll of `what` is read: a segment that opened with one cycle
    // of a loop seen lately is that loop's run from here (and the clock may
    // move on at once).
    void before(SimMachine& m, uint32_t what) {
        if (!known_) return;
        if (what == TICKS)
            known_ = 0;  // a loop that reads the clock is never taken up by its first cycle
        else
            start_known_in(m, what);
    }
    // The program owes a poll of `what`: one of those the shortcut skipped,
    // in a run that went on past the change it was shortened to.
    bool owes(uint32_t what) const { return owed_at_pay_ && ring(seg_n_ - period_).what() == what; }
    // The owed poll reads `value` now. True: that is what the loop read, and
    // the poll comes free (no access, no time): the program catches up on
    // its count of polls. False: it shows the change, and the program must
    // come to it at its own time: the reads made free before it in this
    // cycle (made_free()) take their accesses after all, then this one is
    // taken as any poll.
    bool pay(uint32_t what, uint32_t value) {
        const Poll a{what, value};
        if (!(a == ring(seg_n_ - period_))) return false;
        ring_at(seg_n_) = a;
        ++seg_n_;
        --polls_skipped;
        if (--owed_ == 0) owed_at_pay_ = 0;
        return true;
    }
    unsigned made_free() const { return static_cast<unsigned>(owed_at_pay_ - owed_); }
    // The owed poll of `what` showed the change, and read `value` once the
    // program came to it: the run ends there, seen to its change. Returns
    // the value (as observe() does).
    uint32_t saw_change(SimMachine& m, uint32_t what, uint32_t value) {
        const Poll a{what, value};
        end_run_in(m, true);
        seg_n_ = 0;
        open(m, a);
        return a.value();
    }
    // A poll of `what` that read `value` at `now` (its access paid). Moves
    // the clock on by whole cycles where the loop cannot see a change before.
    // Returns the value, for the read to hand on: it need not keep its own
    // copy across the calls in here.
    [[gnu::always_inline]] uint32_t observe(SimMachine& m, uint32_t what, uint32_t value,
                                            const uint64_t& now) {
        const Poll a{what, value};
        if (period_) {
            const Poll expect = ring(seg_n_ - period_);
            if (a == expect) {
                ring_at(seg_n_) = a;
                ++seg_n_;
                ++run_len_;
                if (owed_) {
                    if (now >= owed_after_ns_) owed_at_pay_ = owed_;
                } else if (try_skip_) {
                    skip_in(m);
                }
                return a.value();
            }
            // The same read with another value: something changed, and the
            // program saw it. Another read: the program left the loop itself.
            end_run_in(m, a.what() == expect.what());
            seg_n_ = 0;
        }
        open(m, a);
        return a.value();
    }
    // Any access that is not a poll: the program did something else.
    void other_access(SimMachine& m) {
        known_ = 0;
        if (period_) end_run_in(m, false);
        seg_n_ = 0;
    }

   private:
    // One poll packed into one word, so that a poll compares with one
    // instruction.
    struct Poll {
        uint64_t k = 0;
        Poll() = default;
        Poll(uint32_t what, uint32_t value) : k(static_cast<uint64_t>(what) << 32 | value) {}
        uint32_t what() const { return static_cast<uint32_t>(k >> 32); }
        uint32_t value() const { return static_cast<uint32_t>(k); }
        bool operator==(const Poll&) const = default;
    };
    // A poll as a loop's cycle holds it: a read of the tick counter stands
    // for every value it may show.
    static Poll loop_poll(Poll a) { return a.what() == TICKS ? Poll{TICKS, 0} : a; }
    static constexpr unsigned MAX_CYCLE = 4;
    // One loop of the program, known by its cycle of reads and values (the
    // tick counter's value left out: see loop_poll()).
    struct PollLoop {
        std::array<Poll, MAX_CYCLE> cycle;
        unsigned period;
        bool reads_ticks = false;
        uint64_t longest_waited = 0;         // run length at which a change was seen
        uint64_t shortest_own = UINT64_MAX;  // identical polls before the program left
    };

    // A poll that begins or lengthens a segment. The first poll of one
    // only notes which recent loops it may begin (see grow()).
    void open(SimMachine& m, Poll a) {
        if (seg_n_) return grow_in(m, a);
        ring_[0] = a;
        seg_n_ = 1;
        const unsigned r = (recent_[0].period && recent_[0].cycle[0] == a ? 1u : 0u) |
                           (recent_[1].period && recent_[1].cycle[0] == a ? 2u : 0u);
        prefix_ = r;
        if ((r & 1) && recent_[0].period == 1)
            known_ = recent_[0].loop + 1;
        else if ((r & 2) && recent_[1].period == 1)
            known_ = recent_[1].loop + 1;
    }
    // Which of the recent loops in the mask m the segment still begins with
    // its n-th poll a (bit 0: recent_[0]); one whose whole cycle that is, is
    // known. (open() does the same for the first poll, written out: it is
    // inlined into every read.)
    void match_recent(unsigned m, uint64_t n, Poll a) {
        const bool r0 = (m & 1) && n <= recent_[0].period && recent_[0].cycle[n - 1] == a;
        const bool r1 = (m & 2) && n <= recent_[1].period && recent_[1].cycle[n - 1] == a;
        prefix_ = (r0 ? 1u : 0u) | (r1 ? 2u : 0u);
        if (r0 && recent_[0].period == n)
            known_ = recent_[0].loop + 1;
        else if (r1 && recent_[1].period == n)
            known_ = recent_[1].loop + 1;
    }
    [[gnu::always_inline]] inline void grow(SimMachine& m, Poll a);
    [[gnu::always_inline]] inline void start_run(SimMachine& m, unsigned period);
    [[gnu::always_inline]] inline void start_known(SimMachine& m, uint32_t what);
    [[gnu::always_inline]] inline void end_run(bool waited);
    [[gnu::always_inline]] inline void skip(SimMachine& m);
    // The same, entered from the machine's reads with the machine: a read
    // then needs no register for this shortcut's address besides the
    // machine's (the bench's instruction counts show it).
    static void grow_in(SimMachine& m, Poll a);
    [[gnu::noinline]] static void start_run_in(SimMachine& m, unsigned period);
    static void start_known_in(SimMachine& m, uint32_t what);
    static void end_run_in(SimMachine& m, bool waited);
    static void skip_in(SimMachine& m);
    uint64_t in_cycle(uint64_t n) const;
    void note_recent();
    const Poll& ring(uint64_t i) const { return ring_[i & (ring_.size() - 1)]; }
    Poll& ring_at(uint64_t i) { return ring_[i & (ring_.size() - 1)]; }

    std::array<Poll, 2 * MAX_CYCLE> ring_{};  // a power of two
    static_assert((2 * MAX_CYCLE & (2 * MAX_CYCLE - 1)) == 0);
    uint64_t seg_n_ = 0;    // polls since the last other access
    unsigned period_ = 0;   // cycle length of the current run, 0: none
    uint64_t run_len_ = 0;  // polls in the current run, the skipped ones included
    std::size_t loop_ = 0, prev_loop_ = 0;
    uint64_t owed_ = 0;           // polls skipped in this run that the program has not made
    uint64_t owed_after_ns_ = 0;  // they come free once the program is past this
    // owed_ when they began to come free (the run went on past its change);
    // 0: they do not come free (yet).
    uint64_t owed_at_pay_ = 0;
    bool run_skippable_ = false;  // a loop the shortcut learns and may shorten
    bool try_skip_ = false;       // this run may still be shortened
    std::size_t known_ = 0;       // 1 + the loop whose first cycle opened this segment
    std::vector<PollLoop> loops_;
    // The loops at loop_ and prev_loop_ as a new segment looks them up
    // (period 0: not one to take up again, no change was seen in it yet),
    // in either order: two different loops never both match one segment.
    struct Recent {
        uint64_t period = 0;
        std::array<Poll, MAX_CYCLE> cycle{};
        std::size_t loop = 0;
    };
    std::array<Recent, 2> recent_{};
    // Which of the two the segment's polls so far begin (bit 0: recent_[0]).
    unsigned prefix_ = 0;
};

}  // namespace plat
