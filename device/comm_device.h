// The virtual tivox in tivoxcom's conversation: it plays a script of chords
// and blocks, answers every PC block, answers each speech request twice (the
// acknowledgement, then "spoken") and keeps what it was asked to say.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "device/comm_script.h"
#include "device/device.h"
#include "device/task.h"
#include "platform/cable.h"

namespace vdev {

// One thing the device was asked to say.
struct Heard {
    bool number = false;
    std::string text;    // code page 850, as it came (text requests)
    uint8_t mode = 0;    // reading mode 0 to 3 (text requests)
    uint32_t value = 0;  // the number (number requests)
    uint8_t format = 0;  // 0 ordinary, 2 a year (number requests)

    // "Verzeichnis", "ü/1" (a mode other than 0), "#2001", "#2001/2": UTF-8.
    std::string str() const;
};

class CommDevice {
   public:
    CommDevice(plat::CableEnd& end, CommScript script)
        : link(end, true), script_(std::move(script)) {}

    // Forever: wait for a PC, play the script to it; after a broken link wait
    // for the next set-up and go on with the script. Once the script is
    // played the device goes on answering what the PC sends.
    Task<void> run();

    bool script_done() const { return next_ >= script_.steps.size(); }
    const std::vector<Heard>& heard() const { return heard_; }
    std::vector<std::string> heard_str() const;  // Heard::str of each, in order
    void clear_heard() { heard_.clear(); }

    DeviceLink link;
    // Called once when every step of the script has been played.
    std::function<void()> on_script_done;
    // Called for every request as it arrives.
    std::function<void(const Heard&)> on_heard;

    unsigned connections = 0;
    unsigned closings = 0;         // closing blocks answered
    std::vector<std::string> odd;  // PC blocks the device did not expect (hex)

   private:
    Task<void> serve();
    // Answers the PC's blocks after a device block until the command is done.
    Task<bool> answer_pc(bool key_event);
    enum class Asked : uint8_t { speech, closing, other };
    Task<int> answer(uint8_t code, Asked what);
    void record(const Block& b);
    void finish_script();

    CommScript script_;
    std::size_t next_ = 0;
    std::vector<Heard> heard_;
    bool done_called_ = false;
    // Pending faults.
    unsigned no_done_ = 0, damaged_ = 0;
    struct WrongAck {
        Block bytes;
        CommStep::AckTarget target;
    };
    std::deque<WrongAck> wrong_acks_;
    Block last_wrong_{};
    bool silent_pending_ = false;
    uint32_t silent_ms_ = 0;
    bool withheld_done_ = false;
};

// tivoxsim's script mode: plays the script file against the PC on `end` and
// prints to `out` what the device was asked to say, in order. `pump` runs
// the line: it resumes what waits on `end` once something has happened (or
// its deadline passed), and returns false when the line is gone. Returns 0
// when the script was played, 1 when it cannot be read (the reason on
// `err`), 2 when the line went away first.
int tivoxsim_play_script(const char* script_path, plat::CableEnd& end,
                         const std::function<bool()>& pump, std::FILE* out = stdout,
                         std::FILE* err = stderr);

}  // namespace vdev
