// SPDX-License-Identifier: GPL-3.0-or-later
// The device's end of the virtual cable (see platform/host/wire.h), for
// tivoxsim.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "device/host/armed_wait.h"
#include "platform/cable.h"
#include "platform/host/wire.h"

namespace plat {

// The device's end of the cable, for tivoxsim: it listens on a socket path
// and serves one program at a time; when a program leaves, the next one may
// connect. Only programs of the same user are served.
class CableListener final : public CableEnd {
   public:
    // Listens on `path`. An old socket nobody listens on is replaced; any
    // other file there is left alone and the listen fails. Check ok().
    explicit CableListener(std::string path);
    ~CableListener() override;

    bool ok() const { return listen_fd_ >= 0; }
    // "<call>: <errno text>" of a failed listen.
    const std::string& failure() const { return failure_; }
    const std::string& path() const { return path_; }

    uint64_t now_us() override;
    void configure(const LineSettings& s) override;
    bool rx_avail() override;
    uint8_t rx_get() override;
    void rx_flush() override;
    void tx_put(uint8_t byte) override;
    bool tx_idle() override;  // nothing held for a full socket
    void set_cts(bool level) override;
    bool cts() override { return cts_; }
    bool rts() override;
    uint32_t rts_changes() override;
    bool has_modem_lines() override { return true; }
    void arm(uint8_t mask, uint64_t deadline_us, std::coroutine_handle<> h) override;

    // As HostCableEnd::step: waits at most max_wait_ms for the armed
    // condition or its deadline, then resumes the armed handle once.
    bool step(int max_wait_ms);

   private:
    void accept_one();
    void pump();
    uint32_t counted_rts();
    bool condition_holds();

    std::string path_, failure_;
    int listen_fd_ = -1;
    bool made_ = false;  // the socket file is ours to remove
    std::unique_ptr<WireStream> wire_;
    uint64_t start_ns_ = 0;
    LineSettings settings_{};
    bool cts_ = false;
    // The PC's RTS changes over all connections.
    uint32_t rts_changes_ = 0, rts_seen_ = 0;
    std::size_t taken_since_wait_ = 0;  // data bytes the device took since it last waited

    ArmedWait wait_;
};

}  // namespace plat
