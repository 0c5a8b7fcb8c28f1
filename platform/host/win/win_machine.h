// The host PC under the programs on Windows: COM1 to COM4 are UART models
// over Windows' serial lines, the tick counter runs on the performance
// counter, the keyboard is the console (raw key events) or standard input's
// bytes when that is a pipe or a file, output is UTF-16 on a console and
// UTF-8 bytes when it is redirected.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <condition_variable>
#include <mutex>

#include "platform/host/win/win_line.h"
#include "platform/machine.h"
#include "platform/uart.h"

namespace plat {

// The serial lines in COM order: TIVOX_PORTS (names separated by commas,
// COM7 or \\.\COM7) if it is set, otherwise Windows' COM1 to COM4 up to the
// highest of them that Windows has.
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
    struct Port {
        Port(const std::string& path, LineSettings s, uint8_t mcr);
        std::string path;
        std::unique_ptr<WinLine> line;
        Uart8250 uart;
    };
    Port* port_at(uint16_t io);
    void out(std::string_view utf8);
    void raw_mode(bool on);
    // Takes what the keyboard has; waits up to wait_ms (-1: until a key).
    void fill_keys(int wait_ms);
    void console_event();
    bool pipe_bytes(int wait_ms);

    // Standard input that is no console (a pipe, a file) is read by a thread
    // of its own: Windows has no wait with a time-out on an anonymous pipe
    // (and Wine's pipes cannot even be peeked at).
    struct Reader {
        std::mutex m;
        std::condition_variable cv;
        std::deque<uint8_t> bytes;
        bool end = false;
    };
    std::shared_ptr<Reader> reader_;

    std::vector<std::unique_ptr<Port>> ports_;
    uint64_t start_ns_;
    void* in_ = nullptr;   // HANDLE of standard input
    void* out_ = nullptr;  // HANDLE of standard output
    bool in_console_ = false, out_console_ = false;
    unsigned long cooked_mode_ = 0;
    bool raw_ = false;
    std::deque<uint8_t> input_;  // bytes from a pipe, not yet keys
    std::deque<int> keys_;
    bool input_end_ = false;
    bool cursor_hidden_ = false;
    bool line_open_ = false;
    bool tone_on_ = false;
    bool console_failed_ = false;
    char16_t high_surrogate_ = 0;
};

}  // namespace plat
