// SPDX-License-Identifier: GPL-3.0-or-later
// The firmware updater: loads an image file into the device's memory, or
// with -Y dumps a memory area of the device into tivox.dmp. Built twice, as
// tivoxup1 and tivoxup2 (the link variant decides).
#pragma once

#include <cstdint>
#include <cstdio>

namespace tivox {

// The whole run; returns the exit code: 1 for a wrong call, a file that
// cannot be used or a dump not written whole; 2 for ESC while connecting;
// else 0 (a failed transfer is reported on the console only).
int updater_main(int argc, char** argv);
void print_help();

// Results of the transfers.
enum : int16_t {
    UPD_OK = 0,
    UPD_REFUSED = 1,     // send_start_end: the device cannot update (it refused)
    UPD_PC_ERROR = 1,    // send_data: the image ended early; empf_data: the dump file took no more
    UPD_LINK_ERROR = 2,  // a block failed or was not the one expected, or ESC was typed
};

// The transfers, once the link is up. send_start_end sends the start
// message (typ 1 dump, 0 update; an update waits while the device erases);
// send_data sends `len` bytes of `fin`, empf_data takes `len` bytes into
// `fout`.
int16_t send_start_end(uint32_t start, uint32_t end, uint8_t typ);
int16_t send_data(uint32_t len);
int16_t empf_data(uint32_t len);

extern uint8_t switch_dump, switch_upd, switch_dumparea, switch_debug;
extern std::FILE* fin;
extern std::FILE* fout;
extern int16_t com_nr;

// Memory areas of the dump menu; d_end is exclusive. Area 6 is the
// User-Flash (its range) followed by the User-RAM, area 5.
inline constexpr uint8_t AREA_USER_RAM = 5, AREA_USER_BOTH = 6;
extern const uint32_t d_start[7];
extern const uint32_t d_end[7];

}  // namespace tivox
