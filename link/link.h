// SPDX-License-Identifier: GPL-3.0-or-later
// The serial link shared by tivoxcom, tivoxup1 and tivoxup2: port set-up and
// timing, the block frame with its checksum and flow control, and the
// connection set-up. Built once per program; TIVOX_VARIANT picks the variant
// (0 tivoxcom, 1 tivoxup1, 2 tivoxup2).
#pragma once

#include <cstdint>

#ifndef TIVOX_VARIANT
#error "TIVOX_VARIANT must be defined (0 tivoxcom, 1 tivoxup1, 2 tivoxup2)"
#endif

namespace tivox {

enum class Variant { com = 0, up1 = 1, up2 = 2 };
inline constexpr Variant variant = static_cast<Variant>(TIVOX_VARIANT);
inline constexpr bool is_com = variant == Variant::com;
// tivoxup1 agrees on no line rate with the device.
inline constexpr bool has_rate_step = variant != Variant::up1;

inline constexpr uint8_t CTS_MSG = 0x0E;  // turn signal: the other side may send

// Result bits of block_send / block_empf: BLK_OK the block went through;
// BLK_CRC (receiving) a long block arrived with a wrong checksum; BLK_FAIL
// the time limit passed, ESC was typed (brk is then 1), or a byte or echo
// went wrong. Any non-zero result is a failure.
inline constexpr uint8_t BLK_OK = 0x00, BLK_CRC = 0x04, BLK_FAIL = 0x08;
// tivoxcom's block_send adds to BLK_FAIL at its time limit under the hardware
// handshake, for the debug output: BLK_TX_FULL the transmitter had not
// taken the last byte, BLK_NO_TURN the device never turned CTS, and in the
// high nibble the count of bytes sent (modulo 16).
inline constexpr uint8_t BLK_TX_FULL = 0x01, BLK_NO_TURN = 0x02;

inline constexpr unsigned BLOCK_SIZE = 68;

// Link state.
extern uint16_t com_base, dat, mc, ss, ms;
extern uint8_t mc_mirror;
extern uint8_t tivoxcom_last_sent;
extern uint16_t crc_sum_hi;  // for tests: upper half of the checksum register

// Option switches read by the link; the programs set them from the command
// line (parse_link_option). switch_comx: 0 search the ports, else the COM
// port to use; baudrate: one of the RATE_ codes of block_codes.h.
extern uint8_t switch_comx, switch_bios, switch_swhs, switch_debugsci, baudrate;
// Set when ESC is typed during a block wait; the programs clear it.
extern uint8_t brk;

// The programs' block buffers.
extern uint8_t in[BLOCK_SIZE], out[BLOCK_SIZE];

// The link's options (-1.., -s, -96, -192, -bios, -debugsci), the same in
// all three programs but for the forms of the port number: tivoxcom takes
// -1 to -4 and 1 to 4, the updaters -1 to -9 (a port beyond those found is
// then reported by the set-up).
struct LinkOptionForms {
    char last_port;  // highest digit of a port number
    bool bare_port;  // the digit alone, without the dash, too
};
inline constexpr LinkOptionForms link_option_forms =
    is_com ? LinkOptionForms{'4', true} : LinkOptionForms{'9', false};
// All switches back to their defaults (no port, hardware handshake, the
// UART, 115200 Bd, no set-up diagnostics).
void reset_link_options();
// Reads one command-line argument into the switches above.
enum class LinkOption {
    none,   // no link option: the program's own, or a wrong one
    port,   // a port number (switch_comx)
    other,  // -s, -96, -192, -bios or -debugsci
};
LinkOption parse_link_option(const char* arg);

// Port access and timing.
void sci_init(uint16_t base, uint16_t teiler, uint8_t par, uint8_t datb, uint8_t stop);
// new_ = 1 forgets the saved port; else the port saved last gets its
// settings back, and `base` (if not 0) is saved in its place.
void save_sci_par(uint16_t base, uint8_t new_);
// BIOS serial service on the chosen port (switch_comx): comin gives the
// character read, comout the service's status word (the line status in the
// high byte, its top bit BIOS_COM_TIMEOUT); com_timeout sets the service's
// time-out count and gives 0.
uint8_t comin();
int16_t comout(uint8_t c);
int16_t com_timeout(uint8_t t);
// time_out(0) starts the clock and gives 0; time_out(t) gives 1 once t ms
// have passed since then, else 0.
int16_t time_out(uint32_t t);
// Milliseconds since the last call (since the tick counter's start the
// first time).
uint32_t d_time();
void backspace(int16_t i);

// Blocks. crc(0, ..) clears the checksum register and gives 0; crc(1, c)
// shifts in byte c and gives the register's upper half (0 after a whole
// long block whose checksum is right). The block functions give the BLK_
// bits above.
uint16_t crc(uint8_t typ, uint8_t c);
uint8_t block_send(uint8_t* buf, uint32_t maxtime);
uint8_t block_empf(uint8_t* buf, uint32_t maxtime);
// Writes the program's mode and the link's options into the trace's header.
void trace_link_mode(const char* program_mode);
uint8_t block_send_bios(uint8_t* buf);
uint8_t block_empf_bios(uint8_t* buf);

// Connection set-up: 1..4 connected on that COM port, SYNC_AGAIN try
// again, SYNC_GIVE_UP no usable port (none at all, or not the one named).
inline constexpr int16_t SYNC_AGAIN = 0, SYNC_GIVE_UP = 10;
int16_t sci_sync();
int16_t sci_biossync();

}  // namespace tivox
