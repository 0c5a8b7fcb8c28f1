// tivoxcom's remote operation: start-up, options, the connection loop and the
// handler of the device's command blocks and key chords. The device drives
// the program through command blocks; this room answers them. The state it
// shares with the rooms below is in comm/state.h.
#pragma once

#include <cstdint>

#include "comm/state.h"

namespace tivox {

// The chord -> character table of the braille keys.
extern const uint8_t ascii[256];

// Handles one block received into `in`: 0 go on, 1 end the connection.
int handle_block();

// The whole program; returns its exit status instead of ending the process.
int tivoxcom_main(int argc, char** argv);

}  // namespace tivox
