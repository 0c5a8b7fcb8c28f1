/*
 * Runs a simulated PC's serial ports, keyboard and console in virtual time. A port access first
 * moves the clock, running whatever events have fallen due, and then reaches the UART at that
 * address. A byte sent becomes an event one frame later; when that event runs, the byte lands in
 * the device's queue, and the device's bytes come back the same way into a one-byte register. An
 * arrival may resume the coroutine waiting on the device side, which can send or arm again from
 * inside the event loop.
 */
#include "platform/sim_machine.h"

#include <cstdio>

#include "platform/cp850.h"

namespace plat {

namespace {

// With the default settings (divisor 12, 10 bits a character) this is 10 * 1000000000 / 9600 =
// 1041666 ns, rounded down. The product needs 64 bits, and baud() is at least 1 for every divisor.
uint64_t frame_ns(const LineSettings& s) {
    return static_cast<uint64_t>(s.frame_bits()) * 1000000000ull / s.baud();
}

// What a receiver makes of a character sent with other settings: a faster
// sender's character looks like a short glitch (all ones), a slower sender's
// like a long start bit (all zeros), another format flips the top bit.
uint8_t garble(uint8_t byte, const LineSettings& sent, const LineSettings& heard) {
    if (sent == heard) return byte;
    if (sent.baud() > heard.baud()) return 0xFF;
    if (sent.baud() < heard.baud()) return 0x00;
    return static_cast<uint8_t>(byte ^ 0x80);
}

// Holds only a reference, so the port must outlive it.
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

   private:
    SimPort& p_;
};

}  // namespace

SimPort::SimPort(SimMachine& m, unsigned index) : m_(m), index_(index), uart_(*this) {}

uint64_t SimPort::now_us() {
    return m_.now_ns_ / 1000;
}

// Only an RTS edge counts and wakes the device; a change of DTR alone is just stored. mcr_ is set
// first because the resumed device may read rts().
void SimPort::modem(uint8_t mcr) {
    bool changed = ((mcr ^ mcr_) & MCR_RTS) != 0;
    mcr_ = mcr;
    if (changed) {
        ++rts_changes_;
        check_wake();
    }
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
    // Kept from the start of the character: the program may change its settings before the byte
    // arrives, and garble() needs those it was sent with.
    pc_tx_with_ = pc_;
    m_.schedule(m_.now_ns_ + frame_ns(pc_), SimMachine::PC_TX_DONE, static_cast<uint8_t>(index_),
                byte);
}

void SimPort::pc_byte_arrives(uint8_t byte) {
    tsr_busy_ = false;
    ++pc_chars;
    dev_rx_.push_back(garble(byte, pc_tx_with_, dev_));
    // The held byte starts at the moment the last one ends, so back-to-back characters leave no
    // gap.
    if (thr_full_) {
        thr_full_ = false;
        pc_shift_start(thr_);
    }
    check_wake();
}

void SimPort::dev_tx_put(uint8_t byte) {
    dev_tx_.push_back(byte);
    if (!dev_tx_busy_) dev_shift_start();
}

// dev_tx_ must not be empty here; both callers see to that.
void SimPort::dev_shift_start() {
    dev_tx_busy_ = true;
    dev_tx_byte_ = dev_tx_.front();
    dev_tx_.pop_front();
    dev_tx_with_ = dev_;
    m_.schedule(m_.now_ns_ + frame_ns(dev_), SimMachine::DEV_TX_DONE, static_cast<uint8_t>(index_),
                dev_tx_byte_);
}

void SimPort::dev_byte_arrives(uint8_t byte) {
    dev_tx_busy_ = false;
    ++device_chars;
    // An unread byte is lost: the new one replaces it and the overrun is counted.
    if (rbr_full_) ++overruns_;
    rbr_ = garble(byte, dev_tx_with_, pc_);
    rbr_full_ = true;
    // Comes before check_wake(), so a wait for an idle transmitter ends only after the last queued
    // byte.
    if (!dev_tx_.empty()) dev_shift_start();
    check_wake();
}

// Resumes nothing itself; a later check_wake() does. Only RTS changes after this call count for
// the wait.
void SimPort::arm(uint8_t mask, uint64_t deadline_us, std::coroutine_handle<> h) {
    wait_mask_ = mask;
    wait_rts_ = rts_changes_;
    waiter_ = h;
    // Wakes scheduled for earlier waits stay in the queue; the new number makes run_until() ignore
    // them.
    ++wait_gen_;
    // Deadlines too large to multiply by 1000 mean no deadline.
    wait_deadline_ns_ = deadline_us >= UINT64_MAX / 1000 ? UINT64_MAX : deadline_us * 1000;
    if (wait_deadline_ns_ != UINT64_MAX) {
        uint64_t t = wait_deadline_ns_ < m_.now_ns_ ? m_.now_ns_ : wait_deadline_ns_;
        m_.schedule(t, SimMachine::DEV_WAKE, static_cast<uint8_t>(index_), 0, wait_gen_);
    }
}

void SimPort::check_wake() {
    if (!waiter_) return;
    bool ready = ((wait_mask_ & WAIT_RX) && !dev_rx_.empty()) ||
                 ((wait_mask_ & WAIT_RTS) && rts_changes_ != wait_rts_) ||
                 ((wait_mask_ & WAIT_TX_IDLE) && dev_tx_idle()) || m_.now_ns_ >= wait_deadline_ns_;
    if (!ready) return;
    auto h = waiter_;
    // Cleared before resuming, since the coroutine may call arm() again and its new handle must
    // survive.
    waiter_ = {};
    h.resume();
}

SimMachine::SimMachine(unsigned ports) {
    if (ports > 4) ports = 4;
    for (unsigned i = 0; i < ports; ++i) {
        // Ports live on the heap, so the references held by the device ends stay valid as the
        // vector grows.
        ports_.push_back(std::make_unique<SimPort>(*this, i));
        device_ends_.push_back(std::make_unique<SimDeviceEnd>(*ports_.back()));
    }
    bda.set_ports(ports);
}

SimMachine::~SimMachine() = default;

CableEnd& SimMachine::device_end(unsigned index) {
    return *device_ends_.at(index);
}

void SimMachine::schedule(uint64_t t, Kind k, uint8_t port, uint8_t byte, uint32_t gen) {
    events_.push(Event{t, seq_++, k, port, byte, gen});
    if (t < next_due_) next_due_ = t;
}

// Steps the clock through each due event, so handlers see its exact time: a default-rate byte sent
// at 1000 ns arrives at 1042666, even when running to 2000000. Events that handlers add by t_ns
// run in the same call.
void SimMachine::run_until(uint64_t t_ns) {
    while (!events_.empty() && events_.top().t <= t_ns) {
        Event ev = events_.top();
        events_.pop();
        // schedule() only ever lowers next_due_, so the popped event's time has to be replaced
        // before a handler runs.
        next_due_ = events_.empty() ? UINT64_MAX : events_.top().t;
        if (ev.t > now_ns_) now_ns_ = ev.t;
        SimPort& p = *ports_[ev.port];
        switch (ev.kind) {
            case PC_TX_DONE:
                p.pc_byte_arrives(ev.byte);
                break;
            case DEV_TX_DONE:
                p.dev_byte_arrives(ev.byte);
                break;
            case DEV_WAKE:
                if (ev.gen == p.wait_gen_) p.check_wake();
                break;
        }
        next_due_ = events_.empty() ? UINT64_MAX : events_.top().t;
    }
    if (t_ns > now_ns_) now_ns_ = t_ns;
}

// Splits an address into base and register: 0x3FD gives base 0x3F8 and offset 5. With no match,
// reads give 0xFF and writes are dropped.
SimPort* SimMachine::find(uint16_t io, uint8_t& off) {
    off = static_cast<uint8_t>(io & 7);
    uint16_t base = static_cast<uint16_t>(io & ~7u);
    for (std::size_t i = 0; i < ports_.size(); ++i)
        if (com_bases[i] == base) return ports_[i].get();
    return nullptr;
}

uint8_t SimMachine::io_read(uint16_t port) {
    // Time moves first, so a byte due by this access is already visible to it.
    step();
    uint8_t off;
    SimPort* p = find(port, off);
    return p ? p->uart().read(off) : 0xFF;
}

void SimMachine::io_write(uint16_t port, uint8_t value) {
    step();
    uint8_t off;
    if (SimPort* p = find(port, off)) p->uart().write(off, value);
}

uint32_t SimMachine::ticks() {
    // Costs time like a port access, so a loop polling only the tick counter still moves the
    // clock.
    step();
    return ticks_after_ns(now_ns_);
}

bool SimMachine::key_waiting() {
    step();
    return !keys_.empty() && keys_.front().first <= now_ns_;
}

// With a key queued for later, jumps the clock to it and runs the events on the way; with none
// queued, returns -1 instead of waiting.
int SimMachine::key_read() {
    step();
    if (keys_.empty()) return -1;
    if (keys_.front().first > now_ns_) run_until(keys_.front().first);
    int k = keys_.front().second;
    keys_.pop_front();
    return k;
}

void SimMachine::press_key(int key, uint64_t at_ns) {
    if (at_ns < now_ns_) at_ns = now_ns_;
    // Keep the queue in time order; equal times keep their order.
    auto it = keys_.end();
    while (it != keys_.begin() && std::prev(it)->first > at_ns) --it;
    keys_.insert(it, {at_ns, key});
}

void SimMachine::press_extended(int scan, uint64_t at_ns) {
    // Equal times keep their order, so the 0 is read before its code.
    press_key(0, at_ns);
    press_key(scan, at_ns);
}

int SimMachine::stdin_byte() {
    if (stdin_pos_ >= stdin_.size()) return -1;
    // The cast keeps byte 0xFF as 255, distinct from the -1 at the end of input.
    return static_cast<uint8_t>(stdin_[stdin_pos_++]);
}

void SimMachine::console(std::string_view text) {
    // Stored unconverted; only the echo and console_utf8() translate it.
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
