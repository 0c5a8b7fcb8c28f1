// SPDX-License-Identifier: GPL-3.0-or-later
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

// Handles one block received into `in`: BLOCK_GO_ON, or BLOCK_END when the
// connection ends (a block that could not be acknowledged, a failed
// reception, a failed closing exchange after a key command).
enum : int { BLOCK_GO_ON = 0, BLOCK_END = 1 };
int handle_block();

// The whole program; returns its exit status instead of ending the process:
// 1 after a wrong option, a drive setting that cannot be used, or -bios
// without a port; else 0.
int tivoxcom_main(int argc, char** argv);

}  // namespace tivox
