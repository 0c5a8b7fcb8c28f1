// SPDX-License-Identifier: GPL-3.0-or-later
// The virtual tivox in tivoxcom's conversation: it plays a script of chords
// and blocks, answers every PC block, answers each speech request twice (the
// acknowledgement, then "spoken") and keeps what it was asked to say. It
// keeps files in its working memory and Fixspeicher, takes the files the PC
// sends and sends files of its own.
//
// For tests, the device's side of file transfers:
//
// - Memory. `store.memory` holds `ram`, `free` and `avail` as the memory
//   report gives them (defaults 2 MiB, 2 MiB, 512 KiB). The device answers the
//   memory query 00 0C with F1 0E and then the report 00 0D at once. A kept
//   file takes its cost from the memory it went to (FileStore::cost: length
//   + 16 in the Fixspeicher; length + 16 + 12 per hypertext record in the
//   working memory).
// - Reorganising. On F7 08 the device answers F1 0E, works for
//   `transfer_config.reorganise_ms` (default 500) and then sends F1 0E;
//   `avail` moves into `free`.
// - Files from the PC. On a header 00 01 the device answers F1 0E, takes
//   `transfer_config.decision_ms` (default 20) and sends the go-ahead F2 0D,
//   or the refusal F3 0C when the file does not fit (header byte 19 non-zero:
//   the Fixspeicher, else the working memory) or `refuse_next` is non-zero
//   (it counts down). After a go-ahead it acknowledges every hypertext and
//   data block with F1 0E and keeps the file once the announced records and
//   length have arrived or a 04 block came: then it is the last entry of
//   `store.files` (name from header bytes 20 to 31 up to a zero, without
//   blanks, or "DATEI" and a number when the PC sent none or no DOS name;
//   header bytes 8 to 19 in `info`; the data stream with its escapes as it
//   came, cut to the announced length). A transfer that breaks off is
//   dropped and listed as failed.
// - Files to the PC. A script step `send` (make_send_step in comm_script.h)
//   sends header 00 01 (length = the stream's size, the record count,
//   `info` in bytes 8 to 19, the name as "ABC     .TXT" in 20 to 31), waits
//   for F1 0E and the PC's decision, then sends the hypertext records in 02
//   blocks and the stream in 03 blocks, the last one as 04 (a file of length
//   0 sends one empty 04 block), each after the PC's F1 0E for the one
//   before. A refusal ends the transfer, and the script goes on. When the
//   link breaks during the transfer the device sends the whole file again
//   once the link is up again. `send_back` sends a kept file.
// - Faults: the script's `fault STEP...` steps (comm_script.h), played once
//   each, at the next transfer step of that name.
// - Every transfer, done, refused or failed, is appended to `transfers` and
//   passed to `on_transfer` (with the kept file for one the device took).
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "device/comm_script.h"
#include "device/console_lines.h"
#include "device/device_link.h"
#include "device/file_store.h"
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

// One file transfer as the device saw it.
struct Transfer {
    enum class Dir : uint8_t { to_pc, from_pc };
    enum class Result : uint8_t { done, refused, failed };
    Dir dir = Dir::to_pc;
    Result result = Result::done;
    std::string name;    // code page 850
    uint32_t bytes = 0;  // data stream bytes moved (escapes included)
    uint64_t ms = 0;     // from the header to the last answer
    bool flash = false;  // from the PC into the Fixspeicher

    // "to the PC: BRIEF.TXT, 120 bytes in 0.35 s" and the like (UTF-8).
    std::string str() const;
    // The same in the user's language, for the keyboard mode's screen (the
    // script mode's lines stay as they are, for what reads them).
    std::string text() const;
};

struct TransferConfig {
    uint32_t decision_ms = 20;     // time to decide on a header
    uint32_t reorganise_ms = 500;  // time to reorganise the Fixspeicher
    unsigned refuse_next = 0;      // refuse this many of the next files from the PC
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
    // A fault made the device fall silent for good: it plays no more.
    bool silent_for_good() const { return link.faults.silent || link.fallen_silent(); }

    // Live play (tivoxsim's keyboard mode): steps are added while the device
    // runs, and with nothing to press it sends "nothing to do" (FA 05) every
    // keep_alive_ms, so that the PC keeps the link; 0: a script that ends.
    void push_step(CommStep s) { script_.steps.push_back(std::move(s)); }
    uint32_t keep_alive_ms = 0;
    // True while the link to a PC is up.
    bool linked() const { return linked_; }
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
    unsigned cut_off = 0;          // key commands a broken link ended before their closing
    std::vector<std::string> odd;  // PC blocks the device did not expect (hex)

    // File transfers (see the top of this file).
    FileStore store;
    TransferConfig transfer_config;
    std::vector<Transfer> transfers;
    unsigned memory_queries = 0, reorganisations = 0;
    // Called after every transfer; `kept` is the file the device took from
    // the PC (else nullptr).
    std::function<void(const Transfer&, const DeviceFile* kept)> on_transfer;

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
    bool linked_ = false;
    Task<bool> idle();
    // Pending faults.
    unsigned no_done_ = 0, damaged_ = 0;
    struct WrongAck {
        Block bytes;
        CommStep::AckTarget target;
    };
    std::deque<WrongAck> wrong_acks_;
    Block last_wrong_{};
    // Transfers.
    Task<bool> answer_blocks(bool key_event);
    Task<int> send_step(Block b, TransferStep st, unsigned n);
    Task<int> answer_step(uint8_t code, TransferStep st, unsigned n);
    Task<void> fall_silent(uint32_t ms);
    Task<int> memory_query();
    Task<int> reorganise();
    Task<int> file_header(const Block& b);
    Task<int> file_block(const Block& b);
    Task<int> send_file(const DeviceFile& f);
    Task<int> expect_ack(TransferStep after);
    void keep_incoming();
    void drop_incoming(const char* why);
    void report(const Transfer& t, const DeviceFile* kept);
    std::deque<CommStep> transfer_faults_;
    struct Incoming {
        bool active = false;
        DeviceFile file;
        uint32_t length = 0, hyp_left = 0;
        unsigned hyp_blocks = 0, data_blocks = 0;
        uint64_t start_ms = 0;
    } incoming_;
    unsigned unnamed_ = 0;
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
                         const std::function<bool()>& pump, const LineOut& out = stdout,
                         const LineOut& err = stderr);

// The same, also printing every transfer to `out` and, when `received_dir`
// is given, writing each file the device took into it in the device's form
// (file_store.h).
struct PlayOptions {
    std::string received_dir;
    // Also told of every request, after it was printed (tivoxsim's voice).
    std::function<void(const Heard&)> on_heard;
    // Once the script is played: with `stay` the device goes on answering
    // the PC, keeps the link with "nothing to do" (FA 05) every
    // keep_alive_ms and answers every new set-up, until `pump` returns false
    // (then the result is 0); without it tivoxsim_play_script returns at once.
    bool stay = false;
    uint32_t keep_alive_ms = 1000;
    // Called once, when the script has been played, or when the device has
    // fallen silent for good and can play no more of it.
    std::function<void()> on_played;
};
// What tivoxsim does after each transfer: prints "file " and Transfer::str()
// to `out` and, with a `received_dir`, writes a file the device took into it
// (printing "file written to PATH", or the reason it could not on `err`).
// With `translated` its lines are in the user's language (Transfer::text).
std::function<void(const Transfer&, const DeviceFile*)> transfer_printer(const LineOut& out,
                                                                         const LineOut& err,
                                                                         std::string received_dir,
                                                                         bool translated = false);
int tivoxsim_play_script(const char* script_path, plat::CableEnd& end,
                         const std::function<bool()>& pump, const LineOut& out, const LineOut& err,
                         const PlayOptions& options);
// The same with a script loaded already (tivoxsim reads it before it
// starts the command, so that a script it cannot use starts nothing).
int tivoxsim_play_script(CommScript script, plat::CableEnd& end, const std::function<bool()>& pump,
                         const LineOut& out, const LineOut& err, const PlayOptions& options);

}  // namespace vdev
