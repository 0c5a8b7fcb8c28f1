// SPDX-License-Identifier: GPL-3.0-or-later
// The device's script for tivoxcom's conversation: what the user presses on
// the braille keys, which other blocks the device sends, and faults to play.
//
// A script is plain text, one step a line; '#' starts a comment that runs to
// the end of the line; blank lines are skipped. Steps:
//
//   6              a chord: the dots pressed, as digits 1 to 8 (here dot 6)
//   cmd+36         modifiers and dots joined by '+': cmd = the command bit
//                  (k1 0x10), loud = k1 bit 0x01, spbrk = the space-break flag
//   cmd+space      `space` (or `0`) is the chord with no dots
//   k1=0x11+36     k1 given as a number; the same as loud+cmd+36
//   type cd ..     one chord per character of the rest of the line, as the
//                  braille keys type it (a blank is loud+space; a '#' there
//                  is typed, not a comment)
//   block FA 05    a block of hexadecimal bytes: a short block (first byte
//                  0x10 or more) of two bytes, or a long block whose unnamed
//                  bytes are 0
//   wait 2500      the device lets 2500 ms pass before its next step
//   fault no-done  the next speech request gets its acknowledgement only
//   fault ack F3 0C
//                  the next PC block that the device answers is answered with
//                  these bytes instead of the acknowledgement F1 0E;
//                  `fault ack closing F3 0C` picks the next closing block of
//                  a key command, `fault ack speech 00 0B` the next speech
//                  or number request
//   fault damaged  the next block the device sends has a wrong checksum
//   fault silent [ms]
//                  the device stops answering for ms milliseconds and then
//                  waits for a new connection set-up; without ms it stays
//                  silent for good, and the rest of the script is not played
//
// File transfers (the device's files are described in file_store.h):
//
//   send brief.txt [as BRIEF.TXT]
//                  the device sends this host file (its data stream in the
//                  device's form, with brief.txt.hyp and brief.txt.hdr when
//                  they are there) to the PC, under the DOS name given or the
//                  file's own name in upper case. A relative path is taken
//                  from the current folder. The file is read when the script
//                  is read.
//   send-back [NAME]
//                  the device sends a file it keeps (the last one of that
//                  name, or the last one it received) back to the PC
//   memory RAM FREE AVAIL
//                  the memory report from now on: free working memory, free
//                  Fixspeicher, Fixspeicher gained by reorganising (bytes)
//   refuse         the next file the PC sends is refused for want of memory
//   decision-time MS
//                  the device takes MS milliseconds to decide on each file
//                  header (default 20)
//   reorganise-time MS
//                  reorganising the Fixspeicher takes MS milliseconds
//                  (default 500)
//   fault STEP[:N] silent [ms] | damaged | late MS | wrong BYTES...
//                  a fault at one step of the next transfer (N: the N-th
//                  block of that step, from 1; without N the next one):
//                  `silent` the device stops there (for ms, else for good),
//                  `damaged` the block goes out with a wrong checksum (a
//                  short block with a wrong complement), `late` it goes out
//                  MS milliseconds late, `wrong` these bytes go out instead.
//                  Steps of a file the device sends: header, hypertext, data.
//                  Steps of a file the PC sends, the device's answers:
//                  header-ack, decision, hypertext-ack, data-ack; of the
//                  memory query: query-ack, report; of the reorganising:
//                  reorganise-ack, reorganise (the block when it is done).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "device/file_store.h"

namespace vdev {

enum class CommStepKind : uint8_t {
    key,
    block,
    wait,
    fault,
    send,       // the device sends `file`
    send_back,  // the device sends the kept file `name`
    memory,     // sets the memory report: ram, free, avail
    refuse,     // refuses the next file from the PC
    setting,    // decision-time or reorganise-time: `setting`, `ms`
};
enum class CommFault : uint8_t { none, no_done, wrong_ack, damaged, silent, transfer };

// The steps of a transfer where a fault can be played (see `fault STEP`).
enum class TransferStep : uint8_t {
    header,          // the device's file header
    hypertext,       // its hypertext blocks
    data,            // its data blocks
    header_ack,      // the device's acknowledgement of the PC's file header
    decision,        // the device's go-ahead or refusal
    hypertext_ack,   // its acknowledgement of each hypertext block
    data_ack,        // its acknowledgement of each data block
    query_ack,       // its acknowledgement of the memory query
    report,          // the memory report
    reorganise_ack,  // its acknowledgement of the reorganise request
    reorganise,      // the block that says the reorganising is done
};
enum class TransferFaultKind : uint8_t { silent, damaged, late, wrong };
// The script name of a step ("header-ack"), and back (false: no such step).
const char* transfer_step_name(TransferStep s);
bool transfer_step_of(std::string_view name, TransferStep& s);

enum class CommSetting : uint8_t { decision_ms, reorganise_ms };

struct CommStep {
    CommStepKind kind = CommStepKind::key;
    // key
    uint8_t k0 = 0, k1 = 0, spbrk = 0;
    // block: bytes 0..65 (a short block uses 0 and 1)
    std::array<uint8_t, 66> block{};
    // wait, fault silent: milliseconds (0 with silent: for good)
    uint32_t ms = 0;
    // fault
    CommFault fault = CommFault::none;
    std::array<uint8_t, 66> ack{};  // the wrong answer of `fault ack`
    enum class AckTarget : uint8_t { any, closing, speech } ack_target = AckTarget::any;
    int line = 0;  // line in the script, for messages
    // send: the file (shared: steps are copied as they are played)
    std::shared_ptr<const DeviceFile> file;
    // send_back: the name (empty: the last file received)
    std::string name;
    // memory
    uint32_t ram = 0, free = 0, avail = 0;
    // setting
    CommSetting setting = CommSetting::decision_ms;
    // fault transfer: where (index 0 = the next block of that step) and what;
    // `ms` for silent and late, `ack` for wrong
    TransferStep step = TransferStep::header;
    unsigned index = 0;
    TransferFaultKind tfault = TransferFaultKind::silent;
};

struct CommScript {
    std::vector<CommStep> steps;
};

// A step that sends `f` to the PC, for scripts built in code:
//   DeviceFile f;
//   f.name = "BRIEF.TVD";
//   f.data = make_stream("Hallo\r", {{0, 0x05}});  // a position mark at 0
//   script.steps.push_back(make_send_step(std::move(f)));
CommStep make_send_step(DeviceFile f);

// The chord that types byte `c` (code page 850) on the braille keys.
uint8_t chord_of(uint8_t c);
// The character that chord `k0` types.
uint8_t char_of(uint8_t k0);

// Parses a script (UTF-8 text; typed text is turned into code page 850).
// False on an error, with `error` naming the line and what is wrong; nothing
// is added to `script` then.
bool parse_comm_script(std::string_view text, CommScript& script, std::string& error);
// The same, with the folder that relative paths of `send` are taken from
// (empty: the current directory).
bool parse_comm_script(std::string_view text, CommScript& script, std::string& error,
                       const std::filesystem::path& base);
// Reads and parses a script file.
bool load_comm_script(const char* path, CommScript& script, std::string& error);

}  // namespace vdev
