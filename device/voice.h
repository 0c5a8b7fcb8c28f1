// The virtual device's voice: what the PC asks it to say, shown as the
// device's braille line would show it (Unicode braille cells, so that a
// sighted person sees the dots) and, when wanted, spoken aloud by espeak-ng
// with a German voice.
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

// The screen line for one request: the text as it came (with its mode or
// number format) and its braille cells, UTF-8, without a line end:
//   "übergeordnetes Verzeichnis"  ⠥⠃⠑...
//   "ü" spelled  ⠳
//   2001 (year)  ⠼... (the cells of the digits)
std::string heard_line(const Heard& h);

// The German voice: espeak-ng, started as a program for each utterance with
// the text on its standard input (never on its command line, never through
// a shell), one utterance at a time. Speaking runs beside the device: what
// is asked while the voice still speaks waits in a queue.
class Voice {
   public:
    // The espeak-ng program on PATH (or `name` with a '/'), "" when none.
    static std::string find_program(const std::string& name = "espeak-ng");

    // `program` "" makes a voice that only drops what it is given. With a
    // `wav_path` everything spoken is rendered into that WAV file instead of
    // the sound card, one utterance after the other, in the order asked.
    explicit Voice(std::string program, std::string wav_path = {});
    ~Voice();
    Voice(const Voice&) = delete;
    Voice& operator=(const Voice&) = delete;

    bool available() const { return !program_.empty(); }

    void say(std::string text);
    // Starts the next utterance once the last one has ended; call it often.
    void poll();
    // A key was pressed: what waits is dropped and the voice stops (when it
    // renders into a file nothing is dropped).
    void interrupt();
    // Waits until everything asked has been spoken or rendered.
    void finish();

    // The first failure (espeak-ng could not start or failed, the WAV file
    // could not be written), "" when there was none; `on_error` gets it once.
    const std::string& error() const { return error_; }
    std::function<void(const std::string&)> on_error;
    // Samples written into the WAV file so far.
    uint64_t wav_samples() const { return wav_bytes_ / 2; }

   private:
    bool start(const std::string& text);
    void ended(int status);
    void fail(const std::string& why);
    void append_wav();

    std::string program_, wav_path_;
    std::deque<std::string> queue_;
    pid_t child_ = -1;
    std::string tmp_;  // the running utterance's WAV file
    std::string error_;
    std::FILE* wav_ = nullptr;
    uint64_t wav_bytes_ = 0;
    uint8_t fmt_[16]{};  // the format chunk of the first utterance
};

// tivoxsim's voice: espeak-ng (`program`, found on PATH) when `speak` or a
// `wav_path` asks for one, else a voice that drops what it is given. Says
// once on `err` when there is no espeak-ng or when it fails.
std::unique_ptr<Voice> open_voice(bool speak, const std::string& wav_path, std::FILE* err,
                                  const std::string& program = "espeak-ng");

}  // namespace vdev
