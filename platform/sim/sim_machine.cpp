#include "platform/sim/sim_machine.h"

#include <cstdio>
#include <utility>

#include "platform/cp850.h"

namespace plat {

namespace {

class SimDeviceEnd final : public CableEnd {
   public:
    explicit SimDeviceEnd(SimPort& p) : p_(p) {}
    uint64_t now_us() override { return p_.now_us(); }
    void configure(const LineSettings& s) override { p_.dev_configure(s); }
    bool rx_avail() override { return p_.dev_rx_avail(); }
    uint8_t rx_get() override { return p_.dev_rx_get(); }
    void rx_flush() override { p_.dev_rx_flush(); }
    void tx_put(uint8_t byte) override { p_.dev_tx_put(byte); }
    bool tx_idle() override { return p_.dev_tx_idle(); }
    void set_cts(bool level) override { p_.set_cts(level); }
    bool cts() override { return p_.cts(); }
    bool rts() override { return p_.rts(); }
    uint32_t rts_changes() override { return p_.rts_changes(); }
    bool has_modem_lines() override { return true; }
    void arm(uint8_t mask, uint64_t deadline_us, std::coroutine_handle<> h) override {
        p_.arm(mask, deadline_us, h);
    }
    bool takes_bytes() override { return p_.takes_bytes(); }
    bool take_bytes(uint8_t* buf, unsigned& n, unsigned count, uint64_t gap_us,
                    std::coroutine_handle<> h) override {
        return p_.block_start(SimPort::TAKING, buf, nullptr, n, count, gap_us, h);
    }
    bool give_bytes(const uint8_t* buf, unsigned& n, unsigned count, uint64_t gap_us,
                    std::coroutine_handle<> h) override {
        return p_.block_start(SimPort::GIVING, nullptr, buf, n, count, gap_us, h);
    }

   private:
    SimPort& p_;
};

}  // namespace

SimPort::SimPort(SimMachine& m, unsigned index) : m_(m), index_(index), uart_(*this) {}

uint64_t SimPort::now_us() {
    return m_.now_ns_ / 1000;
}

void SimPort::modem(uint8_t mcr) {
    bool changed = ((mcr ^ mcr_) & MCR_RTS) != 0;
    mcr_ = mcr;
    if (!changed) return;
    ++rts_changes_;
    // A block being given sends its next byte straight away: the turn
    // answers the byte it waits for (it waits from each byte put out).
    if (block_ == GIVING) {
        if (++*block_n_ == block_count_ ? !block_end() : !block_top()) resume();
        return;
    }
    check_wake();
}

void SimPort::tx_put(uint8_t byte) {
    if (!tsr_busy_) {
        pc_shift_start(byte);
    } else {
        // Writing a full holding register replaces its byte, as on the chip.
        thr_ = byte;
        thr_full_ = true;
    }
}

void SimPort::pc_shift_start(uint8_t byte) {
    tsr_busy_ = true;
    pc_tx_with_ = pc_;
    m_.schedule(m_.now_ns_ + pc_frame_ns_, SimMachine::PC_TX_DONE, static_cast<uint8_t>(index_),
                byte);
}

void SimPort::pc_byte_arrives(uint8_t byte) {
    tsr_busy_ = false;
    ++pc_chars;
    const uint8_t heard = garble(byte, pc_tx_with_, dev_);
    if (m_.log_wire) m_.wire_log.push_back({m_.now_ns_, static_cast<uint8_t>(index_), true, heard});
    if (thr_full_) {
        thr_full_ = false;
        pc_shift_start(thr_);
    }
    // A block being taken takes the byte straight away, as it would take it
    // from the queue (which is empty then: it never waits while a byte is there).
    if (block_ == TAKING) {
        if (take_byte(heard) || !block_top()) resume();
        return;
    }
    dev_rx_.push_back(heard);
    check_wake();
}

void SimPort::dev_tx_put(uint8_t byte) {
    // An idle transmitter takes the byte at once (then the queue is empty).
    if (!dev_tx_busy_)
        dev_shift_start(byte);
    else
        dev_tx_.push_back(byte);
}

void SimPort::dev_shift_start(uint8_t byte) {
    dev_tx_busy_ = true;
    dev_tx_byte_ = byte;
    dev_tx_with_ = dev_;
    m_.schedule(m_.now_ns_ + dev_frame_ns_, SimMachine::DEV_TX_DONE, static_cast<uint8_t>(index_),
                dev_tx_byte_);
}

void SimPort::dev_byte_arrives(uint8_t byte) {
    dev_tx_busy_ = false;
    ++device_chars;
    if (rbr_full_) ++overruns_;
    rbr_ = garble(byte, dev_tx_with_, pc_);
    rbr_full_ = true;
    if (m_.log_wire) m_.wire_log.push_back({m_.now_ns_, static_cast<uint8_t>(index_), false, rbr_});
    if (!dev_tx_.empty()) {
        uint8_t next = dev_tx_.front();
        dev_tx_.pop_front();
        dev_shift_start(next);
    }
    check_wake();
}

void SimPort::arm(uint8_t mask, uint64_t deadline_us, std::coroutine_handle<> h) {
    // A wait of the device's own: no block is taken or given for it any
    // more (its task may have ended inside one, and another started).
    if (block_ != NO_BLOCK) block_end();
    waiter_ = h;
    arm_wait(mask, deadline_us);
}

inline void SimPort::arm_wait(uint8_t mask, uint64_t deadline_us) {
    wait_mask_ = mask;
    wait_rts_ = rts_changes_;
    wait_deadline_ns_ = deadline_us >= UINT64_MAX / 1000 ? UINT64_MAX : deadline_us * 1000;
    // Only the wait armed last can be woken: its wake takes the earlier
    // one's place. The machine's next due time may stay at the earlier wake:
    // a due time that comes early only costs a look.
    if (wait_deadline_ns_ == UINT64_MAX) {
        wake_at_ = UINT64_MAX;
        return;
    }
    wake_at_ = wait_deadline_ns_ < m_.now_ns_ ? m_.now_ns_ : wait_deadline_ns_;
    wake_seq_ = m_.seq_++;
    if (wake_at_ < m_.next_due_) m_.next_due_ = wake_at_;
}

void SimPort::check_wake() {
    if (!waiter_) return;
    bool ready = ((wait_mask_ & WAIT_RX) && !dev_rx_.empty()) ||
                 ((wait_mask_ & WAIT_RTS) && rts_changes_ != wait_rts_) ||
                 ((wait_mask_ & WAIT_TX_IDLE) && dev_tx_idle()) || m_.now_ns_ >= wait_deadline_ns_;
    if (!ready) return;
    if (block_ != NO_BLOCK && block_on()) return;
    resume();
}

void SimPort::resume() {
    auto h = waiter_;
    waiter_ = {};
    h.resume();
}

bool SimPort::takes_bytes() const {
    return m_.cable_takes_bytes;
}

// A block taken over from the device: the steps of its own byte loop, at
// the same times and with the same waits (each armed as arm() arms it).
bool SimPort::block_start(Block mode, uint8_t* in, const uint8_t* out, unsigned& n, unsigned count,
                          uint64_t gap_us, std::coroutine_handle<> h) {
    block_ = mode;
    block_buf_ = in;
    block_src_ = out;
    block_n_ = &n;
    block_count_ = count;
    block_gap_us_ = gap_us;
    waiter_ = h;
    if (block_top()) return true;
    waiter_ = {};  // done at once: nothing to resume
    return false;
}

// The top of the device's loop. Receiving: a deadline from the clock, then
// the byte that is there, or a wait for one. Sending: the next byte goes
// out, then a wait for the PC's RTS to turn. True while a wait goes on.
bool SimPort::block_top() {
    for (;;) {
        if (block_ == GIVING) {
            dev_tx_put(block_src_[*block_n_]);
            const uint64_t now = now_us();
            const uint64_t deadline = now + block_gap_us_;
            if (now >= deadline) return block_end();
            arm_wait(WAIT_RTS, deadline);
            return true;
        }
        const uint64_t now = now_us();
        const uint64_t deadline = now + block_gap_us_;
        if (dev_rx_.empty()) {
            if (now >= deadline) return block_end();
            arm_wait(WAIT_RX, deadline);
            return true;
        }
        if (take_byte(dev_rx_get())) return false;
    }
}

// One byte taken and answered; true when the block is complete (and ended).
inline bool SimPort::take_byte(uint8_t byte) {
    block_buf_[(*block_n_)++] = byte;
    cts_ = !cts_;
    if (*block_n_ != block_count_) return false;
    block_end();
    return true;
}

inline bool SimPort::block_end() {
    block_ = NO_BLOCK;
    block_buf_ = nullptr;
    block_src_ = nullptr;
    block_n_ = nullptr;
    return false;
}

// The wait came to an end (its condition, or the deadline): true while the
// block goes on, false once it has ended and the device may go on.
inline bool SimPort::block_on() {
    const bool answered = block_ == GIVING ? rts_changes_ != wait_rts_ : !dev_rx_.empty();
    // The deadline passed: the device finds the block short.
    if (!answered) return block_end();
    if (block_ == GIVING) {
        if (++*block_n_ == block_count_) return block_end();
    } else if (take_byte(dev_rx_get())) {
        return false;
    }
    return block_top();
}

SimMachine::SimMachine(unsigned ports) {
    if (ports > 4) ports = 4;
    for (unsigned i = 0; i < ports; ++i) {
        ports_.push_back(std::make_unique<SimPort>(*this, i));
        port_at_[com_bases[i] >> 3] = ports_.back().get();
        device_ends_.push_back(std::make_unique<SimDeviceEnd>(*ports_.back()));
    }
    bda.set_ports(ports);
}

SimMachine::~SimMachine() = default;

CableEnd& SimMachine::device_end(unsigned index) {
    return *device_ends_.at(index);
}

void SimMachine::run_until(uint64_t t_ns) {
    while (next_due_ <= t_ns) {
        // The first of the ports' wakes, and the time of the one after it.
        uint64_t wt = UINT64_MAX, wseq = 0, w2 = UINT64_MAX;
        SimPort* wp = nullptr;
        for (const auto& port : ports_) {
            SimPort* p = port.get();
            if (p->wake_at_ == UINT64_MAX) continue;
            if (p->wake_at_ < wt || (p->wake_at_ == wt && p->wake_seq_ < wseq)) {
                if (wt < w2) w2 = wt;
                wt = p->wake_at_, wseq = p->wake_seq_, wp = p;
            } else if (p->wake_at_ < w2) {
                w2 = p->wake_at_;
            }
        }
        // The first event is the head of the ordered array; a wake comes
        // before it if earlier, or at the same time and set up before it.
        const bool event =
            n_events_ && (events_[0].t < wt || (events_[0].t == wt && events_[0].seq < wseq));
        const uint64_t ft = event ? events_[0].t : wt;
        if (ft > t_ns) {
            next_due_ = ft;
            break;
        }
        if (ft > now_ns_) now_ns_ = ft;
        if (!event) {
            next_due_ = n_events_ && events_[0].t < w2 ? events_[0].t : w2;
            wp->wake_at_ = UINT64_MAX;
            wp->check_wake();
            continue;
        }
        const Event ev = events_[0];
        --n_events_;
        for (std::size_t i = 0; i < n_events_; ++i) events_[i] = events_[i + 1];
        next_due_ = n_events_ && events_[0].t < wt ? events_[0].t : wt;
        SimPort& p = *ports_[ev.port];
        if (ev.kind == PC_TX_DONE)
            p.pc_byte_arrives(ev.byte);
        else
            p.dev_byte_arrives(ev.byte);
    }
    if (t_ns > now_ns_) now_ns_ = t_ns;
}

uint8_t SimMachine::io_read(uint16_t port) {
    const uint8_t off = static_cast<uint8_t>(port & 7);
    SimPort* p = find(port);
    // Reading the data register may take a received byte: never a poll.
    if (p && off == UART_DATA) {
        step();
        poll_break();
        const bool ready = p->rbr_full_ && !(p->uart().lcr() & LCR_DLAB);
        return p->uart().read_data(ready, ready ? p->rx_take() : 0);
    }
    auto read = [&]() -> uint8_t {
        if (!p) return 0xFF;
        if (off == UART_LSR) return p->lsr();
        if (off == UART_MSR) return p->uart().read_msr(p->cts_);
        if (off == UART_MCR) return p->uart().mcr();
        return p->uart().read(off);
    };
    if (known_) start_known(port);
    if (owes(port)) {
        uint8_t v = read();
        if (pay(port, v)) return v;
        step();
        // The owed read shows another value: the program sees the change.
        end_run(true);
        seg_n_ = 0;
        poll_open(Poll{port, v});
        return v;
    }
    step();
    uint8_t v = read();
    poll(port, v);
    return v;
}

void SimMachine::io_write(uint16_t port, uint8_t value) {
    step();
    poll_break();
    SimPort* p = find(port);
    if (!p) return;
    const uint8_t off = static_cast<uint8_t>(port & 7);
    // A character for the line goes straight to the cable, as the UART would pass it on.
    if (off == UART_DATA && !(p->uart().lcr() & LCR_DLAB))
        p->tx_put(value);
    else
        p->uart().write(off, value);
}

uint32_t SimMachine::ticks() {
    known_ = 0;  // a loop that reads the clock is never taken up by its first cycle
    if (owes(POLL_TICKS)) {
        const uint32_t t = ticks_after_ns(now_ns_);
        if (pay(POLL_TICKS, t)) return t;
    }
    step();
    uint32_t t = ticks_after_ns(now_ns_);
    poll(POLL_TICKS, t);
    return t;
}

bool SimMachine::key_waiting() {
    if (known_) start_known(POLL_KEY);
    if (owes(POLL_KEY)) {
        bool w = !keys_.empty() && keys_.front().first <= now_ns_;
        if (pay(POLL_KEY, w)) return w;
    }
    step();
    bool w = !keys_.empty() && keys_.front().first <= now_ns_;
    poll(POLL_KEY, w);
    return w;
}

int SimMachine::key_read() {
    step();
    poll_break();
    if (keys_.empty()) return -1;
    if (keys_.front().first > now_ns_) run_until(keys_.front().first);
    int k = keys_.front().second;
    keys_.pop_front();
    return k;
}

// The poll shortcut (see the header). Polls since the last other access
// form a segment; once its last two cycles of at most MAX_CYCLE polls agree,
// the program runs a loop, and every further poll that repeats the cycle
// lengthens the run. Run lengths count the polls of the unshortened run.
//
// A shortened run normally ends at the change it was shortened to. When the
// change leaves the polled values as they were and the run goes on, the
// program is behind by the polls it did not make: it makes them next, at the
// present time and at no cost (they could only have seen the same values),
// so that its own count of polls agrees again before the run goes further.
// The polls of the cycle in which the change falls, before it, are made as
// ever: the program is behind by whole cycles only once it has passed the
// change, as when the change falls where a cycle begins.
void SimMachine::poll_grow(Poll a) {
    const uint64_t n = seg_n_ + 1;
    if (n == 2) {
        // The second poll: a cycle of two may be known, two equal polls
        // begin a run of one.
        ring_[1] = a;
        seg_n_ = 2;
        if (prefix_) match_recent(prefix_, 2, a);
        if (a == ring_[0]) start_run(1);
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
        start_run(p);
        return;
    }
}

// The segment's last two cycles of p polls agree: a run of that loop begins.
void SimMachine::start_run(unsigned p) {
    const uint64_t n = seg_n_;
    period_ = p;
    run_len_ = 2 * p;
    PollLoop l{};
    l.period = p;
    bool polls_uart = false;
    for (unsigned k = 0; k < p; ++k) {
        const Poll a = ring(n - 2 * p + k);
        l.cycle[k] = loop_poll(a);
        l.reads_ticks = l.reads_ticks || a.what() == POLL_TICKS;
        polls_uart = polls_uart || a.what() < POLL_TICKS;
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
    maybe_skip();
}

void SimMachine::note_recent() {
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
void SimMachine::start_known(uint32_t what) {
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
    maybe_skip();
}

bool SimMachine::owes(uint32_t what) const {
    return paying_ && poll_shortcut && ring(seg_n_ - period_).what() == what;
}

bool SimMachine::pay(uint32_t what, uint32_t value) {
    const Poll a{what, value};
    if (!(a == ring(seg_n_ - period_))) return false;
    ring_at(seg_n_) = a;
    ++seg_n_;
    --polls_skipped;
    if (--owed_ == 0) paying_ = false;
    return true;
}

void SimMachine::poll_break() {
    known_ = 0;
    if (period_) end_run(false);
    seg_n_ = 0;
}

void SimMachine::end_run(bool waited) {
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
            if (owed_) ++shortcut_misses;
        }
    }
    period_ = 0;
    owed_ = 0;
    paying_ = false;
    run_skippable_ = false;
    try_skip_ = false;
}

uint64_t SimMachine::next_key_change(uint64_t change) const {
    for (const auto& k : keys_)
        if (k.first > now_ns_) {
            if (k.first < change) change = k.first;
            break;
        }
    return change;
}

// The divisions of maybe_skip(), with the usual divisors known to the
// compiler (a division by a variable costs many times a multiplication).
uint64_t SimMachine::per_access(uint64_t ns) const {
    return access_ns == 1000 ? ns / 1000 : ns / access_ns;
}

uint64_t SimMachine::in_cycle(uint64_t n) const {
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
void SimMachine::maybe_skip() {
    if (access_ns == 0) return;
    const PollLoop& l = loops_[loop_];
    const uint64_t limit = l.longest_waited < l.shortest_own ? l.longest_waited : l.shortest_own;
    // Runs only grow: once past the limit, this run is taken read by read.
    if (run_len_ >= limit) {
        try_skip_ = false;
        return;
    }
    const uint64_t start = now_ns_;
    uint64_t land = 0;      // reads skipped, counted from this one
    uint64_t pay_from = 0;  // the owed reads come free from here on
    for (;;) {
        uint64_t change = next_change();
        // The clock's next tick is a change the loop sees.
        bool tick = false;
        if (l.reads_ticks) {
            const uint64_t t = next_tick_ns(now_ns_);
            tick = t <= change;
            if (tick) change = t;
        }
        if (change == UINT64_MAX) break;
        // The first later read that sees the change.
        uint64_t k = per_access(change - start + access_ns - 1);
        if (run_len_ + k > limit) break;
        uint64_t into = in_cycle(k - 1);  // reads into the cycle it falls in
        uint64_t before = k - 1 - into;
        if (before > land) land = before;
        if (into != 0 || tick) {
            // The reads up to the change are made as ever.
            pay_from = change;
            break;
        }
        now_ns_ = start + k * access_ns;
        run_until(now_ns_);
        // The loop's clock read shows the same count: no tick came.
        bool same = true;
        for (unsigned i = 0; i < period_ && same; ++i)
            same = l.cycle[i].what() == POLL_TICKS || peek(l.cycle[i]) == l.cycle[i].value();
        if (!same) break;
    }
    now_ns_ = start + land * access_ns;
    run_len_ += land;
    owed_ = land;
    owed_after_ns_ = pay_from;
    polls_skipped += land;
}

void SimMachine::press_key(int key, uint64_t at_ns) {
    if (at_ns < now_ns_) at_ns = now_ns_;
    // Keep the queue in time order; equal times keep their order.
    auto it = keys_.end();
    while (it != keys_.begin() && std::prev(it)->first > at_ns) --it;
    keys_.insert(it, {at_ns, key});
}

void SimMachine::press_extended(int scan, uint64_t at_ns) {
    press_key(0, at_ns);
    press_key(scan, at_ns);
}

int SimMachine::stdin_byte() {
    poll_break();
    if (stdin_pos_ >= stdin_.size()) return -1;
    return static_cast<uint8_t>(stdin_[stdin_pos_++]);
}

void SimMachine::console(std::string_view text) {
    poll_break();
    console_.append(text);
    if (echo_console) {
        std::string u = cp850::to_utf8(text);
        std::fwrite(u.data(), 1, u.size(), stdout);
        std::fflush(stdout);
    }
}

std::string SimMachine::console_utf8() const {
    return cp850::to_utf8(console_);
}

}  // namespace plat
