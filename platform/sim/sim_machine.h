// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated PC: the same UART model as the host machine, but each UART's
// far side is a virtual cable to a virtual device, in virtual time. Every
// port access costs a fixed slice of time, a byte takes its line time at the
// programmed rate and format (a mismatch garbles it), the tick counter and
// delay() follow the virtual clock. Single-threaded and deterministic.
//
// Three things make it up:
// - the cable (SimPort): the PC's transmitter and receiver registers on one
//   side, the device's queues and its wait on the other, each character on
//   its way for its line time;
// - the event clock (SimMachine): the characters on their way and the
//   devices' wakes in order of time, run when an access reaches them;
// - blocks taken over: in the hardware handshake the device answers every
//   byte of a long block by turning CTS over, or sends each next byte once
//   the PC has turned RTS over. The cable's end does that itself, at the
//   moment the device would (CableEnd::take_bytes, give_bytes), and spares
//   the device a wake for every byte. With `cable_takes_bytes` off the
//   device does it; everything the program and the device see is the same.
// The poll shortcut (poll_shortcut.h) lets the clock jump over the reads of
// a program's wait loop; with `poll_shortcut` off every read is taken one by
// one, and again the bytes, their virtual times and all a program sees are
// the same.
#pragma once

#include <array>
#include <cassert>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/cable.h"
#include "platform/machine.h"
#include "platform/sim/poll_shortcut.h"
#include "platform/uart.h"

namespace plat {

class SimMachine;

// One virtual cable: the PC's UART line on one side, a device's end on the other.
class SimPort final : public LineBackend {
   public:
    SimPort(SimMachine& m, unsigned index);

    // PC side (LineBackend).
    void configure(const LineSettings& s) override {
        pc_ = s;
        pc_frame_ns_ = frame_ns(s);
    }
    void modem(uint8_t mcr) override;
    bool cts() override { return cts_; }
    bool rx_ready() override { return rbr_full_; }
    uint8_t rx_take() override {
        rbr_full_ = false;
        return rbr_;
    }
    bool tx_empty() override { return !thr_full_; }
    // The line status register as the UART shows it.
    uint8_t lsr() const {
        return static_cast<uint8_t>((rbr_full_ ? LSR_DR : 0) |
                                    (thr_full_ ? 0 : LSR_THRE | LSR_TEMT));
    }
    void tx_put(uint8_t byte) override;

    // Device side, reached through device_end().
    uint64_t now_us();
    void dev_configure(const LineSettings& s) {
        dev_ = s;
        dev_frame_ns_ = frame_ns(s);
    }
    bool dev_rx_avail() const { return !dev_rx_.empty(); }
    uint8_t dev_rx_get() {
        uint8_t b = dev_rx_.front();
        dev_rx_.pop_front();
        return b;
    }
    void dev_rx_flush() { dev_rx_.clear(); }
    void dev_tx_put(uint8_t byte);
    bool dev_tx_idle() const { return !dev_tx_busy_ && dev_tx_.empty(); }
    void set_cts(bool level) { cts_ = level; }
    bool rts() const { return (mcr_ & MCR_RTS) != 0; }
    uint32_t rts_changes() const { return rts_changes_; }
    void arm(uint8_t mask, uint64_t deadline_us, std::coroutine_handle<> h);
    // A hardware-handshake block taken over from the device (see
    // CableEnd::take_bytes and give_bytes).
    enum Block : uint8_t { NO_BLOCK, TAKING, GIVING };
    bool takes_bytes() const;
    // Taking, the bytes go to `in`; giving, they come from `out`.
    bool block_start(Block mode, uint8_t* in, const uint8_t* out, unsigned& n, unsigned count,
                     uint64_t gap_us, std::coroutine_handle<> h);

    Uart8250& uart() { return uart_; }
    const LineSettings& pc_settings() const { return pc_; }
    const LineSettings& device_settings() const { return dev_; }
    uint32_t overruns() const { return overruns_; }
    // Characters that went over the cable, each way.
    uint64_t pc_chars = 0, device_chars = 0;

   private:
    friend class SimMachine;

    void pc_shift_start(uint8_t byte);
    void pc_byte_arrives(uint8_t byte);  // at the device
    void dev_shift_start(uint8_t byte);
    void dev_byte_arrives(uint8_t byte);  // at the PC
    void check_wake();
    void arm_wait(uint8_t mask, uint64_t deadline_us);  // arm() for the waiter there is
    bool block_top();
    bool take_byte(uint8_t byte);
    void resume();  // the waiter, once
    bool block_end();
    bool block_on();

    SimMachine& m_;
    unsigned index_;
    Uart8250 uart_;
    LineSettings pc_{}, dev_{};
    // A character's time on the line with each side's settings, kept from
    // the last configure so that no character pays for the division.
    static uint64_t frame_ns(const LineSettings& s) {
        return static_cast<uint64_t>(s.frame_bits()) * 1000000000ull / s.baud();
    }
    uint64_t pc_frame_ns_ = frame_ns(LineSettings{}), dev_frame_ns_ = frame_ns(LineSettings{});
    // PC transmitter: holding register and shift register.
    bool thr_full_ = false, tsr_busy_ = false;
    uint8_t thr_ = 0;
    LineSettings pc_tx_with_{};
    // PC receiver: one buffer register; a byte arriving while it is full overruns it.
    bool rbr_full_ = false;
    uint8_t rbr_ = 0;
    uint32_t overruns_ = 0;
    uint8_t mcr_ = 0;
    bool cts_ = false;
    uint32_t rts_changes_ = 0;
    // Device side.
    std::deque<uint8_t> dev_rx_, dev_tx_;
    bool dev_tx_busy_ = false;
    uint8_t dev_tx_byte_ = 0;
    LineSettings dev_tx_with_{};
    // The device's wait, and its wake at the deadline: kept here rather than
    // among the machine's events, since every byte re-arms it.
    uint8_t wait_mask_ = 0;
    uint32_t wait_rts_ = 0;
    uint64_t wait_deadline_ns_ = 0;
    std::coroutine_handle<> waiter_{};
    uint64_t wake_at_ = UINT64_MAX, wake_seq_ = 0;  // UINT64_MAX: none
    // The device's block while this end takes or gives it.
    Block block_ = NO_BLOCK;
    uint8_t* block_buf_ = nullptr;        // where bytes taken go
    const uint8_t* block_src_ = nullptr;  // where bytes given come from
    unsigned* block_n_ = nullptr;
    unsigned block_count_ = 0;
    uint64_t block_gap_us_ = 0;
};

struct SimTone {
    uint64_t at_ns;
    unsigned hz;  // 0 = silent again
};

class SimMachine final : public Machine {
    // Declared first: the counters below refer into it.
    PollShortcut shortcut_;

   public:
    explicit SimMachine(unsigned ports = 1);
    ~SimMachine() override;
    SimMachine(const SimMachine&) = delete;
    SimMachine& operator=(const SimMachine&) = delete;

    uint8_t io_read(uint16_t port) override;
    void io_write(uint16_t port, uint8_t value) override;
    uint32_t ticks() override;
    bool key_waiting() override;
    int key_read() override;
    int stdin_byte() override;
    void console(std::string_view cp850) override;
    void cursor(bool visible) override {
        shortcut_.other_access(*this);
        cursor_visible = visible;
    }
    void tone(unsigned hz) override {
        shortcut_.other_access(*this);
        tones.push_back({now_ns_, hz});
    }
    void delay_ms(unsigned ms) override {
        shortcut_.other_access(*this);
        run_until(now_ns_ + ms * 1000000ull);
    }

    // The device's end of the cable on COM(index + 1).
    SimPort& port(unsigned index) { return *ports_.at(index); }
    // The device-side view of that cable (its own configure/tx_put).
    CableEnd& device_end(unsigned index);

    uint64_t now_ns() const { return now_ns_; }
    void run_until(uint64_t t_ns);
    void run_for_ms(uint64_t ms) { run_until(now_ns_ + ms * 1000000ull); }

    // A key becomes waiting at `at_ns` (now if earlier); an extended key is 0 then its code.
    void press_key(int key, uint64_t at_ns = 0);
    void press_extended(int scan, uint64_t at_ns = 0);
    void set_stdin(std::string bytes) { stdin_ = std::move(bytes), stdin_pos_ = 0; }

    std::string console_cp850() const { return console_; }
    std::string console_utf8() const;
    void clear_console() { console_.clear(); }

    uint64_t access_ns = 1000;  // cost of one port access
    bool poll_shortcut = true;  // see poll_shortcut.h
    // The cable's end takes the device's hardware-handshake blocks over
    // (CableEnd::take_bytes); off, the device takes each byte itself. The
    // bytes, their times and all a program sees are the same.
    bool cable_takes_bytes = true;
    // Reads the shortcut stood in for, and shortened runs that the program
    // then left on its own (a loop that counts further than it was seen to).
    uint64_t& polls_skipped = shortcut_.polls_skipped;
    uint64_t& shortcut_misses = shortcut_.misses;
    // Every character on the cable with the virtual time it arrived.
    struct WireChar {
        uint64_t at_ns;
        uint8_t port;
        bool from_pc;
        uint8_t byte;
        bool operator==(const WireChar&) const = default;
    };
    bool log_wire = false;
    std::vector<WireChar> wire_log;
    bool echo_console = false;  // also print console output (UTF-8) to stdout
    bool cursor_visible = true;
    std::vector<SimTone> tones;

   private:
    friend class SimPort;
    enum Kind : uint8_t { PC_TX_DONE, DEV_TX_DONE };
    struct Event {
        uint64_t t, seq;
        Kind kind;
        uint8_t port, byte;
    };
    void schedule(uint64_t t, Kind k, uint8_t port, uint8_t byte) {
        assert(n_events_ < events_.size());
        // In order of time, and of scheduling among equal times: the new
        // event goes after every one that is not later.
        std::size_t i = n_events_++;
        for (; i > 0 && events_[i - 1].t > t; --i) events_[i] = events_[i - 1];
        events_[i] = {t, seq_++, k, port, byte};
        if (t < next_due_) next_due_ = t;
    }
    void step() {
        now_ns_ += access_ns;
        if (now_ns_ >= next_due_) run_until(now_ns_);
    }
    // An owed poll that shows the change: the polls the shortcut made free
    // before it in the program's cycle take their time after all.
    [[gnu::noinline]] void unpay(unsigned made_free) {
        for (; made_free > 0; --made_free) step();
    }
    // The UART at a port address, if any: a table by address / 8 below 0x400.
    SimPort* find(uint16_t io) const { return io < 0x400 ? port_at_[io >> 3] : nullptr; }
    std::array<SimPort*, 0x80> port_at_{};

    // The poll shortcut uses the clock (now_ns_), access_ns and these, and
    // nothing else.
    friend class PollShortcut;
    // The next event or wake, or a key that becomes waiting before it.
    uint64_t next_change() const { return keys_.empty() ? next_due_ : next_key_change(next_due_); }
    uint64_t next_key_change(uint64_t change) const;
    // The clock at t_ns, and what falls due by then run there, as the access
    // of a read at that moment runs it.
    void advance_to(uint64_t t_ns) {
        now_ns_ = t_ns;
        run_until(t_ns);
    }
    // What a poll would read now, without its side effects.
    uint32_t peek(uint32_t what) {
        // (The table covers every port address below TICKS.)
        SimPort* port = what < 0x400 ? port_at_[what >> 3] : nullptr;
        if (!port) {
            if (what == PollShortcut::KEY) return !keys_.empty() && keys_.front().first <= now_ns_;
            return 0xFF;
        }
        const uint8_t off = static_cast<uint8_t>(what & 7);
        if (off == UART_LSR) return port->lsr();
        if (off == UART_MSR) return port->uart().peek_msr(port->cts_);
        return port->uart().read(off);  // no side effects on the other registers
    }

    // next_due_: no event or wake comes before it (one may come later).
    uint64_t now_ns_ = 0, seq_ = 0, next_due_ = UINT64_MAX;
    // Pending events in order of time, then of scheduling: at most a
    // character in flight each way on each of the four ports, so the array
    // is kept in order by moving a few entries. The ports' wakes are looked
    // at with the first of them, in the same order.
    std::array<Event, 8> events_{};
    std::size_t n_events_ = 0;
    std::vector<std::unique_ptr<SimPort>> ports_;
    std::vector<std::unique_ptr<CableEnd>> device_ends_;
    std::deque<std::pair<uint64_t, int>> keys_;
    std::string stdin_;
    std::size_t stdin_pos_ = 0;
    std::string console_;
};

}  // namespace plat
