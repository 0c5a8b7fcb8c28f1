// SPDX-License-Identifier: GPL-3.0-or-later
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
        shortcut_.other_access(*this);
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
    // The shortcut's state stays empty while it is off (only observe() fills
    // it), so that before() and owes() need not ask.
    shortcut_.before(*this, port);
    if (shortcut_.owes(port)) {
        // Free if it reads what the loop read: then its read would change
        // nothing (the status registers' reads have no side effects then).
        const uint8_t now_v = !p                ? 0xFF
                              : off == UART_LSR ? p->lsr()
                              : off == UART_MSR ? p->uart().peek_msr(p->cts_)
                                                : read();
        if (shortcut_.pay(port, now_v)) return now_v;
        if (const unsigned n = shortcut_.made_free()) unpay(n);
        step();
        return static_cast<uint8_t>(shortcut_.saw_change(*this, port, read()));
    }
    step();
    const uint8_t v = read();
    if (!poll_shortcut) return v;
    return static_cast<uint8_t>(shortcut_.observe(*this, port, v, now_ns_));
}

void SimMachine::io_write(uint16_t port, uint8_t value) {
    step();
    shortcut_.other_access(*this);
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
    shortcut_.before(*this, PollShortcut::TICKS);
    if (shortcut_.owes(PollShortcut::TICKS)) {
        const uint32_t t = ticks_after_ns(now_ns_);
        if (shortcut_.pay(PollShortcut::TICKS, t)) return t;
        if (const unsigned n = shortcut_.made_free()) unpay(n);
        step();
        return shortcut_.saw_change(*this, PollShortcut::TICKS, ticks_after_ns(now_ns_));
    }
    step();
    const uint32_t t = ticks_after_ns(now_ns_);
    if (!poll_shortcut) return t;
    return shortcut_.observe(*this, PollShortcut::TICKS, t, now_ns_);
}

bool SimMachine::key_waiting() {
    shortcut_.before(*this, PollShortcut::KEY);
    if (shortcut_.owes(PollShortcut::KEY)) {
        const bool w = !keys_.empty() && keys_.front().first <= now_ns_;
        if (shortcut_.pay(PollShortcut::KEY, w)) return w;
        if (const unsigned n = shortcut_.made_free()) unpay(n);
        step();
        const bool seen = !keys_.empty() && keys_.front().first <= now_ns_;
        return shortcut_.saw_change(*this, PollShortcut::KEY, seen) != 0;
    }
    step();
    const bool w = !keys_.empty() && keys_.front().first <= now_ns_;
    if (!poll_shortcut) return w;
    return shortcut_.observe(*this, PollShortcut::KEY, w, now_ns_) != 0;
}

int SimMachine::key_read() {
    step();
    shortcut_.other_access(*this);
    if (keys_.empty()) return -1;
    if (keys_.front().first > now_ns_) run_until(keys_.front().first);
    int k = keys_.front().second;
    keys_.pop_front();
    return k;
}

uint64_t SimMachine::next_key_change(uint64_t change) const {
    for (const auto& k : keys_)
        if (k.first > now_ns_) {
            if (k.first < change) change = k.first;
            break;
        }
    return change;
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
    shortcut_.other_access(*this);
    if (stdin_pos_ >= stdin_.size()) return -1;
    return static_cast<uint8_t>(stdin_[stdin_pos_++]);
}

void SimMachine::console(std::string_view text) {
    shortcut_.other_access(*this);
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
