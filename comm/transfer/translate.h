// SPDX-License-Identifier: GPL-3.0-or-later
// The character translation of a file's data stream between the device and
// the PC. The device ends a line with 0x0D, writes an empty line between
// paragraphs as 0x0B, uses code page 850 and escapes with 0x00 (0x00 0x01 is
// a data byte 0x00, 0x00 x a position mark). On the PC a text file has
// 0x0D 0x0A line ends and, in ANSI mode, Windows-1252 characters; in UTF-8
// mode it is a Linux text file: 0x0A line ends and UTF-8 characters. File
// names, information files and speech texts are never translated.
//
// Both directions work byte by byte while the data streams through the
// blocks: `DeviceToPc` takes one device byte at a time, `PcToDevice` reads
// PC bytes from a source and gives the device bytes, with its own look-ahead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace tivox {

// The transfer mode, fixed at start-up: text (the default), ANSI (text plus
// code-page translation), binary (no translation but the 0x00 escapes) or
// UTF-8 (0x0A line ends and UTF-8 characters on the PC).
enum class XferMode : uint8_t { text, ansi, binary, utf8 };
// The mode the switches give: binary wins over ANSI and UTF-8.
XferMode xfer_mode();

// Code page 850 byte 0x80 + k -> Windows-1252 byte (device to PC).
extern const uint8_t ansasc[128];
// Windows-1252 byte 0x80 + k -> code page 850 byte (PC to device).
extern const uint8_t ascans[128];

// Device to PC. Feed every byte of the data stream to put(); it says what to
// write to the PC file and whether a position mark was met, and keeps the
// device position (the recorded length once the stream has ended).
class DeviceToPc {
   public:
    explicit DeviceToPc(XferMode mode) : mode_(mode) {}

    struct Out {
        uint8_t n = 0;       // bytes to write, pc[0 .. n-1]
        uint8_t pc[4] = {};  // (at most 4: 0x0B in text mode, a character in UTF-8)
        bool mark = false;   // a position mark: code `code` at device position `at`
        uint8_t code = 0;
        uint32_t at = 0;
    };
    Out put(uint8_t b);

    // Device position so far: every byte counts one, but of two device line
    // ends in direct succession the second counts nothing (all modes but
    // binary), as they go back to the device as one 0x0B.
    uint32_t position() const { return pos_; }

   private:
    XferMode mode_;
    bool escape_ = false;  // the previous byte was the escape byte 0x00
    bool cr_ = false;      // the previous byte was a 0x0D handled as a line end
    uint32_t pos_ = 0;
};

// The send rules of UTF-8 mode, one PC byte at a time. A line end 0x0A, or
// 0x0D 0x0A as in text mode (also a 0x0D alone), sends 0x0D; 0x0A 0x0A and
// 0x0D 0x0A 0x0D 0x0A send one 0x0B. A UTF-8 character sends its code page
// 850 byte; one that code page 850 lacks a close form (plain quotation
// marks for typographic ones, a hyphen-minus for dashes, "..." for the
// ellipsis, "EUR" for the euro sign) or '?'. A byte that is no part of valid
// UTF-8 is taken as the Windows-1252 character it is, so that older files
// keep their umlauts. A byte-order mark at the start of the file is
// dropped; 0x00 sends 0x00 0x01.
//
// put() takes the next byte and writes the device bytes it settles into
// dev, finish() those still open at the end of the file; both return their
// count. An escape pair 0x00 0x01 always comes out whole, in one call.
class Utf8Sender {
   public:
    // Room dev must have for one call.
    static constexpr int MAX_OUT = 24;

    int put(uint8_t b, uint8_t* dev);
    int finish(uint8_t* dev);

    // True when nothing is held back and the start is past: a byte below
    // 0x80 other than 0x0A and 0x0D then sends just itself (0x00 its pair).
    bool idle() const { return have_ == 0 && line_ == LINE_NONE && !start_; }

    // Appends to dev[n..] the device bytes of character u, which is neither
    // a line end nor a byte-order mark at the start (at most 3).
    static void character(char32_t u, uint8_t* dev, int& n);

   private:
    void item(char32_t u, uint8_t* dev, int& n);
    void flush_sequence(uint8_t* dev, int& n);

    // How much of a line end is open.
    enum Line : uint8_t { LINE_NONE, LINE_CR, LINE_CR_LF, LINE_CR_LF_CR, LINE_LF };
    uint8_t seq_[4] = {};  // a UTF-8 sequence under way
    uint8_t have_ = 0, need_ = 0;
    Line line_ = LINE_NONE;
    bool start_ = true;  // nothing taken yet: a byte-order mark is dropped
};

// PC to device. next() reads PC bytes from `source` (which answers the next
// byte, or -1 at the end of the file; after -1 it is not asked again) and
// gives the device bytes of one step: 0x00 becomes 0x00 0x01, a line end
// 0x0D 0x0A one 0x0D, 0x0D 0x0A 0x0D 0x0A one 0x0B (text and ANSI mode); in
// UTF-8 mode the rules of Utf8Sender.
class PcToDevice {
   public:
    PcToDevice(XferMode mode, std::function<int()> source)
        : mode_(mode), source_(std::move(source)) {}

    // Writes 1 or 2 device bytes into dev and returns their count (2 only
    // for the escape pair 0x00 0x01); 0 at the end of the file.
    int next(uint8_t dev[2]);

   private:
    int read();
    void unread(const uint8_t* b, int n);
    int next_utf8(uint8_t dev[2]);

    XferMode mode_;
    std::function<int()> source_;
    bool ended_ = false;
    uint8_t back_[4] = {};  // bytes looked at that are read again, in order
    int nback_ = 0;
    // UTF-8 mode: device bytes settled and not yet given.
    Utf8Sender utf8_;
    uint8_t queue_[Utf8Sender::MAX_OUT] = {};
    int queued_ = 0, given_ = 0;
    bool finished_ = false;
};

// Length on the device of a PC file handed over in pieces of any size, by
// the rules of PcToDevice, counted in 64 bits: every byte one, a 0x00 two, a
// line end 0x0D 0x0A one, two line ends 0x0D 0x0A 0x0D 0x0A one (text and
// ANSI mode); in UTF-8 mode the bytes Utf8Sender gives. Made for long files:
// the pieces are scanned, not stepped through byte by byte.
class DeviceCount {
   public:
    explicit DeviceCount(XferMode mode)
        : text_(mode != XferMode::binary), utf8_(mode == XferMode::utf8) {}

    void feed(const uint8_t* p, std::size_t n);
    // The length once the whole file has been fed (a line end left open at
    // the end of the file is settled as PcToDevice settles it).
    uint64_t total() const;

   private:
    void feed_utf8(const uint8_t* p, std::size_t n);

    // How much of 0x0D 0x0A 0x0D is open at the end of what was fed.
    enum State : uint8_t { NONE, OPEN_CR, OPEN_CR_LF, OPEN_CR_LF_CR };
    bool text_, utf8_;
    State state_ = NONE;
    uint64_t bytes_ = 0, zeros_ = 0, saved_ = 0;
    Utf8Sender sender_;  // UTF-8 mode; bytes_ then counts what it gave
};

// Length on the device of the PC file that `source` reads, by the rules of
// PcToDevice. `progress` (may be empty) is called after every byte read,
// with the count of bytes read so far.
uint32_t device_length(XferMode mode, std::function<int()> source,
                       const std::function<void(uint32_t)>& progress = {});

}  // namespace tivox
