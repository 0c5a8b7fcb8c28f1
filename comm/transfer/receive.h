// SPDX-License-Identifier: GPL-3.0-or-later
// Receiving a file from the device: the device sends a file header, the PC
// tests its free space, finds a free name, gives the go-ahead and stores the
// data file and its information file in the current directory.
#pragma once

#include <cstdint>

namespace tivox {

// Results of empf_tivox_file.
inline constexpr int RECV_STORED = 0;   // the file is stored (also when the device ended
                                        // the data before the announced length)
inline constexpr int RECV_REFUSED = 1;  // refused, and the refusal was sent
inline constexpr int RECV_FAILED = 2;   // the transfer failed: the link, or a write on
                                        // the PC; the console names it, and the block
                                        // handler then sets the connection up anew

// Trace numbers of a reception (print_err, shown with -debug): the step that
// failed. The trace's second value is the link's result byte, or 0.
inline constexpr int16_t RECV_TRACE_SPACE = 1;      // too little space: the refusal failed
inline constexpr int16_t RECV_TRACE_NAME = 2;       // no name or file: the refusal failed
inline constexpr int16_t RECV_TRACE_GO = 3;         // sending the go-ahead
inline constexpr int16_t RECV_TRACE_FIRST = 4;      // a hypertext block or the first data block
inline constexpr int16_t RECV_TRACE_FIRST_ACK = 5;  // acknowledging one of those
inline constexpr int16_t RECV_TRACE_DATA = 6;       // a further data block (or one of
                                                    // another kind amid the data)
inline constexpr int16_t RECV_TRACE_DATA_ACK = 7;   // acknowledging a further data block
inline constexpr int16_t RECV_TRACE_WRITE = 8;      // a write on the PC

// Called by the block handler when the file header (0x00 0x01, its layout in
// comm/transfer/layout.h) is in `in` and has been acknowledged; one of the
// RECV_ results above. A name whose last character is already the I of the
// information file's name (CONFIG.INI) is stored without an information file;
// X.TVI is refused.
int empf_tivox_file();

// The checks on a name that comes from the device (exposed for tests).
// `raw` is the header's 12 name bytes: eight name characters padded with
// blanks, a dot, three extension characters (shorter names end with a 0).
// On success `name1` receives that 12-character form in upper case with a
// terminator, and 1 is returned (a yes/no answer); 0 when the name cannot be a DOS file name of
// the current folder (a path separator, a drive colon, a control byte or
// another sign not allowed in 8.3 names, an empty name, "." or "..", a DOS
// device name such as CON, NUL, COM1 or LPT1 with any extension).
int received_name(const uint8_t raw[12], char name1[13]);

// The DOS name of a 12-character padded name: "ABC     .TXT" -> "ABC.TXT".
void trimmed_name(const char* name12, char dos[13]);

}  // namespace tivox
