// SPDX-License-Identifier: GPL-3.0-or-later
// The virtual device's voice on Windows: the system's speech (SAPI, an
// ISpVoice through COM), on a thread of its own that holds COM from its
// start to its end, so that no call of the speech engine holds up the line
// and the caller's own use of COM is left alone. A text is spoken
// asynchronously, behind the ones before it; purge stops the voice and drops
// what waits. With a WAV file, everything is rendered into it (ISpStream),
// one text after the other.
#pragma once

#include <memory>
#include <string>

namespace vdev::sapi {

class Speaker {
   public:
    // A voice, German where one is installed, else the system's default;
    // nullptr with `why` set when SAPI cannot be used, no voice is installed
    // or the WAV file cannot be written.
    static std::unique_ptr<Speaker> open(const std::string& wav_path, std::string& why);
    ~Speaker();  // what is still to be rendered into a file is rendered first
    Speaker(const Speaker&) = delete;
    Speaker& operator=(const Speaker&) = delete;

    void say(const std::string& utf8);
    void purge();
    // Until everything asked has been spoken (at most 30 s of it).
    void finish();
    // The first failure of the speaking thread, "" while there is none.
    std::string error() const;

    struct Thread;

   private:
    explicit Speaker(std::shared_ptr<Thread> t) : t_(std::move(t)) {}
    std::shared_ptr<Thread> t_;
};

}  // namespace vdev::sapi
