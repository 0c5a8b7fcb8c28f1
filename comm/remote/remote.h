// tivoxcom's remote operation: the option switches, the start and current
// directory, the command loop's state and the typed line. The device drives
// the program through command blocks; this room answers them.
#pragma once

#include <cstdint>

namespace tivox {

// Option switches of tivoxcom (those of the link are in link/link.h).
extern uint8_t switch_bin;    // 1 = binary transfers
extern uint8_t switch_ansi;   // 1 = translate text to and from Windows ANSI
extern uint8_t switch_debug;  // 1 = diagnostic messages

// Directories, full DOS paths with the drive letter: at start, and now.
inline constexpr unsigned DIR_SIZE = 66;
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
extern int16_t lbef;        // last command
extern uint8_t spell;       // cycle counter of the announcement commands
extern char str[STR_SIZE];  // typed line, at most 79 characters
extern int16_t str_i;       // its length
extern uint8_t flag_loud;   // bit 0x01 of k1 in the latest key event

// The chord -> character table of the braille keys.
extern const uint8_t ascii[256];

// Handles one block received into `in`: 0 go on, 1 end the connection.
int handle_block();

// The whole program; returns its exit status instead of ending the process.
int tivoxcom_main(int argc, char** argv);

}  // namespace tivox
