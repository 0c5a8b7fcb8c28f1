// SPDX-License-Identifier: GPL-3.0-or-later
// The virtual device's voice: what the PC asks it to say, printed as text
// with, when wanted, the device's braille line beside it (Unicode braille
// cells, so that a sighted person sees the dots), and spoken aloud when
// wanted: through speech-dispatcher, the desktop's speech service that
// screen readers use too (so that the two take turns), else by espeak-ng
// directly, or rendered into a WAV file; a German voice in each case.
//
// How the device reads (its own choice; the PC only names the mode):
//   mode 0 and 3  the text as words
//   mode 1        spelled: one character after the other, signs by name,
//                 capitals as "groß X"
//   mode 2        as written: the words as words, every sign by name
//   numbers       as a number; a year of 1100 to 1999 as "19 hundert 98"
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "device/comm_device.h"

namespace vdev {

// The braille cells (U+2800..U+28FF, UTF-8) that show code page 850 text
// `cp` on the device's line: each character as the dots of the chord that
// types it.
std::string braille_cells(std::string_view cp);
// The cell of one chord `k0` (UTF-8).
std::string braille_cell(uint8_t k0);

// The text the voice speaks for one request (UTF-8), by the reading modes
// above.
std::string spoken_text(const Heard& h);

// The screen line for one request: the text as it came, alone at the start
// of its line so that a screen reader reads it first, with its reading mode
// or number format after it (in the user's language), UTF-8, without a line
// end:
//   übergeordnetes Verzeichnis
//   ü  (spelled)
//   2001  (year)
std::string heard_line(const Heard& h);
// The braille cells of that line: the text's, or the digits' of a number.
std::string heard_cells(const Heard& h);

// The German voice. On Windows the system's speech (SAPI, win/voice_sapi.h):
// each text spoken asynchronously behind the ones before it, or rendered
// into a WAV file. Through speech-dispatcher (where tivoxsim was built with
// libspeechd) each text is a message to the speech service, which queues it
// with the screen reader's. Else espeak-ng, started as a program for each
// utterance with the text on its standard input (never on its command line,
// never through a shell), one utterance at a time; what is asked while it
// still speaks waits in a queue. Speaking runs beside the device.
class Voice {
   public:
    enum class Engine : uint8_t { none, speech_dispatcher, espeak, wav, sapi };

    // A voice through speech-dispatcher (its address from SPEECHD_ADDRESS,
    // else the user's own service, started when it is not running), or
    // nullptr with `why` set when there is none to reach or tivoxsim was
    // built without it.
    static std::unique_ptr<Voice> speech_dispatcher(std::string& why);

#ifdef _WIN32
    // A voice through SAPI, speaking or (with a `wav_path`) rendering into
    // that WAV file; nullptr with `why` set when SAPI cannot be used or no
    // voice is installed.
    static std::unique_ptr<Voice> sapi(const std::string& wav_path, std::string& why);
#endif

    // The espeak-ng program on PATH (or `name` with a '/'), "" when none.
    static std::string find_program(const std::string& name = "espeak-ng");

    // `program` "" makes a voice that only drops what it is given. With a
    // `wav_path` everything spoken is rendered into that WAV file instead of
    // the sound card, one utterance after the other, in the order asked.
    explicit Voice(std::string program, std::string wav_path = {});
    ~Voice();
    Voice(const Voice&) = delete;
    Voice& operator=(const Voice&) = delete;

    bool available() const {
        return !program_.empty() || spd_ != nullptr || sapi_ != nullptr;
    }
    Engine engine() const;

    void say(std::string text);
    // Starts the next utterance once the last one has ended; call it often.
    void poll();
    // A key was pressed: what waits is dropped and the voice stops (when it
    // renders into a file nothing is dropped).
    void interrupt();
    // Waits until everything asked has been spoken or rendered.
    void finish();

    // The first failure (espeak-ng could not start, failed or could not
    // reach a sound device, speech-dispatcher refused a text, the WAV file
    // could not be written), "" when there was none; `on_error` gets it
    // once.
    const std::string& error() const {
        return error_;
    }
    std::function<void(const std::string&)> on_error;
    // Samples written into the WAV file so far.
    uint64_t wav_samples() const {
        return wav_bytes_ / 2;
    }

   private:
    bool start(const std::string& text);
    void ended(int status);
    void fail(const std::string& why);
    void append_wav();
    void check_errors();

    Voice() = default;      // for speech_dispatcher()
    void* spd_ = nullptr;   // the SPDConnection, when through speech-dispatcher
    void* sapi_ = nullptr;  // the sapi::Speaker, when through SAPI
    std::string program_, wav_path_;
    std::string err_tmp_;  // what espeak-ng says on its error output
    std::deque<std::string> queue_;
    pid_t child_ = -1;
    std::string tmp_;  // the running utterance's WAV file
    std::string error_;
    std::FILE* wav_ = nullptr;
    uint64_t wav_bytes_ = 0;
    uint8_t fmt_[16]{};  // the format chunk of the first utterance
};

// tivoxsim's voice: on Windows SAPI, for `speak` and for a `wav_path`.
// Elsewhere with `speak`, speech-dispatcher when it can be reached
// (and `speech_dispatcher` allows it), else espeak-ng (`program`, found on
// PATH); with a `wav_path`, espeak-ng rendering into that file; else a voice
// that drops what it is given. Says once on `err` when no engine can be
// used, with what to install, and when the one in use fails.
std::unique_ptr<Voice> open_voice(bool speak, const std::string& wav_path, std::FILE* err,
                                  const std::string& program = "espeak-ng",
                                  bool speech_dispatcher = true);

}  // namespace vdev
