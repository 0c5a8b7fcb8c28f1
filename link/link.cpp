// SPDX-License-Identifier: GPL-3.0-or-later
// The serial link: UART set-up and timing, blocks with checksum and flow
// control, and the connection set-up with the device.
#include "link/link.h"

#include <array>
#include <cstdio>

#include "link/block_codes.h"
#include "platform/platform.h"
#include "platform/uart.h"

namespace tivox {

using namespace plat;  // UART registers and bits

uint16_t com_base, dat, mc, ss, ms;
uint8_t mc_mirror;
uint8_t tivoxcom_last_sent;
uint8_t switch_comx, switch_bios, switch_swhs, switch_debugsci, baudrate = RATE_115200;
uint8_t brk;
uint8_t in[BLOCK_SIZE], out[BLOCK_SIZE];

namespace {

uint32_t crc_sum;

// Line status of the last comin(): the BIOS flags a time-out in its top bit.
uint8_t comin_status;

constexpr uint8_t IDLE_POLLS_LIMIT_HIT = 1;

// The BIOS serial service's line setting: 9600 Bd, no parity, 1 stop bit,
// 8 data bits.
constexpr uint8_t BIOS_LINE_9600_8N1 = 0xE3;

// BIOS port number of the chosen COM port, or -1 if it lies beyond COM4.
int bios_port() {
    return (switch_comx >= 1 && switch_comx <= 4) ? switch_comx - 1 : -1;
}

// Milliseconds for a tick count, with the programs' own 18.2 Hz. The count
// goes through 64 bits so that after about 49 days of ticks it wraps as a
// 32-bit millisecond counter does (differences stay right), instead of
// overflowing the conversion.
uint32_t ticks_to_ms(uint32_t ticks) {
    return static_cast<uint32_t>(static_cast<uint64_t>(ticks * 1000.0 / 18.2));
}

// The wait loops' rule. Every wait of the link is a poll loop: it reads a
// status register (and the clock, and after so many reads the keyboard)
// until something changes. The simulated machine lets its clock jump over
// such a loop's reads up to the next change they could see
// (platform/sim/poll_shortcut.h), and relies on this: a poll loop does
// nothing of consequence between its reads, and counts its polls afresh
// whenever it has seen a change or done anything else (idle = 0 after each
// byte). A loop that keeps its count across a change, or does work between
// two reads, breaks the rule; the poll shortcut's tests
// (tests/platform/poll_shortcut*_test.cpp) run these loops with the jump
// and without it, and fail then.
//
// One poll without progress; every 1000 of them the clock and the keyboard
// are consulted. Returns 1 when the block must end (time limit or ESC).
uint8_t idle_poll(uint16_t& idle, uint32_t maxtime, bool& timed_out) {
    if (++idle < 1000) return 0;
    if (time_out(maxtime)) {
        timed_out = true;
        return IDLE_POLLS_LIMIT_HIT;
    }
    if (kbhit()) {
        if (getch() == KEY_ESC) {
            brk = 1;
            return IDLE_POLLS_LIMIT_HIT;
        }
    } else {
        idle = 0;
    }
    return 0;
}

// The updaters save only line control and divisor; tivoxcom also interrupt
// enable and modem control.
uint16_t old_base;
uint8_t old_df, old_tl, old_th, old_ia, old_mc;

}  // namespace

uint16_t crc_sum_hi;

void sci_init(uint16_t base, uint16_t teiler, uint8_t par, uint8_t datb, uint8_t stop) {
    uint8_t db;
    switch (par) {
        case 'e':
            db = LCR_PARITY | LCR_EVEN;
            break;
        case 'o':
            db = LCR_PARITY;
            break;
        case 'm':
            db = LCR_PARITY | LCR_STICK;
            break;
        case 's':
            db = LCR_PARITY | LCR_EVEN | LCR_STICK;
            break;
        default:
            db = 0x00;
            break;
    }
    if (stop == 2) db |= LCR_STOP2;
    if (datb >= 5 && datb <= 8) db |= static_cast<uint8_t>(datb - 5);
    uint8_t tl = static_cast<uint8_t>(teiler & 0xFF), th = static_cast<uint8_t>(teiler >> 8);
    save_sci_par(base, 0);
    outportb(base + UART_LCR, db | LCR_DLAB);
    outportb(base + UART_DATA, tl);  // divisor latch, low byte
    outportb(base + UART_IER, th);   // and high byte
    outportb(base + UART_LCR, db);
    if constexpr (is_com) {
        outportb(base + UART_IER, 0);
        mc_mirror = MCR_DTR | MCR_RTS;
        outportb(base + UART_MCR, mc_mirror);
        // Reading these clears whatever the port had pending.
        inportb(base + UART_MSR);
        inportb(base + UART_IIR);
        inportb(base + UART_DATA);
        inportb(base + UART_LSR);
    }
}

void save_sci_par(uint16_t base, uint8_t new_) {
    if (new_) {
        old_base = 0;
        return;
    }
    if (base == old_base) return;
    if (old_base) {
        outportb(old_base + UART_LCR, old_df | LCR_DLAB);
        outportb(old_base + UART_DATA, old_tl);
        outportb(old_base + UART_IER, old_th);
        if constexpr (is_com) {
            outportb(old_base + UART_LCR, old_df & ~LCR_DLAB);
            outportb(old_base + UART_IER, old_ia);
            outportb(old_base + UART_MCR, old_mc);
        }
        outportb(old_base + UART_LCR, old_df);
    }
    if (base) {
        old_base = base;
        old_df = inportb(base + UART_LCR);
        outportb(base + UART_LCR, old_df | LCR_DLAB);
        old_tl = inportb(base + UART_DATA);
        old_th = inportb(base + UART_IER);
        if constexpr (is_com) {
            outportb(base + UART_LCR, old_df & ~LCR_DLAB);
            old_ia = inportb(base + UART_IER);
            old_mc = inportb(base + UART_MCR);
        }
        outportb(base + UART_LCR, old_df);
    }
}

uint8_t comin() {
    int p = bios_port();
    if (p < 0) {
        comin_status = BIOS_COM_TIMEOUT;
        return 0;
    }
    uint16_t r = bios_serialcom(2, static_cast<uint16_t>(p), 0);
    comin_status = static_cast<uint8_t>(r >> 8);
    return static_cast<uint8_t>(r & 0xFF);
}

int16_t comout(uint8_t c) {
    int p = bios_port();
    if (p < 0) return static_cast<int16_t>(BIOS_COM_TIMEOUT << 8);
    return static_cast<int16_t>(bios_serialcom(1, static_cast<uint16_t>(p), c));
}

int16_t com_timeout(uint8_t t) {
    int p = bios_port();
    if (p >= 0) bios_pokeb(static_cast<uint16_t>(BDA_COM_TIMEOUTS + p), t);
    return 0;
}

namespace {
int32_t timer_start;
int32_t dtime_start;
uint8_t dtime_new = 1;
}  // namespace

int16_t time_out(uint32_t t) {
    if (t == 0) {
        timer_start = static_cast<int32_t>(bios_ticks());
        return 0;
    }
    uint32_t elapsed = static_cast<uint32_t>(static_cast<int32_t>(bios_ticks()) - timer_start);
    return ticks_to_ms(elapsed) >= t ? 1 : 0;
}

uint32_t d_time() {
    auto end = static_cast<int32_t>(bios_ticks());
    uint32_t result;
    if (dtime_new) {
        dtime_new = 0;
        result = ticks_to_ms(static_cast<uint32_t>(end));
    } else {
        result = ticks_to_ms(static_cast<uint32_t>(end - dtime_start));
    }
    dtime_start = end;
    return result;
}

void backspace(int16_t i) {
    static const char bs[16] = {8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8};
    while (i > 0) {
        int n = i > 16 ? 16 : i;
        con_write(bs, static_cast<std::size_t>(n));
        i = static_cast<int16_t>(i - n);
    }
}

namespace {

// The checksum register shifts each byte in below its upper half, a bit at a
// time, and folds in the polynomial whenever a one leaves the top. Only the
// register's top byte decides those folds, and the bits below it do not
// reach the top within one byte, so a byte's eight steps come to: the upper
// half moved on by a byte, the new byte below it, and the folds of the old
// top byte, taken from a table made by those same eight steps.
constexpr std::array<uint16_t, 256> crc_folds = [] {
    std::array<uint16_t, 256> t{};
    for (uint32_t top = 0; top < 256; ++top) {
        uint32_t r = top << 24;
        for (int i = 0; i < 8; ++i) {
            if (r & 0x80000000u) r ^= 0x88108000u;
            r <<= 1;
        }
        t[top] = static_cast<uint16_t>(r >> 16);
    }
    return t;
}();

}  // namespace

uint16_t crc(uint8_t typ, uint8_t c) {
    if (typ == 0) {
        crc_sum = 0;
        crc_sum_hi = 0;
        return 0;
    }
    // The lower half of the register is always clear between bytes.
    const auto hi = static_cast<uint16_t>(crc_sum >> 16);
    crc_sum_hi = static_cast<uint16_t>(crc_folds[hi >> 8] ^ static_cast<uint16_t>(hi << 8 | c));
    crc_sum = static_cast<uint32_t>(crc_sum_hi) << 16;
    return crc_sum_hi;
}

namespace {

// After a byte has moved: a short block ends after 2 bytes, a long one after 68.
bool block_complete(const uint8_t* buf, unsigned n) {
    return (n == 2 && (buf[0] & 0xF0)) || n == BLOCK_SIZE;
}

// Sending: after 66 bytes the checksum goes into bytes 66 and 67.
void send_frame_rule(uint8_t* buf, unsigned n) {
    if (n == 66) {
        crc(1, 0);
        uint16_t c = crc(1, 0);
        buf[66] = static_cast<uint8_t>(c >> 8);
        buf[67] = static_cast<uint8_t>(c & 0xFF);
    }
}

uint8_t bios_count(uint32_t maxtime) {
    return static_cast<uint8_t>(maxtime / 1000 + 1);
}

}  // namespace

namespace {
uint8_t block_send_framed(uint8_t* buf, uint32_t maxtime);
uint8_t block_empf_framed(uint8_t* buf, uint32_t maxtime);
}  // namespace

namespace {

// A block's kind in the trace, by its code.
const char* block_kind(const uint8_t* b) {
    if (b[0] & 0xF0) {
        switch (b[0]) {
            case SB_ACK:
                return "acknowledgement";
            case SB_GO:
                return is_com ? "go-ahead" : "go-ahead or done";
            case SB_REFUSE:
                return "refusal";
            case SB_BUSY:
                return "busy";
            case SB_WAIT:
                return "wait";
            case SB_REORG:
                return "reorganise";
            case SB_DONE:
                return "done";
            default:
                return "short block";
        }
    }
    if constexpr (is_com) {
        switch (b[1]) {
            case LB_HEADER:
                return "file header";
            case LB_HYPERTEXT:
                return "hypertext";
            case LB_DATA:
                return "data";
            case LB_LAST_DATA:
                return "last data";
            case LB_SPEAK:
            case LB_SPEAK + 1:
            case LB_SPEAK + 2:
            case LB_SPEAK + 3:
                return "speak";
            case LB_KEY:
                return "key event";
            case LB_MEM_QUERY:
                return "memory query";
            case LB_MEM_REPORT:
                return "memory report";
            case LB_SPEAK_NUM:
                return "speak number";
            default:
                return "long block";
        }
    } else {
        switch (b[1]) {
            case LB_UPD_DUMP:
                return "dump request";
            case LB_UPD_UPDATE:
                return "update request";
            case LB_UPD_DATA:
                return "data";
            case LB_UPD_LAST:
                return "last data";
            default:
                return "long block";
        }
    }
}

// What became of a block: `escaped` when ESC ended its wait.
const char* block_outcome(uint8_t r, bool sending, bool escaped) {
    if (r == BLK_OK) return "ok";
    if (escaped) return "ESC";
    if (!sending) return r == BLK_CRC ? "damaged block (checksum)" : "failed: no block in time";
    if (r & BLK_TX_FULL) return "failed: the transmitter stays full";
    if (r & BLK_NO_TURN) return "failed: no turn from the device (CTS)";
    return switch_swhs ? "failed: a wrong echo or none in time" : "failed: no turn in time";
}

}  // namespace

// Both with their frame marks for the line trace, named only while a trace
// runs.
uint8_t block_send(uint8_t* buf, uint32_t maxtime) {
    const bool traced = frame_hook != nullptr;
    const uint8_t brk_before = brk;
    if (traced) frame_mark(FrameMark::send_begins, buf, 0, {block_kind(buf), nullptr});
    uint8_t r = block_send_framed(buf, maxtime);
    if (traced)
        frame_mark(FrameMark::send_ends, buf, r,
                   {block_kind(buf), block_outcome(r, true, brk && !brk_before)});
    return r;
}

uint8_t block_empf(uint8_t* buf, uint32_t maxtime) {
    const bool traced = frame_hook != nullptr;
    const uint8_t brk_before = brk;
    if (traced) frame_mark(FrameMark::receive_begins, nullptr);
    uint8_t r = block_empf_framed(buf, maxtime);
    if (traced)
        frame_mark(FrameMark::receive_ends, buf, r,
                   {r & BLK_FAIL ? nullptr : block_kind(buf),
                    block_outcome(r, false, brk && !brk_before)});
    return r;
}

void trace_link_mode(const char* program_mode) {
    if (!trace_note_hook) return;
    char text[160];
    const char* rate = baudrate == RATE_9600 ? "9600" : baudrate == RATE_19200 ? "19200" : "115200";
    char port[8] = "search";
    if (switch_comx) std::snprintf(port, sizeof port, "COM%u", switch_comx);
    std::snprintf(text, sizeof text, "mode: %s, %s handshake%s, %s Bd, port %s", program_mode,
                  switch_swhs ? "software" : "hardware", switch_bios ? ", BIOS" : "", rate, port);
    trace_note(text);
}

uint8_t send_short(uint8_t* buf, uint8_t code, uint32_t maxtime) {
    buf[0] = code;
    buf[1] = static_cast<uint8_t>(~code);
    return block_send(buf, maxtime);
}

namespace {

uint8_t block_send_framed(uint8_t* buf, uint32_t maxtime) {
    if (baudrate < RATE_115200) maxtime *= 2;
    if (switch_bios) {
        com_timeout(bios_count(maxtime));
        uint8_t r = block_send_bios(buf);
        com_timeout(2);
        return r;
    }
    time_out(0);
    unsigned o = 0;
    uint8_t send = 2;
    crc(0, 0);
    uint16_t idle = 0;
    bool timed_out = false;

    if (!switch_swhs) {
        uint8_t hs = (inportb(ms) & MSR_CTS) ^ MSR_CTS;
        for (;;) {
            if ((inportb(ss) & LSR_THRE) && (inportb(ms) & MSR_CTS) != hs) {
                if (send == 1) return BLK_OK;
                outportb(dat, buf[o]);
                crc(1, buf[o]);
                ++o;
                send_frame_rule(buf, o);
                if (block_complete(buf, o)) send = 1;
                hs ^= MSR_CTS;
                idle = 0;
            } else if (idle_poll(idle, maxtime, timed_out)) {
                if (!timed_out || !is_com) return BLK_FAIL;
                uint8_t r = BLK_FAIL;
                if (!(inportb(ss) & LSR_THRE)) r |= BLK_TX_FULL;
                if ((inportb(ms) & MSR_CTS) == hs) r |= BLK_NO_TURN;
                r |= static_cast<uint8_t>((o & 0x0F) << 4);
                if (switch_debugsci)
                    cprintf("\n\rblock_send: %d Byte gesendet, SS = %x\n\r", o, inportb(ss));
                return r;
            }
        }
    }

    uint8_t hs = 1, chs = 0;
    if (tivoxcom_last_sent == 0) {
        chs = CTS_MSG;
        hs = 0;
    }
    tivoxcom_last_sent = 1;
    for (;;) {
        uint8_t s = inportb(ss);
        if ((s & LSR_THRE) && hs == 1) {
            if (send == 1) return BLK_OK;
            outportb(dat, buf[o]);
            crc(1, buf[o]);
            chs = buf[o];
            ++o;
            send_frame_rule(buf, o);
            if (block_complete(buf, o)) send = 1;
            hs = 0;
            idle = 0;
        } else if (s & LSR_DR) {
            if (inportb(dat) != chs) return BLK_FAIL;
            hs = 1;
            idle = 0;
        } else if (idle_poll(idle, maxtime, timed_out)) {
            return BLK_FAIL;
        }
    }
}

uint8_t block_empf_framed(uint8_t* buf, uint32_t maxtime) {
    if (baudrate < RATE_115200) maxtime *= 2;
    if (switch_bios) {
        com_timeout(bios_count(maxtime));
        uint8_t r = block_empf_bios(buf);
        com_timeout(2);
        return r;
    }
    time_out(0);
    unsigned n = 0;
    crc(0, 0);
    uint16_t idle = 0;
    bool timed_out = false;
    if (switch_swhs && tivoxcom_last_sent == 1) outportb(dat, CTS_MSG);
    tivoxcom_last_sent = 0;
    for (;;) {
        if (inportb(ss) & LSR_DR) {
            uint8_t c = inportb(dat);
            buf[n] = c;
            if (!switch_swhs) {
                if constexpr (is_com) {
                    mc_mirror ^= MCR_RTS;
                    outportb(mc, mc_mirror);
                } else {
                    outportb(mc, inportb(mc) ^ MCR_RTS);
                }
            } else {
                outportb(dat, c);
            }
            uint16_t r = crc(1, c);
            ++n;
            if (block_complete(buf, n)) return (n == BLOCK_SIZE && r != 0) ? BLK_CRC : BLK_OK;
            idle = 0;
        } else if (idle_poll(idle, maxtime, timed_out)) {
            return BLK_FAIL;
        }
    }
}

}  // namespace

// BIOS mode. A character wait that ends by the BIOS time-out fails the block:
// the character the service hands back then is no byte of the device's, and
// taking it (a zero) as an echo or as data would let a silent device pass.
uint8_t block_send_bios(uint8_t* buf) {
    unsigned o = 0;
    uint8_t send = 2, hs = 1, chs = 0;
    crc(0, 0);
    if (tivoxcom_last_sent == 0) {
        chs = CTS_MSG;
        hs = 0;
    }
    tivoxcom_last_sent = 1;
    for (;;) {
        if (hs == 1) {
            if (send == 1) return BLK_OK;
            comout(buf[o]);
            crc(1, buf[o]);
            chs = buf[o];
            ++o;
            send_frame_rule(buf, o);
            if (block_complete(buf, o)) send = 1;
            hs = 0;
        } else {
            uint8_t c = comin();
            if ((comin_status & BIOS_COM_TIMEOUT) || c != chs) return BLK_FAIL;
            hs = 1;
        }
    }
}

uint8_t block_empf_bios(uint8_t* buf) {
    unsigned n = 0;
    crc(0, 0);
    if (switch_swhs && tivoxcom_last_sent == 1) comout(CTS_MSG);
    tivoxcom_last_sent = 0;
    for (;;) {
        uint8_t c = comin();
        if (comin_status & BIOS_COM_TIMEOUT) return BLK_FAIL;
        buf[n] = c;
        comout(c);
        uint16_t r = crc(1, c);
        ++n;
        if (block_complete(buf, n)) return (n == BLOCK_SIZE && r != 0) ? BLK_CRC : BLK_OK;
    }
}

namespace {

// The set-up's waits: one status bit, at most 500 ms (a poll loop: see the
// rule at idle_poll).
bool wait_status(uint8_t bit) {
    time_out(0);
    while (!(inportb(ss) & bit))
        if (time_out(500)) return false;
    return true;
}

bool send_byte(uint8_t b) {
    if (!wait_status(LSR_THRE)) return false;
    outportb(dat, b);
    return true;
}

bool expect_byte(uint8_t b) {
    if (!wait_status(LSR_DR)) return false;
    return inportb(dat) == b;
}

void debugsci_mark(const char* mark) {
    if constexpr (is_com)
        if (switch_debugsci) cprintf("%s", mark);
}

}  // namespace

int16_t sci_sync() {
    if (switch_bios) return sci_biossync();

    uint8_t sci_num = (bios_peekb(BDA_EQUIPMENT) >> 1) & 7;
    uint16_t base_addr[4] = {};
    uint8_t hs[4] = {};
    uint16_t cnt[4] = {};
    uint8_t cntr;
    uint8_t rx[BLOCK_SIZE] = {}, tx[BLOCK_SIZE] = {};

    if (sci_num == 0) {
        cprintf("\n\rkeine Schnittstelle gefunden!");
        return SYNC_GIVE_UP;
    }
    if (switch_debugsci) cprintf("\n\rAnzahl der installierten Schnittstellen: %d", sci_num);
    // The BIOS table holds four ports, whatever the count field says.
    unsigned ports = sci_num > 4 ? 4 : sci_num;
    for (unsigned k = 0; k < ports; ++k)
        base_addr[k] = bios_peekw(static_cast<uint16_t>(BDA_COM_PORTS + 2 * k));

    unsigned port;
    if (switch_comx) {
        if (switch_comx > ports) {
            cprintf("\rSchnittstelle COM%c nicht gefunden!", '0' + switch_comx);
            return SYNC_GIVE_UP;
        }
        port = switch_comx - 1u;
    } else {
        for (unsigned k = 0; k < ports; ++k) {
            hs[k] = inportb(base_addr[k] + UART_MSR) & MSR_CTS;
            cnt[k] = 0;
        }
        // A poll loop (see the rule at idle_poll): it counts the changes it
        // sees, never its reads.
        time_out(0);
        while (!time_out(500)) {
            for (unsigned k = 0; k < ports; ++k) {
                if ((inportb(base_addr[k] + UART_MSR) & MSR_CTS) != hs[k]) {
                    ++cnt[k];
                    hs[k] ^= MSR_CTS;
                }
            }
        }
        if (switch_debugsci) {
            cprintf("\n\rCOM#  addr   SCI_CTS    count   Int-enable");
            for (unsigned k = 0; k < ports; ++k)
                cprintf("\n\r %d   %4x      %d        %3d     %4x", k + 1, base_addr[k],
                        hs[k] ? 1 : 0, cnt[k], inportb(base_addr[k] + UART_IER));
            cprintf("\n\r");
        }
        unsigned candidates = 0;
        port = 0;
        for (unsigned k = 0; k < ports; ++k) {
            if (cnt[k] >= 4 && cnt[k] <= 6 && inportb(base_addr[k] + UART_IER) == 0) {
                hs[k] = 0xFF;
                ++candidates;
                port = k;
            } else {
                hs[k] = 0;
            }
        }
        if (candidates != 1) return SYNC_AGAIN;
    }

    com_base = base_addr[port];
    dat = com_base + UART_DATA;
    mc = com_base + UART_MCR;
    ss = com_base + UART_LSR;
    ms = com_base + UART_MSR;

    // The set-up itself runs at 9600 Bd; tivoxup1 agrees on no rate and
    // speaks 115200 Bd throughout.
    sci_init(com_base, variant == Variant::up1 ? DIV_115200 : DIV_9600, 'n', 8, 1);
    debugsci_mark(" 3 ");
    inportb(dat);

    if (!send_byte(SETUP_START) || !expect_byte(SETUP_START)) return SYNC_AGAIN;
    debugsci_mark("4 ");
    uint8_t hsbyte = switch_swhs == 1 ? SETUP_SW : SETUP_HW;
    if (!send_byte(hsbyte) || !expect_byte(hsbyte)) return SYNC_AGAIN;
    debugsci_mark("4a ");

    if constexpr (has_rate_step) {
        if (!send_byte(baudrate)) return SYNC_AGAIN;
        debugsci_mark("4b ");
        if (!expect_byte(baudrate)) return SYNC_AGAIN;
        debugsci_mark("4c ");
        // At RATE_9600 the port already runs at its divisor.
        if (baudrate == RATE_19200)
            sci_init(com_base, DIV_19200, 'n', 8, 1);
        else if (baudrate == RATE_115200)
            sci_init(com_base, DIV_115200, 'n', 8, 1);
        debugsci_mark("4d ");
        if (!wait_status(LSR_THRE)) return SYNC_AGAIN;
        delay(50);
        outportb(dat, CTS_MSG);
        debugsci_mark("5\n\r ");
    }

    tivoxcom_last_sent = 0;
    rx[0] = rx[1] = 0;
    cntr = block_empf(rx, 1000);
    if constexpr (is_com)
        if (switch_debugsci)
            cprintf("\n\rcntr1= %x, in[0]=%x (soll 0xFA), in[1] =%x (soll 0x05)\n\r", cntr, rx[0],
                    rx[1]);
    if (cntr != 0 || !is_short(rx, SB_DONE)) return SYNC_AGAIN;

    cntr = send_short(tx, SB_DONE, is_com ? 1500 : 500);
    if (cntr == 0) return static_cast<int16_t>(port + 1);
    if constexpr (is_com)
        if (switch_debugsci) cprintf("\n\rcntr2= %x \n\r", cntr);
    return SYNC_AGAIN;
}

int16_t sci_biossync() {
    uint8_t c, cntr;
    uint8_t rx[BLOCK_SIZE] = {}, tx[BLOCK_SIZE] = {};
    // The BIOS serves COM1 to COM4 only.
    if (bios_port() < 0) return SYNC_GIVE_UP;

    bios_serialcom(0, static_cast<uint16_t>(bios_port()), BIOS_LINE_9600_8N1);
    com_timeout(2);

    auto exchange = [&](const char* send_text, uint8_t b) {
        if (switch_debugsci) cprintf("%s", send_text);
        comout(b);
        if (switch_debugsci) cprintf("empfange..");
        c = comin();
        if (switch_debugsci) cprintf("0x%x\n\r", c);
        return c == b;
    };
    // The BIOS line runs at 9600 Bd with the software handshake.
    if (!exchange("sende 0xA5..", SETUP_START)) return SYNC_AGAIN;
    if (!exchange("sende 0xA7..", SETUP_SW)) return SYNC_AGAIN;
    if constexpr (has_rate_step) {
        if (!exchange("sende 0x07..", RATE_9600)) return SYNC_AGAIN;
        delay(50);
        if (switch_debugsci) cprintf("sende CTS_MSG..");
        comout(CTS_MSG);
    }
    tivoxcom_last_sent = 0;
    cntr = block_empf(rx, 500);
    if (cntr != 0 || !is_short(rx, SB_DONE)) {
        cprintf("Fehler bei Blockempfang!\n\r");
        return SYNC_AGAIN;
    }
    cntr = send_short(tx, SB_DONE, 500);
    if (cntr == 0) {
        if (switch_debugsci) cprintf("Verbindung ok!\n\r");
        return switch_comx;
    }
    cprintf("Fehler bei Block-Senden!\n\r");
    return SYNC_AGAIN;
}

}  // namespace tivox
