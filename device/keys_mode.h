// SPDX-License-Identifier: GPL-3.0-or-later
// tivoxsim's keyboard mode: a person operates the virtual tivox from the PC
// keyboard (keyboard.h has the keys), sees what the device is asked to say,
// each text alone on its line (and its braille cells on the next when they
// are wanted), and hears it when a voice is wanted (voice.h). Besides the
// chords, keys of the device's own: send a file, list what it keeps, and F1
// passed to the program on the PC. The keyboard and the program's keyboard
// are file descriptors on both systems (keys_input.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/cable.h"

namespace vdev {

// The chord as a key script writes it: "cmd+36", "loud+space", "12".
std::string chord_name(uint8_t k0, uint8_t k1);

// The files the send key offers from `dir`: its plain files by name, without
// the NAME.hyp and NAME.hdr that go with a NAME (file_store.h).
std::vector<std::filesystem::path> files_to_send(const std::filesystem::path& dir);

struct KeysOptions {
    bool speak = false;        // speak aloud (speech-dispatcher, else espeak-ng)
    std::string wav_path;      // render the voice into this WAV file instead
    std::string received_dir;  // write the files the device takes here
    std::string send_dir;      // the files the send key offers (empty: received_dir)
    bool cells = false;        // print each text's braille cells on a line of their own
    bool quiet = false;        // leave out the chord echo and the device's state
    // The program's keyboard (a pipe), as the host names it: a file
    // descriptor, on Windows a HANDLE; -1 for none. The F1 key writes there.
    std::intptr_t program_keyboard = -1;
    bool speech_dispatcher = true;  // the voice may go through speech-dispatcher
    std::string voice_program = "espeak-ng";
    int keyboard_fd = 0;  // read as the device's keys (a terminal or console goes raw)
    std::FILE* out = stdout;
    std::FILE* err = stderr;
};

// Plays the device from the keyboard against the PC on `end` until the
// user ends it (0), the keyboard is closed (0) or `pump` returns false (2).
// `pump` as for tivoxsim_play_script.
int tivoxsim_keys(plat::CableEnd& end, const std::function<bool()>& pump,
                  const KeysOptions& options);

}  // namespace vdev
