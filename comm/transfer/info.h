// SPDX-License-Identifier: GPL-3.0-or-later
// Information files: X.TVI beside a received X.TVD keeps what the device sent
// besides the data (header bytes, hypertext records, position marks), so that
// the file can go back to the device as it came.
#pragma once

#include <cstdint>

#include "comm/transfer/layout.h"  // the information file's layout

namespace tivox {

// The device counts a file's length in 32 bits: a file whose length on the
// device is larger can never go there.
inline constexpr uint64_t DEVICE_LENGTH_MAX = 0xFFFFFFFFull;

// Results of info_stat: the state of a file and its information file.
inline constexpr int INFO_NO_FILE = 0;  // the file cannot be opened, or ESC ended the
                                        // count (brk is then 1)
inline constexpr int INFO_PLAIN = 1;    // no valid information file: a plain file
inline constexpr int INFO_STALE = 2;    // the information file no longer fits the data file
inline constexpr int INFO_IN_STEP = 3;  // in step: what it keeps can go back with the file

// State of a file of the current directory and its information file, one of
// the INFO_ results above. `name1` (13 bytes) receives the information file's
// name for a TVD name, else the name; `nz` the length on the device, in 64
// bits (above DEVICE_LENGTH_MAX for a file too large for the device), `nhyp`
// the hypertext record count (INFO_IN_STEP). The count reads large pieces; it
// says "bitte warten!" every 4000 ms and looks at the PC keyboard between
// pieces, so that ESC keeps working however long the file is.
int info_stat(const char* name, char* name1, uint64_t* nz, uint16_t* nhyp);

// Packed date (year * 65536 + month * 256 + day) of a file of the current
// directory, 0 when there is no such file.
uint32_t fdate(const char* fname);

// Deletes the information files of the current directory whose data file can
// be found neither here nor along the search path. Returns 0.
int del_lone_info_files();

}  // namespace tivox
