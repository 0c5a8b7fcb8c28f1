// SPDX-License-Identifier: GPL-3.0-or-later
#include "comm/state.h"

#include <cstring>

namespace tivox {

// Holds the storage of the shared state. The starting values given here are repeated in
// reset_state, so a changed default of list_edge, time_out_time or s_p has to be changed in both
// places.
uint8_t switch_bin, switch_ansi, switch_utf8, switch_debug;
char old_dir[DIR_SIZE], new_dir[DIR_SIZE];
uint8_t flag_msg;
int16_t com_nr;
uint32_t time_out_time = 2000;
int16_t di, list_edge = 1, lbef, str_i;
uint8_t spell, flag_loud;
char str[STR_SIZE];
uint8_t s_p[SP_SIZE] = "*.*";

void reset_state() {
    std::memset(old_dir, 0, sizeof old_dir);
    std::memset(new_dir, 0, sizeof new_dir);
    std::memset(str, 0, sizeof str);
    std::memset(s_p, 0, sizeof s_p);
    // Four bytes: the three pattern characters and their terminator.
    std::memcpy(s_p, "*.*", 4);
    str_i = 0;
    di = 0;
    list_edge = 1;
    lbef = LBEF_NONE;
    spell = 0;
    flag_loud = 0;
    flag_msg = 0;
    com_nr = 0;
    time_out_time = 2000;
}

}  // namespace tivox
