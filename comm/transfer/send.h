// Copying PC files into the device's working memory and storing them in its
// Fixspeicher. The command has two halves: send_file1 on the copy or store
// chord asks the device for its free memory and puts the question,
// send_file2 on the confirming chord sends the marked files one by one.
#pragma once

#include <cstdint>

namespace tivox {

// Set by send_file1 in Fixspeicher mode when the marked files need more than
// the Fixspeicher that is free at once: send_file2 then has the device
// reorganise it first.
extern uint8_t flag_flash_sort;

// `flash`: 1 = store in the Fixspeicher, 0 = copy into working memory.
//
// send_file1: 0 when the question was asked (or nothing was marked and the
// entry `ind` could not be marked), 1 when a shortage or the absence of
// files was spoken, 2 when the memory query failed on the link.
int send_file1(int ind, uint8_t flash);
// send_file2: 2 when the reorganisation failed (nothing was sent), else 1.
int send_file2(uint8_t flash);

// Results of send_file_to_tivox.
inline constexpr int SEND_DONE = 0;       // the device took the file
inline constexpr int SEND_REFUSED = 1;    // the device refused it for want of memory
inline constexpr int SEND_LINK = 2;       // the link failed or the device answered oddly
inline constexpr int SEND_NOT_FOUND = 3;  // the file (or its information file) could
                                          // not be opened; nothing was sent

// Sends one file of the current directory to the device, in the device's
// form, with what its information file kept when it is in step.
int send_file_to_tivox(const char* fname, uint8_t flash);

}  // namespace tivox
