// The firmware updater: loads an image file into the device's memory, or
// with -Y dumps a memory area of the device into tivox.dmp. Built twice, as
// tivoxup1 and tivoxup2 (the link variant decides).
#pragma once

#include <cstdint>
#include <cstdio>

namespace tivox {

// The whole run; returns the exit code.
int updater_main(int argc, char** argv);
void print_help();

// The transfers, once the link is up.
int16_t send_start_end(uint32_t start, uint32_t end, uint8_t typ);
int16_t send_data(uint32_t len);
int16_t empf_data(uint32_t len);

extern uint8_t switch_dump, switch_upd, switch_dumparea, switch_debug;
extern std::FILE* fin;
extern std::FILE* fout;
extern int16_t com_nr;

// Memory areas of the dump menu; d_end is exclusive.
extern const uint32_t d_start[7];
extern const uint32_t d_end[7];

}  // namespace tivox
