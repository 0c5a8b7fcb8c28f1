// SPDX-License-Identifier: GPL-3.0-or-later
// The device's end of the virtual cable (see platform/host/wire.h), for
// tivoxsim: an AF_UNIX stream socket on both hosts (cable_listener.cpp on
// POSIX, win/cable_listener.cpp on Windows).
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
// connect. Only programs of the same user are served: on POSIX the
// listener checks each peer's credentials; on Windows, which tells a socket
// no peer's user, the access list of the folder the socket lies in is the
// guard (tivoxsim lays it in a private folder: sim_host.h).
class CableListener final : public CableEnd {
   public:
    // Listens on `path`. An old socket nobody listens on is replaced; any
    // other file there is left alone and the listen fails. Check ok().
    explicit CableListener(std::string path);
    ~CableListener() override;

    bool ok() const { return listen_fd_ != host::no_handle; }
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
    host::Handle listen_fd_ = host::no_handle;  // POSIX: a descriptor; Windows: a SOCKET
    bool made_ = false;                         // the socket file is ours to remove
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
