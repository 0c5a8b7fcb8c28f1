// SPDX-License-Identifier: GPL-3.0-or-later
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

// Results of send_file1.
inline constexpr int ASK_PUT = 0;     // the question was put (or nothing was marked and
                                      // the entry `ind` could not be marked, which
                                      // mark_edit has spoken)
inline constexpr int ASK_SPOKEN = 1;  // a shortage or the absence of files was spoken
inline constexpr int ASK_FAILED = 2;  // the memory query failed on the link, or ESC
                                      // ended the count; nothing was spoken
int send_file1(int ind, uint8_t flash);

// Results of send_file2.
inline constexpr int SENT = 1;            // the marked files went as far as they could
                                          // (a failure is spoken), the summary spoken
inline constexpr int SENT_NOT_REORG = 2;  // the reorganisation failed: nothing was sent
int send_file2(uint8_t flash);

// Results of send_file_to_tivox.
inline constexpr int SEND_DONE = 0;       // the device took the file
inline constexpr int SEND_REFUSED = 1;    // the device refused it for want of memory
inline constexpr int SEND_LINK = 2;       // the link failed or the device answered oddly
inline constexpr int SEND_NOT_FOUND = 3;  // the file (or its information file) could
                                          // not be opened; nothing was sent

// Sends one file of the current directory to the device, in the device's
// form, with what its information file kept when it is in step (the header's
// layout in comm/transfer/layout.h); one of the SEND_ results above.
int send_file_to_tivox(const char* fname, uint8_t flash);

// Trace numbers of the sending side (print_err, shown with -debug): the step
// that failed. The second value is the link's result byte, or byte 0 of an
// answer that was not the one expected.
inline constexpr int16_t SEND_TRACE_REORG = 11;      // sending the reorganise request
inline constexpr int16_t SEND_TRACE_REORG_ACK = 12;  // receiving its acknowledgement
inline constexpr int16_t SEND_TRACE_REORG_ODD = 13;  // that answer is no acknowledgement
// Every block of send_file_to_tivox has three: sending it (the number below),
// receiving its acknowledgement (+ SEND_TRACE_ACK) and an answer that is no
// acknowledgement (+ SEND_TRACE_ODD).
inline constexpr int16_t SEND_TRACE_ACK = 1;
inline constexpr int16_t SEND_TRACE_ODD = 2;
inline constexpr int16_t SEND_TRACE_HEADER = 21;          // 21, 22, 23
inline constexpr int16_t SEND_TRACE_DECISION_FLASH = 24;  // no decision (Fixspeicher; 0)
inline constexpr int16_t SEND_TRACE_DECISION_RAM = 25;    // no decision (working memory)
inline constexpr int16_t SEND_TRACE_DECISION_ODD = 26;    // neither go-ahead nor refusal
inline constexpr int16_t SEND_TRACE_HYPERTEXT = 27;       // 27, 28, 29
inline constexpr int16_t SEND_TRACE_DATA = 30;            // 30, 31, 32

}  // namespace tivox
