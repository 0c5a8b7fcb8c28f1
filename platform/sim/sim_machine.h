// The simulated PC: the same UART model as the host machine, but each UART's
// far side is a virtual cable to a virtual device, in virtual time. Every
// port access costs a fixed slice of time, a byte takes its line time at the
// programmed rate and format (a mismatch garbles it), the tick counter and
// delay() follow the virtual clock. Single-threaded and deterministic.
//
// Poll shortcut. A program that waits polls status registers in a tight
// loop; in virtual time every one of those reads costs its slice, and most
// of a long transfer is spent there. When the program's recent reads repeat
// a short cycle with the same values, the machine lets one read stand for
// whole cycles of them, up to the next event that changes what they read: it
// moves the clock on by those cycles, so that the program's next read falls
// at the very virtual time, and in the same place of its cycle, as without
// the shortcut, and sees the change there. A loop may also count its polls
// and look elsewhere after so many (its clock, its keyboard); so a run is
// shortened only as far as the same loop (the same cycle of reads and
// values) has already been seen to poll without leaving, and a run that goes
// on past the change it was shortened to gets the polls it skipped back at
// no cost, so that the program's own count agrees again. This rests on one
// assumption about a program: a poll loop does nothing else of consequence
// between its reads, and counts its polls afresh whenever it has seen a
// change or done anything else.
// A loop that reads the tick counter as well (a wait with a time limit) is
// the same loop whatever the count reads, and the count's next step is a
// change like any event. Only a cycle that also polls a UART is taken as a
// loop of this kind: one that reads nothing but the clock and the keyboard
// may well do other work between its reads (count a file, say), which the
// clock must see pass.
// With `poll_shortcut` off every read is taken one by one; the bytes, their
// virtual times and everything a program sees are the same.
//
// Blocks taken over. In the hardware handshake the device answers every
// byte of a long block by turning CTS over, or sends each next byte once the
// PC has turned RTS over. The cable's end here does that itself, at the
// moment the device would (CableEnd::take_bytes, give_bytes), and spares
// the device a wake for every byte. With `cable_takes_bytes` off the device
// does it; again everything the program and the device see is the same.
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
        poll_break();
        cursor_visible = visible;
    }
    void tone(unsigned hz) override {
        poll_break();
        tones.push_back({now_ns_, hz});
    }
    void delay_ms(unsigned ms) override {
        poll_break();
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
    bool poll_shortcut = true;  // see the note at the top
    // The cable's end takes the device's hardware-handshake blocks over
    // (CableEnd::take_bytes); off, the device takes each byte itself. The
    // bytes, their times and all a program sees are the same.
    bool cable_takes_bytes = true;
    // Reads the shortcut stood in for, and shortened runs that the program
    // then left on its own (a loop that counts further than it was seen to).
    uint64_t polls_skipped = 0, shortcut_misses = 0;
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
    // The UART at a port address, if any: a table by address / 8 below 0x400.
    SimPort* find(uint16_t io) const { return io < 0x400 ? port_at_[io >> 3] : nullptr; }
    std::array<SimPort*, 0x80> port_at_{};

    // The poll shortcut. A poll is a read without side effects: a UART
    // status register, the tick counter, the keyboard's waiting flag.
    // Packed into one word, so that a poll compares with one instruction.
    struct Poll {
        uint64_t k = 0;
        Poll() = default;
        Poll(uint32_t what, uint32_t value) : k(static_cast<uint64_t>(what) << 32 | value) {}
        uint32_t what() const { return static_cast<uint32_t>(k >> 32); }
        uint32_t value() const { return static_cast<uint32_t>(k); }
        bool operator==(const Poll&) const = default;
    };
    static constexpr uint32_t POLL_TICKS = 0x10000, POLL_KEY = 0x20000;
    // A poll as a loop's cycle holds it: a read of the tick counter stands
    // for every value it may show.
    static Poll loop_poll(Poll a) { return a.what() == POLL_TICKS ? Poll{POLL_TICKS, 0} : a; }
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
    [[gnu::always_inline]] void poll(uint32_t what, uint32_t value) {
        if (!poll_shortcut) return;
        const Poll a{what, value};
        if (period_) {
            const Poll expect = ring(seg_n_ - period_);
            if (a == expect) {
                ring_at(seg_n_) = a;
                ++seg_n_;
                ++run_len_;
                if (owed_)
                    paying_ = now_ns_ >= owed_after_ns_;
                else if (try_skip_)
                    maybe_skip();
                return;
            }
            // The same read with another value: something changed, and the
            // program saw it. Another read: the program left the loop itself.
            end_run(a.what() == expect.what());
            seg_n_ = 0;
        }
        poll_open(a);
    }
    // A poll that begins or lengthens a segment. The first poll of one
    // only notes which recent loops it may begin (see poll_grow()).
    void poll_open(Poll a) {
        if (seg_n_) return poll_grow(a);
        ring_[0] = a;
        seg_n_ = 1;
        const unsigned m = (recent_[0].period && recent_[0].cycle[0] == a ? 1u : 0u) |
                           (recent_[1].period && recent_[1].cycle[0] == a ? 2u : 0u);
        prefix_ = m;
        if ((m & 1) && recent_[0].period == 1)
            known_ = recent_[0].loop + 1;
        else if ((m & 2) && recent_[1].period == 1)
            known_ = recent_[1].loop + 1;
    }
    // Which of the recent loops in the mask m the segment still begins with
    // its n-th poll a (bit 0: recent_[0]); one whose whole cycle that is, is
    // known. (poll_open() does the same for the first poll, written out:
    // it is inlined into every read.)
    void match_recent(unsigned m, uint64_t n, Poll a) {
        const bool r0 = (m & 1) && n <= recent_[0].period && recent_[0].cycle[n - 1] == a;
        const bool r1 = (m & 2) && n <= recent_[1].period && recent_[1].cycle[n - 1] == a;
        prefix_ = (r0 ? 1u : 0u) | (r1 ? 2u : 0u);
        if (r0 && recent_[0].period == n)
            known_ = recent_[0].loop + 1;
        else if (r1 && recent_[1].period == n)
            known_ = recent_[1].loop + 1;
    }
    void poll_grow(Poll a);
    [[gnu::noinline]] void start_run(unsigned period);
    void poll_break();  // any access that is not a poll
    void end_run(bool waited);
    void maybe_skip();
    uint64_t per_access(uint64_t ns) const;
    uint64_t in_cycle(uint64_t n) const;
    // The next event or wake, or a key that becomes waiting before it.
    uint64_t next_change() const { return keys_.empty() ? next_due_ : next_key_change(next_due_); }
    uint64_t next_key_change(uint64_t change) const;
    // What a poll would read now, without its side effects.
    uint32_t peek(const Poll& p) {
        if (p.what() == POLL_KEY) return !keys_.empty() && keys_.front().first <= now_ns_;
        SimPort* port = p.what() < POLL_TICKS ? find(static_cast<uint16_t>(p.what())) : nullptr;
        if (!port) return 0xFF;
        const uint8_t off = static_cast<uint8_t>(p.what() & 7);
        if (off == UART_LSR) return port->lsr();
        if (off == UART_MSR) return port->uart().peek_msr(port->cts_);
        return port->uart().read(off);  // no side effects on the other registers
    }
    void start_known(uint32_t what);
    bool owes(uint32_t what) const;  // the program owes a poll of this read
    bool pay(uint32_t what, uint32_t value);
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
    bool paying_ = false;         // the run went on past its change: owed polls come free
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
    void note_recent();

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
