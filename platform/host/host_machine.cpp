// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/host/host_machine.h"

#include <cstdio>
#include <cstdlib>

#include "platform/cp850.h"
#include "platform/host/backend.h"
#include "platform/host/report.h"
#include "platform/host/restore.h"
#include "platform/host/trace.h"
#include "platform/host/wire.h"
#include "platform/settings.h"
#include "platform/utf8.h"

namespace plat {

namespace {

// What the UART model and the line start with: 9600 Bd 8N1, DTR and RTS on
// (as the kernel leaves a line it opens), so that the first RTS toggle of a
// handshake is a real change on the wire.
constexpr LineSettings start_settings{};
constexpr uint8_t start_mcr = MCR_DTR | MCR_RTS;

}  // namespace

std::vector<std::string> host_port_list() {
    const char* env = std::getenv("TIVOX_PORTS");
    if (!env) return host::found_ports();
    std::vector<std::string> paths = split_list(env);
    if (paths.size() > com_bases.size()) {
        paths.resize(com_bases.size());
        host::report(
            "TIVOX_PORTS nennt mehr als vier Schnittstellen; nur die ersten vier "
            "(COM1 bis COM4) werden benutzt.");
    }
    return paths;
}

HostMachine::Port::Port(const std::string& p, LineSettings s, uint8_t mcr)
    : path(p),
      line(cable_socket_path(p).empty() ? host::open_line(p, s, mcr)
                                        : std::make_unique<CableLine>(p, s, mcr)),
      uart(*line, s, mcr) {}

HostMachine::HostMachine() : HostMachine(host_port_list()) {}

HostMachine::HostMachine(std::vector<std::string> ports)
    : start_ns_(monotonic_ns()),
      con_(host::make_console()),
      stdin_tty_(con_->input_is_terminal()),
      stdout_tty_(con_->output_is_terminal()) {
    host::install_signal_handlers();
    trace::start(host::program_name(), &ports);
    if (ports.size() > com_bases.size()) ports.resize(com_bases.size());
    for (const auto& p : ports)
        ports_.push_back(std::make_unique<Port>(p, start_settings, start_mcr));
    bda.set_ports(static_cast<unsigned>(ports_.size()));
}

HostMachine::~HostMachine() {
    ports_.clear();  // every line gets back what it had
    con_->raw_keys(false);
    if (cursor_hidden_) cursor(true);
    // The programs begin each line with its line end ("\n\r"), so their last
    // one (a status line, "PC wartet. ...") is still open when they end.
    if (line_open_) {
        line_open_ = false;
        host::register_open_line(false);
        out("\r\n");
    }
}

HostMachine::Port* HostMachine::port_at(uint16_t io) {
    uint16_t base = io & ~uint16_t{7};
    for (std::size_t k = 0; k < ports_.size(); ++k)
        if (com_bases[k] == base) return ports_[k].get();
    return nullptr;
}

uint8_t HostMachine::io_read(uint16_t port) {
    Port* p = port_at(port);
    return p ? p->uart.read(static_cast<uint8_t>(port & 7)) : 0xFF;  // nothing on the bus
}

void HostMachine::io_write(uint16_t port, uint8_t value) {
    if (Port* p = port_at(port)) p->uart.write(static_cast<uint8_t>(port & 7), value);
}

uint32_t HostMachine::ticks() {
    return ticks_after_ns(monotonic_ns() - start_ns_);
}

// ---- keyboard ----

bool HostMachine::fill_input(int wait_ms) {
    if (input_end_) return false;
    uint8_t buf[64];
    long n = con_->read_input(buf, sizeof buf, wait_ms);
    if (n > 0) input_.insert(input_.end(), buf, buf + n);
    if (n >= 0) return true;
    input_end_ = true;
    return false;
}

// The next input byte, waiting at most wait_ms for it.
bool HostMachine::next_input(int wait_ms, uint8_t& b) {
    if (input_.empty()) fill_input(wait_ms);
    if (input_.empty()) return false;
    b = input_.front();
    input_.pop_front();
    return true;
}

namespace {

// How long the rest of an escape sequence may take to arrive after its ESC.
constexpr int escape_wait_ms = 25;

int csi_tilde_key(int n) {
    switch (n) {
        case 1:
        case 7:
            return 71;  // Home
        case 2:
            return 82;  // Insert
        case 3:
            return 83;  // Delete
        case 4:
        case 8:
            return 79;  // End
        case 5:
            return 73;  // Page up
        case 6:
            return 81;  // Page down
        case 11:
        case 12:
        case 13:
        case 14:
        case 15:
            return 59 + (n - 11);  // F1-F5
        case 17:
        case 18:
        case 19:
        case 20:
        case 21:
            return 64 + (n - 17);  // F6-F10
        case 23:
            return 133;  // F11
        case 24:
            return 134;  // F12
        default:
            return -1;
    }
}

int final_key(uint8_t f) {
    switch (f) {
        case 'A':
            return 72;
        case 'B':
            return 80;
        case 'C':
            return 77;
        case 'D':
            return 75;
        case 'H':
            return 71;
        case 'F':
            return 79;
        case 'P':
            return 59;
        case 'Q':
            return 60;
        case 'R':
            return 61;
        case 'S':
            return 62;
        default:
            return -1;
    }
}

}  // namespace

// After an ESC: a lone ESC is the key 27; ESC [ ... and ESC O x are the
// terminal's codes for function and cursor keys and become 0 + scan code;
// sequences we do not know are dropped, never taken as ESC.
void HostMachine::parse_escape() {
    uint8_t b;
    if (!next_input(escape_wait_ms, b)) {
        keys_.push_back(27);
        return;
    }
    int key = -1;
    if (b == 'O') {
        if (!next_input(escape_wait_ms, b)) return;
        key = final_key(b);
    } else if (b == '[') {
        int first = -1, n = 0;
        bool linux_fkey = false;
        for (int len = 0; len < 32; ++len) {
            if (!next_input(escape_wait_ms, b)) return;
            if (len == 0 && b == '[') {
                linux_fkey = true;  // the Linux console's F1-F5: ESC [ [ A..E
                continue;
            }
            if (linux_fkey) {
                if (b >= 'A' && b <= 'E') key = 59 + (b - 'A');
                break;
            }
            if (b >= '0' && b <= '9') {
                n = n * 10 + (b - '0');
                if (n > 9999) n = 9999;
                continue;
            }
            if (b == ';') {
                if (first < 0) first = n;
                n = 0;
                continue;
            }
            if (b >= 0x20 && b <= 0x3F) continue;  // other parameter bytes
            if (first < 0) first = n;
            if (b == '~')
                key = csi_tilde_key(first);
            else if (b >= 0x40 && b <= 0x7E)
                key = final_key(b);
            break;
        }
    } else if (b == 27) {
        keys_.push_back(27);
        input_.push_front(b);  // may start a sequence itself
        return;
    } else {
        // Alt with a key: the key alone.
        input_.push_front(b);
        return;
    }
    if (key >= 0) {
        keys_.push_back(0);
        keys_.push_back(key);
    }
}

// Terminal input is UTF-8; the programs expect code page 850. A character
// without a code page 850 form is '?'; bytes that are no valid UTF-8 are
// dropped, and a byte that breaks off a sequence is read again on its own.
void HostMachine::parse_utf8(uint8_t lead) {
    int len = utf8::sequence_length(lead);
    if (len == 0) return;  // a stray byte
    std::string seq(1, static_cast<char>(lead));
    for (int k = 1; k < len; ++k) {
        uint8_t b;
        if (!next_input(escape_wait_ms, b)) return;
        bool fits = k == 1 ? utf8::second_byte_fits(lead, b) : (b & 0xC0) == 0x80;
        if (!fits) {
            input_.push_front(b);
            return;
        }
        seq.push_back(static_cast<char>(b));
    }
    std::size_t i = 0;
    long u = utf8::next(seq, i);
    if (u < 0) return;
    int c = cp850::from_unicode(static_cast<char32_t>(u));
    keys_.push_back(c < 0 ? '?' : c);
}

void HostMachine::parse_keys() {
    while (!input_.empty()) {
        uint8_t b = input_.front();
        input_.pop_front();
        // From a pipe the bytes are the keys, 0 + scan code included.
        bool terminal = stdin_tty_;
        if (terminal && b == 27)
            parse_escape();
        else if (terminal && b == 127)
            keys_.push_back(8);  // the terminal's backspace
        else if (terminal && b >= 0x80)
            parse_utf8(b);
        else
            keys_.push_back(b);
    }
}

bool HostMachine::key_waiting() {
    con_->raw_keys(true);
    if (keys_.empty()) {
        fill_input(0);
        parse_keys();
    }
    return !keys_.empty();
}

int HostMachine::key_read() {
    con_->raw_keys(true);
    while (keys_.empty()) {
        if (input_.empty() && input_end_) return -1;
        fill_input(-1);
        parse_keys();
    }
    int k = keys_.front();
    keys_.pop_front();
    return k;
}

int HostMachine::stdin_byte() {
    con_->raw_keys(false);  // an answer is typed as a line, with echo
    if (!input_.empty()) {
        uint8_t b = input_.front();
        input_.pop_front();
        return b;
    }
    if (input_end_) return -1;
    for (;;) {
        uint8_t c;
        long n = con_->read_input(&c, 1, -1);
        if (n == 1) return c;
        if (n < 0) break;
    }
    input_end_ = true;
    return -1;
}

// ---- console ----

void HostMachine::console(std::string_view cp850) {
    std::string utf8 = cp850::to_utf8(cp850);
    std::fflush(stdout);  // keep order with anything written through stdio
    out(utf8);
    if (!stdout_tty_) return;
    // Whether text follows the last line end: "\r" alone goes back to the
    // start of the same line, whose text still stands.
    bool open = line_open_;
    for (char c : cp850) {
        if (c == '\n')
            open = false;
        else if (c != '\r')
            open = true;
    }
    if (open != line_open_) host::register_open_line(open);
    line_open_ = open;
}

void HostMachine::out(std::string_view text) {
    con_->write(text);
}

void HostMachine::cursor(bool visible) {
    cursor_hidden_ = !visible;
    host::register_cursor_hidden(cursor_hidden_ && stdout_tty_);
    if (!stdout_tty_) return;
    std::fflush(stdout);
    con_->show_cursor(visible);
}

void HostMachine::tone(unsigned hz) {
    bool start = hz != 0 && !tone_on_;
    tone_on_ = hz != 0;
    if (start && stdout_tty_) {
        std::fflush(stdout);
        out("\a");
    }
}

void HostMachine::delay_ms(unsigned ms) {
    host::sleep_ns(static_cast<uint64_t>(ms) * 1000000u);
}

}  // namespace plat
