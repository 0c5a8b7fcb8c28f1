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
//                  the device stops answering (for ms milliseconds, else for
//                  good); afterwards it waits for a new connection set-up
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vdev {

enum class CommStepKind : uint8_t { key, block, wait, fault };
enum class CommFault : uint8_t { none, no_done, wrong_ack, damaged, silent };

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
};

struct CommScript {
    std::vector<CommStep> steps;
};

// The chord that types byte `c` (code page 850) on the braille keys.
uint8_t chord_of(uint8_t c);
// The character that chord `k0` types.
uint8_t char_of(uint8_t k0);

// Parses a script (UTF-8 text; typed text is turned into code page 850).
// False on an error, with `error` naming the line and what is wrong; nothing
// is added to `script` then.
bool parse_comm_script(std::string_view text, CommScript& script, std::string& error);
// Reads and parses a script file.
bool load_comm_script(const char* path, CommScript& script, std::string& error);

}  // namespace vdev
