// SPDX-License-Identifier: GPL-3.0-or-later
// The PC keyboard as the device's braille keys, for tivoxsim's keyboard mode.
//
// A typed character goes out as the chord that types it on the device (the
// inverse of the braille keyboard in comm_script.h); a blank goes out as the
// blank key (k1 bit 0x01, no dots), because the chord with no dots alone is a
// command of its own. A small set of named keys give the command chords, and
// Alt with any character gives that character's chord with the command bit,
// which reaches every command chord (the device's command letters: Alt+v the
// folder, Alt+k copy, Alt+s store, Alt+l delete, Alt+j yes, Alt+n no, Alt+a
// abort, Alt+d details, Alt+? status).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vdev {

// One command key of the keyboard mode.
struct CommandKey {
    const char* keys;  // the PC keys, as shown in the table ("Down, PgDn")
    const char* what;  // what the device does with the chord (English; key_table translates)
    uint8_t k0, k1;    // the chord and its modifier bits
};
// The command keys, in the order the table shows them.
const std::vector<CommandKey>& command_keys();
// The table the help key shows (UTF-8, lines ending in '\n'), in the user's
// language.
std::string key_table();

// What the user did on the PC keyboard.
struct KeyEvent {
    enum class Kind : uint8_t {
        chord,     // send k0/k1 to the PC
        help,      // show the key table
        quit,      // end the keyboard mode
        unusable,  // a key or character the device cannot type; `name` says which
        send,      // offer the files of the send folder, to send one
        list,      // list what the device keeps
        pc_help,   // F1 for the program on the PC (its own help)
    };
    Kind kind = Kind::chord;
    uint8_t k0 = 0, k1 = 0;
    std::string name;  // what was pressed, for the screen ("Down", "ü", "Alt+j")
};

// The chord that types `c` (a Unicode character): false when the device has
// no key for it (it has none for characters outside code page 850 and for
// control characters).
bool chord_for_char(char32_t c, uint8_t& k0, uint8_t& k1);

// Turns the bytes a terminal sends (UTF-8 text and the escape sequences of
// xterm and the Linux console) into key events. An ESC alone is the abort key
// once nothing follows it within the escape time.
class KeyDecoder {
   public:
    static constexpr uint64_t ESC_MS = 60;  // an escape sequence arrives in one piece

    // Takes the bytes read at time `now_ms`; appends the events they complete.
    void feed(std::string_view bytes, uint64_t now_ms, std::vector<KeyEvent>& out);
    // Completes a pending ESC or a broken sequence once ESC_MS have passed.
    void tick(uint64_t now_ms, std::vector<KeyEvent>& out);
    bool pending() const { return !buf_.empty(); }

   private:
    void decode(std::vector<KeyEvent>& out, bool final);
    std::string buf_;
    uint64_t since_ms_ = 0;
};

}  // namespace vdev
