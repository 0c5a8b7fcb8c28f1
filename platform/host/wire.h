// SPDX-License-Identifier: GPL-3.0-or-later
// The virtual cable: one ordered byte stream over a local socket (the
// system's: backend.h) between a program's COM port and tivoxsim, carrying the data and the
// modem lines and line settings of both ends, so that the hardware
// handshake, the port search and a rate step work without hardware.
//
// On the stream every data byte stands for itself, except 0xFF, which
// starts a message:
//   FF FF           the data byte 0xFF
//   FF 01 m         the sender's modem outputs: bit 0 DTR, bit 1 RTS
//   FF 02 lo hi lc  the sender's line settings: divisor, line control
// Each end wires the other's RTS to its CTS (a null-modem cable). A data
// byte sent with other settings than the receiver's is garbled as a real
// line garbles it (garble(), beside LineSettings in platform/uart.h).
//
// A COM port names a cable as "unix:PATH" in TIVOX_PORTS.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/backend.h"
#include "platform/host/quiet.h"
#include "platform/uart.h"

namespace plat {

enum : uint8_t { WIRE_ESC = 0xFF, WIRE_MODEM = 0x01, WIRE_SETTINGS = 0x02 };
enum : uint8_t { WIRE_DTR = 0x01, WIRE_RTS = 0x02 };

// The socket path of a port named "unix:PATH"; empty for any other name.
std::string cable_socket_path(const std::string& port);

// One connected end of the stream: encodes what this end does, decodes what
// the other end did. Non-blocking, and it never waits: what the socket has
// no room for is held and goes out at the next flush() (the program's
// transmitter reports full meanwhile, the device's is not idle); check
// connected().
class WireStream {
   public:
    WireStream(host::Handle fd, std::string trace_name);
    ~WireStream();
    WireStream(const WireStream&) = delete;
    WireStream& operator=(const WireStream&) = delete;

    bool connected() const { return fd_ != host::no_handle; }
    host::Handle fd() const { return fd_; }

    // What arrived and was not taken yet is held up to this many data bytes;
    // beyond that the stream is not read until some are taken (a peer that
    // floods it waits, as a sender on a full line).
    static constexpr std::size_t max_rx = 64 * 1024;

    // Reads what has arrived, as far as there is room; true when something
    // did or the far end left (either is a change), false when nothing
    // happened.
    bool pump();
    bool has_data() const { return !rx_.empty(); }
    std::size_t buffered() const { return rx_.size(); }
    uint8_t take() {
        uint8_t b = rx_.front();
        rx_.pop_front();
        return b;
    }
    void drop_data() { rx_.clear(); }
    uint8_t far_modem() const { return far_modem_; }
    uint32_t far_rts_changes() const { return far_rts_changes_; }

    // Hands held output to the socket; true when none is left.
    bool flush();
    std::size_t held() const { return out_.size(); }

    void send_data(uint8_t b);
    void send_modem(uint8_t m);
    // What has arrived so far was heard with the old settings.
    void set_settings(const LineSettings& s);
    const LineSettings& settings() const { return own_; }

   private:
    void send(const uint8_t* p, std::size_t n);
    void decode(uint8_t b);
    void hang_up();

    host::Handle fd_;
    std::string trace_name_;
    LineSettings own_{}, far_{};
    uint8_t far_modem_ = 0, own_modem_ = 0xFF;
    uint32_t far_rts_changes_ = 0;
    std::deque<uint8_t> rx_;
    std::vector<uint8_t> out_;      // held output, in order
    uint64_t out_progress_ns_ = 0;  // when the socket last took some of it
    // Decoder: bytes of the message being read.
    std::array<uint8_t, 4> msg_{};
    unsigned msg_len_ = 0, msg_need_ = 0;
    bool in_msg_ = false;
};

// A COM port's far side over the cable, for the host machine. The socket is
// connected at the first register access, as a host line is opened.
class CableLine final : public LineBackend {
   public:
    CableLine(std::string name, LineSettings initial, uint8_t mcr);
    ~CableLine() override;

    void configure(const LineSettings& s) override;
    void modem(uint8_t mcr) override;
    bool cts() override;
    bool rx_ready() override;
    uint8_t rx_take() override;
    // Full while the socket has no room: the bytes it did not take wait and
    // go out at the next status reads, so the programs' own polls (which
    // look at the clock and the keyboard) do the waiting.
    bool tx_empty() override;
    void tx_put(uint8_t byte) override;

    const std::string& name() const { return name_; }
    bool is_open() const { return wire_ && wire_->connected(); }

   private:
    bool open_cable();
    host::Handle wait_fd() const;
    bool news(bool got);

    std::string name_, path_;
    std::unique_ptr<WireStream> wire_;
    bool tried_ = false, reported_ = false;
    uint64_t last_try_ns_ = 0;
    static constexpr uint64_t retry_ns = 1000000000;  // a new connect once a second
    LineSettings settings_;
    uint8_t mcr_;
    bool cts_last_ = false;
    QuietWait quiet_;
};

}  // namespace plat
