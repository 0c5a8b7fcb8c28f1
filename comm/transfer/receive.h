// Receiving a file from the device: the device sends a file header, the PC
// tests its free space, finds a free name, gives the go-ahead and stores the
// data file and its information file in the current directory.
#pragma once

#include <cstdint>

namespace tivox {

// Called by the block handler when the file header (0x00 0x01) is in `in`
// and has been acknowledged. 0 stored, 1 refused (the refusal was sent),
// 2 the transfer failed (the link, or a write on the PC; the console names
// it, and the connection is then set up anew). A name whose last character
// is already the I of the information file's name (CONFIG.INI) is stored
// without an information file; X.TVI is refused.
int empf_tivox_file();

// The checks on a name that comes from the device (exposed for tests).
// `raw` is the header's 12 name bytes: eight name characters padded with
// blanks, a dot, three extension characters (shorter names end with a 0).
// On success `name1` receives that 12-character form in upper case with a
// terminator, and 1 is returned; 0 when the name cannot be a DOS file name of
// the current folder (a path separator, a drive colon, a control byte or
// another sign not allowed in 8.3 names, an empty name, "." or "..", a DOS
// device name such as CON, NUL, COM1 or LPT1 with any extension).
int received_name(const uint8_t raw[12], char name1[13]);

// The DOS name of a 12-character padded name: "ABC     .TXT" -> "ABC.TXT".
void trimmed_name(const char* name12, char dos[13]);

}  // namespace tivox
