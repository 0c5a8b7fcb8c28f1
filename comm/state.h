// SPDX-License-Identifier: GPL-3.0-or-later
// tivoxcom's shared state: the option switches, the directories, the
// connection loop's and the key commands' state, the typed line and the
// search pattern. Every room of the program reads these; this header and
// its source depend on nothing else of the program, so they sit at the
// bottom (the link's switches are in link/link.h).
#pragma once

#include <cstdint>

#include "platform/dos/dos.h"

namespace tivox {

// Option switches of tivoxcom.
extern uint8_t switch_bin;    // 1 = binary transfers
extern uint8_t switch_ansi;   // 1 = translate text to and from Windows ANSI
extern uint8_t switch_utf8;   // 1 = translate text to and from UTF-8 with LF line ends
extern uint8_t switch_debug;  // 1 = diagnostic messages

// Directories, full DOS paths with the drive letter: at start, and now.
inline constexpr unsigned DIR_SIZE = DOS_MAXDIR;
extern char old_dir[DIR_SIZE];
extern char new_dir[DIR_SIZE];

// State of the connection loop.
extern uint8_t flag_msg;        // 1 = rewrite the status line before the next block
extern int16_t com_nr;          // COM port while connected
extern uint32_t time_out_time;  // limit for the next command block, ms

// State of the key commands.
inline constexpr unsigned STR_SIZE = 80;
extern int16_t di;          // current entry of the file list
extern int16_t list_edge;   // 0 entry spoken, 1 before the first, 2 past the last
extern int16_t lbef;        // last command, one of the LBEF_ values
extern uint8_t spell;       // cycle counter of the announcement commands
extern char str[STR_SIZE];  // typed line, at most 79 characters
extern int16_t str_i;       // its length
extern uint8_t flag_loud;   // bit 0x01 of k1 in the latest key event

// Search pattern of the file list, "*.*" by default.
inline constexpr unsigned SP_SIZE = 80;
extern uint8_t s_p[SP_SIZE];

// Values of lbef, the last command. A yes or no is taken only right after
// LBEF_COPY, LBEF_STORE or LBEF_DELETE. There is no value 9.
enum : int16_t {
    LBEF_NONE = 0,       // none, or yes, no, abort or an invalid command
    LBEF_RECEIVED = 1,   // a file was received from the device
    LBEF_TYPED = 2,      // a character was typed or deleted
    LBEF_LINE = 3,       // a typed line was executed
    LBEF_ENTER = 4,      // entering the current entry was attempted
    LBEF_ANNOUNCE = 5,   // the current entry was announced (cycle)
    LBEF_PREVIOUS = 6,   // previous entry
    LBEF_NEXT = 7,       // next entry
    LBEF_DIRECTORY = 8,  // the current directory was spoken (cycle)
    LBEF_MARK = 10,      // the mark of the current entry was toggled
    LBEF_MARK_ALL = 11,  // all files were marked
    LBEF_COPY = 12,      // copying to the device asked, awaiting yes/no
    LBEF_STORE = 13,     // storing in the Fixspeicher asked, awaiting yes/no
    LBEF_DELETE = 14,    // deleting on the PC asked, awaiting yes/no
    LBEF_INFO = 15,      // the information-file status was spoken
    LBEF_STATUS = 16,    // the connection status was spoken
};

// Everything above as at a fresh start (the program may run more than once
// in one process, as the in-process tests do).
void reset_state();

}  // namespace tivox
