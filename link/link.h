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

// Result bits of block_send / block_empf.
inline constexpr uint8_t BLK_OK = 0x00, BLK_CRC = 0x04, BLK_FAIL = 0x08;

inline constexpr unsigned BLOCK_SIZE = 68;

// Link state.
extern uint16_t com_base, dat, mc, ss, ms;
extern uint8_t mc_mirror;
extern uint8_t tivoxcom_last_sent;
extern uint16_t crc_sum_hi;  // for tests: upper half of the checksum register

// Option switches read by the link; the programs set them from the command line.
extern uint8_t switch_comx, switch_bios, switch_swhs, switch_debugsci, baudrate;
// Set when ESC is typed during a block wait; the programs clear it.
extern uint8_t brk;

// The programs' block buffers.
extern uint8_t in[BLOCK_SIZE], out[BLOCK_SIZE];

// Port access and timing.
void sci_init(uint16_t base, uint16_t teiler, uint8_t par, uint8_t datb, uint8_t stop);
void save_sci_par(uint16_t base, uint8_t new_);
uint8_t comin();
int16_t comout(uint8_t c);
int16_t com_timeout(uint8_t t);
int16_t time_out(uint32_t t);
uint32_t d_time();
void backspace(int16_t i);

// Blocks.
uint16_t crc(uint8_t typ, uint8_t c);
uint8_t block_send(uint8_t* buf, uint32_t maxtime);
uint8_t block_empf(uint8_t* buf, uint32_t maxtime);
// Writes the program's mode and the link's options into the trace's header.
void trace_link_mode(const char* program_mode);
uint8_t block_send_bios(uint8_t* buf);
uint8_t block_empf_bios(uint8_t* buf);

// Connection set-up: 1..4 connected on that COM port, 0 try again, 10 give up.
int16_t sci_sync();
int16_t sci_biossync();

}  // namespace tivox
