// SPDX-License-Identifier: GPL-3.0-or-later
// The host PC under the programs: COM1 to COM4 are UART models over host
// serial lines, the tick counter runs on the monotonic clock, the keyboard
// is the terminal (raw while keys are polled) or standard input's bytes.
// The same on every system: what differs stands behind backend.h.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine.h"
#include "platform/uart.h"

namespace plat {

namespace host {
class Console;  // the system's (backend.h)
}  // namespace host

// The host's serial lines in COM order: the setting TIVOX_PORTS (paths
// separated by commas; "unix:PATH" names a virtual cable) if it is set,
// otherwise the ports the system finds (host::found_ports), at most four.
std::vector<std::string> host_port_list();

class HostMachine final : public Machine {
   public:
    HostMachine();  // ports from host_port_list()
    explicit HostMachine(std::vector<std::string> ports);
    ~HostMachine() override;
    HostMachine(const HostMachine&) = delete;
    HostMachine& operator=(const HostMachine&) = delete;

    uint8_t io_read(uint16_t port) override;
    void io_write(uint16_t port, uint8_t value) override;
    uint32_t ticks() override;

    bool key_waiting() override;
    int key_read() override;
    int stdin_byte() override;

    void console(std::string_view cp850) override;
    void cursor(bool visible) override;
    void tone(unsigned hz) override;
    void delay_ms(unsigned ms) override;

    unsigned port_count() const { return static_cast<unsigned>(ports_.size()); }
    const std::string& port_path(unsigned k) const { return ports_[k]->path; }
    Uart8250& uart(unsigned k) { return ports_[k]->uart; }

   private:
    // A host serial line, or a virtual cable ("unix:PATH").
    struct Port {
        Port(const std::string& path, LineSettings s, uint8_t mcr);
        std::string path;
        std::unique_ptr<LineBackend> line;
        Uart8250 uart;
    };
    Port* port_at(uint16_t io);

    void out(std::string_view text);

    // Keyboard.
    bool fill_input(int wait_ms);  // reads what stdin has; false at its end
    bool next_input(int wait_ms, uint8_t& b);
    void parse_keys();
    void parse_escape();
    void parse_utf8(uint8_t lead);

    std::vector<std::unique_ptr<Port>> ports_;
    uint64_t start_ns_;

    std::unique_ptr<host::Console> con_;
    bool stdin_tty_, stdout_tty_;
    std::deque<uint8_t> input_;  // bytes read from stdin, not yet keys
    std::deque<int> keys_;       // keys ready, extended ones as 0 and the scan code
    bool input_end_ = false;
    bool cursor_hidden_ = false;
    bool line_open_ = false;  // text on the terminal after the last line end
    bool tone_on_ = false;
};

}  // namespace plat
