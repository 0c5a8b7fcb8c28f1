/*
 * Backs the emulated PC with Win32 calls. A register access is rounded to a UART base address and
 * goes to that port's UART model, which works on a Windows serial line. Keys flow from console
 * events, or from a reader thread's pipe bytes, into keys_, which key_read empties; stdin_byte
 * bypasses that queue and puts the console back into line mode first. Output arrives in code page
 * 850, is turned into UTF-8 and leaves through out(). Changes to the console are also registered
 * with winhost, so that they can be undone when the destructor does not run.
 */
#include "platform/host/win/win_machine.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <string>
#include <thread>

#include "platform/cp850.h"
#include "platform/host/report.h"
#include "platform/host/trace.h"
#include "platform/host/win/win_restore.h"
#include "platform/settings.h"

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
// For SDK headers that lack the flag. A Windows that does not know it refuses to create the timer,
// and delay_ms then falls back to an ordinary one.
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace plat {

namespace {

// What the UART model and the line start with: 9600 Bd 8N1, DTR and RTS on,
// as on the other hosts.
constexpr LineSettings start_settings{};
constexpr uint8_t start_mcr = MCR_DTR | MCR_RTS;

HANDLE h_of(void* p) {
    return static_cast<HANDLE>(p);
}

// Asks only whether the name is defined and does not open the port, so a port another program is
// using counts as well.
bool dos_device_exists(const wchar_t* name) {
    wchar_t target[512];
    return QueryDosDeviceW(name, target, 512) != 0;
}

// The program's name for the trace: the .exe's base name.
std::string program_name() {
    wchar_t buf[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
    std::wstring p(buf, n);
    auto cut = p.find_last_of(L"\\/");
    if (cut != std::wstring::npos) p.erase(0, cut + 1);
    // Compared without regard to case, so tool.EXE becomes tool. The size test leaves at least one
    // character: a file called just .exe keeps its name.
    if (p.size() > 4 && _wcsicmp(p.c_str() + p.size() - 4, L".exe") == 0) p.resize(p.size() - 4);
    std::string s;
    for (wchar_t c : p) s += c < 0x80 ? static_cast<char>(c) : '_';
    return s;
}

// UTF-8 to UTF-16 in two passes, the first only to learn the length. The length is passed
// explicitly, so no terminating null is counted and w.size() is exactly what has to be written;
// empty text gives an empty string.
std::wstring wide(std::string_view s) {
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

// The scan code the programs expect for a key without a character; -1 for
// keys they do not know.
int scan_of(WORD vk) {
    // F1 to F10 have consecutive key codes and scan codes: F5 gives 59 + 4 = 63. F11 and F12 lie
    // outside that run and are listed below.
    if (vk >= VK_F1 && vk <= VK_F10) return 59 + (vk - VK_F1);
    switch (vk) {
        case VK_F11:
            return 133;
        case VK_F12:
            return 134;
        case VK_UP:
            return 72;
        case VK_DOWN:
            return 80;
        case VK_LEFT:
            return 75;
        case VK_RIGHT:
            return 77;
        case VK_HOME:
            return 71;
        case VK_END:
            return 79;
        case VK_PRIOR:
            return 73;
        case VK_NEXT:
            return 81;
        case VK_INSERT:
            return 82;
        case VK_DELETE:
            return 83;
        default:
            return -1;
    }
}

}  // namespace

std::vector<std::string> host_port_list() {
    const char* env = std::getenv("TIVOX_PORTS");
    if (!env) {
        // Gaps are filled, because a port's place in the list decides which COM number it is: with
        // only COM1 and COM3 present the list is COM1, COM2, COM3, and COM3 stays third.
        int highest = 0;
        for (int k = 1; k <= 4; ++k) {
            const std::wstring name = L"COM" + std::to_wstring(k);
            if (dos_device_exists(name.c_str())) highest = k;
        }
        std::vector<std::string> ports;
        for (int k = 1; k <= highest; ++k) ports.push_back("COM" + std::to_string(k));
        return ports;
    }
    std::vector<std::string> names = split_list(env);
    if (names.size() > com_bases.size()) {
        names.resize(com_bases.size());
        host::report(
            "TIVOX_PORTS nennt mehr als vier Schnittstellen; nur die ersten vier "
            "(COM1 bis COM4) werden benutzt.");
    }
    return names;
}

// The UART keeps working on *line, so line has to be declared before uart in Port: members are
// built in that order and destroyed in reverse.
HostMachine::Port::Port(const std::string& p, LineSettings s, uint8_t mcr)
    : path(p), line(std::make_unique<WinLine>(p, s, mcr)), uart(*line, s, mcr) {}

HostMachine::HostMachine() : HostMachine(host_port_list()) {}

HostMachine::HostMachine(std::vector<std::string> ports) : start_ns_(monotonic_ns()) {
    winhost::install_handlers();
    in_ = GetStdHandle(STD_INPUT_HANDLE);
    out_ = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode;
    // GetConsoleMode succeeds only on a real console, so a pipe, a file or a missing handle leaves
    // the flag false and selects the byte-wise paths.
    in_console_ = in_ && in_ != INVALID_HANDLE_VALUE && GetConsoleMode(h_of(in_), &mode);
    out_console_ = out_ && out_ != INVALID_HANDLE_VALUE && GetConsoleMode(h_of(out_), &mode);
    trace::start(program_name().c_str());
    // port_at reads com_bases[k] for each port, so there must not be more ports than bases. A list
    // passed in by a caller has not been through the cut in host_port_list.
    if (ports.size() > com_bases.size()) ports.resize(com_bases.size());
    for (const auto& p : ports)
        ports_.push_back(std::make_unique<Port>(p, start_settings, start_mcr));
    bda.set_ports(static_cast<unsigned>(ports_.size()));
}

// Undoes the changes while the console handles are still in use. The end of the line comes last,
// after the cursor is visible again.
HostMachine::~HostMachine() {
    ports_.clear();  // every line gets back what it had
    raw_mode(false);
    if (cursor_hidden_) cursor(true);
    if (line_open_) {
        line_open_ = false;
        // Marked as closed before the line break is written, otherwise give_back_all would add a
        // second one at exit.
        winhost::register_open_line(h_of(out_), false);
        out("\r\n");
    }
}

// Clears the low three bits, since a UART takes eight addresses: 0x3FD gives base 0x3F8, and the
// callers use the remaining 5 as the register number. Null when no port has that base.
HostMachine::Port* HostMachine::port_at(uint16_t io) {
    uint16_t base = io & ~uint16_t{7};
    for (std::size_t k = 0; k < ports_.size(); ++k)
        if (com_bases[k] == base) return ports_[k].get();
    return nullptr;
}

// An address without a port reads as 0xFF, as on a bus where no device answers; writes to it are
// dropped.
uint8_t HostMachine::io_read(uint16_t port) {
    Port* p = port_at(port);
    return p ? p->uart.read(static_cast<uint8_t>(port & 7)) : 0xFF;
}

void HostMachine::io_write(uint16_t port, uint8_t value) {
    if (Port* p = port_at(port)) p->uart.write(static_cast<uint8_t>(port & 7), value);
}

// Counts from the construction of this object, not from the start of Windows.
uint32_t HostMachine::ticks() {
    return ticks_after_ns(monotonic_ns() - start_ns_);
}

// ---- keyboard ----

void HostMachine::raw_mode(bool on) {
    // Nothing to do for a pipe or file, or when the mode is already right, so the key functions
    // can call this every time.
    if (!in_console_ || on == raw_) return;
    HANDLE in = h_of(in_);
    if (!on) {
        SetConsoleMode(in, cooked_mode_);
        winhost::register_console_mode(in, nullptr);
        raw_ = false;
        return;
    }
    // Read afresh at each switch to raw, so the mode given back is the one found just before. On
    // failure raw_ stays false and the next key call tries again.
    if (!GetConsoleMode(in, &cooked_mode_)) return;
    // Key events one by one, no echo; Ctrl+C still ends the program (and
    // the control handler gives everything back).
    DWORD raw = cooked_mode_ & ~DWORD{ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT |
                                      ENABLE_VIRTUAL_TERMINAL_INPUT | ENABLE_WINDOW_INPUT |
                                      ENABLE_MOUSE_INPUT};
    raw |= ENABLE_PROCESSED_INPUT;
    // Registered before the change: a Ctrl+C between the two calls still finds the mode to
    // restore. If Windows refuses the change, the entry is withdrawn.
    winhost::register_console_mode(in, &cooked_mode_);
    if (!SetConsoleMode(in, raw)) {
        winhost::register_console_mode(in, nullptr);
        return;
    }
    raw_ = true;
}

// One batch of console events: key presses become the programs' keys,
// characters in code page 850 (a character without a form there is '?').
void HostMachine::console_event() {
    // ReadConsoleInputW would block on an empty queue; fill_keys calls this only after it has seen
    // pending events.
    INPUT_RECORD rec[32];
    DWORD n = 0;
    if (!ReadConsoleInputW(h_of(in_), rec, 32, &n)) {
        input_end_ = true;
        return;
    }
    for (DWORD i = 0; i < n; ++i) {
        if (rec[i].EventType != KEY_EVENT) continue;
        const KEY_EVENT_RECORD& k = rec[i].Event.KeyEvent;
        if (!k.bKeyDown) continue;
        const wchar_t c = k.uChar.UnicodeChar;
        // A held key may arrive as one event with a count; a count of 0 is taken as one press.
        for (WORD r = 0; r < (k.wRepeatCount ? k.wRepeatCount : 1); ++r) {
            // Keys without a character become two entries, 0 and the scan code: F1 is queued as 0,
            // 59 and takes two key_read calls. Shift and other keys scan_of does not know add
            // nothing.
            if (c == 0) {
                int scan = scan_of(k.wVirtualKeyCode);
                if (scan >= 0) {
                    keys_.push_back(0);
                    keys_.push_back(scan);
                }
                continue;
            }
            char32_t u = c;
            // Characters above U+FFFF come as two events, so the first half is kept in a member,
            // even across batches. D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            // A second half without a first is dropped.
            if (c >= 0xD800 && c < 0xDC00) {
                high_surrogate_ = static_cast<char16_t>(c);
                continue;
            }
            if (c >= 0xDC00 && c < 0xE000) {
                if (!high_surrogate_) continue;
                u = 0x10000 + ((static_cast<char32_t>(high_surrogate_) - 0xD800) << 10) +
                    (static_cast<char32_t>(c) - 0xDC00);
                high_surrogate_ = 0;
            }
            int b = u < 0x80 ? static_cast<int>(u) : cp850::from_unicode(u);
            keys_.push_back(b < 0 ? '?' : b);
        }
    }
}

// Bytes from standard input when it is a pipe or a file: they are the keys,
// ESC and 0 + scan code included, as on the other hosts. The reader thread
// blocks in ReadFile; it is left behind when the program ends.
bool HostMachine::pipe_bytes(int wait_ms) {
    // False means the input has ended and everything read has been handed out. True does not
    // promise bytes: a wait that timed out returns true as well.
    if (input_end_) return false;
    if (!reader_) {
        reader_ = std::make_shared<Reader>();
        HANDLE in = h_of(in_);
        // The thread holds its own shared_ptr and a copy of the handle, never this, so Reader
        // stays alive if the machine is destroyed while ReadFile blocks.
        std::thread([r = reader_, in] {
            uint8_t buf[256];
            for (;;) {
                DWORD n = 0;
                // The read happens before the lock is taken, so pipe_bytes is not held up by a
                // blocked ReadFile. A failed read and one of zero bytes both count as the end.
                const bool ok = in && in != INVALID_HANDLE_VALUE &&
                                ReadFile(in, buf, sizeof buf, &n, nullptr) && n > 0;
                std::lock_guard<std::mutex> lock(r->m);
                if (!ok) {
                    r->end = true;
                    r->cv.notify_all();
                    return;
                }
                r->bytes.insert(r->bytes.end(), buf, buf + n);
                r->cv.notify_all();
            }
        }).detach();
    }
    std::unique_lock<std::mutex> lock(reader_->m);
    auto ready = [&] { return !reader_->bytes.empty() || reader_->end; };
    if (wait_ms < 0)
        reader_->cv.wait(lock, ready);
    else if (wait_ms > 0)
        reader_->cv.wait_for(lock, std::chrono::milliseconds(wait_ms), ready);
    input_.insert(input_.end(), reader_->bytes.begin(), reader_->bytes.end());
    reader_->bytes.clear();
    // The end counts only once input_ is empty, so bytes that arrived just before it are still
    // delivered.
    if (input_.empty() && reader_->end) {
        input_end_ = true;
        return false;
    }
    return true;
}

void HostMachine::fill_keys(int wait_ms) {
    if (!in_console_) {
        if (input_.empty()) pipe_bytes(wait_ms);
        while (!input_.empty()) {
            keys_.push_back(input_.front());
            input_.pop_front();
        }
        return;
    }
    // A wait of -1 has no deadline; until is then not used.
    const uint64_t until = wait_ms < 0 ? 0 : monotonic_ns() + uint64_t(wait_ms) * 1000000u;
    while (keys_.empty() && !input_end_) {
        DWORD left = INFINITE;
        if (wait_ms >= 0) {
            uint64_t now = monotonic_ns();
            left = now >= until ? 0 : static_cast<DWORD>((until - now) / 1000000u);
        }
        DWORD r = WaitForSingleObject(h_of(in_), left);
        if (r != WAIT_OBJECT_0) return;
        DWORD pending = 0;
        // The handle can be signalled although no event is left to read; reading then would block,
        // so the wait starts again.
        if (!GetNumberOfConsoleInputEvents(h_of(in_), &pending) || pending == 0) {
            if (wait_ms >= 0 && left == 0) return;
            continue;
        }
        // A batch may hold only key releases or other events and add no key, so a longer wait goes
        // round again; a wait of 0 stops after one batch.
        console_event();
        if (wait_ms == 0) return;
    }
}

bool HostMachine::key_waiting() {
    raw_mode(true);
    if (keys_.empty()) fill_keys(0);
    return !keys_.empty();
}

// Blocks until a key is there. -1 comes only when the input has ended and keys_ is empty, so keys
// queued before the end are still returned.
int HostMachine::key_read() {
    raw_mode(true);
    while (keys_.empty()) {
        if (input_end_) return -1;
        fill_keys(-1);
    }
    int k = keys_.front();
    keys_.pop_front();
    return k;
}

int HostMachine::stdin_byte() {
    raw_mode(false);  // an answer is typed as a line, with echo
    if (!input_.empty()) {
        uint8_t b = input_.front();
        input_.pop_front();
        return b;
    }
    if (input_end_) return -1;
    if (!in_console_) {
        while (input_.empty())
            if (!pipe_bytes(-1)) return -1;
        uint8_t b = input_.front();
        input_.pop_front();
        return b;
    }
    uint8_t c;
    DWORD n = 0;
    // In line mode Windows hands out the typed line byte by byte over successive calls. Zero bytes
    // read counts as the end, and later calls return -1 at once.
    if (!ReadFile(h_of(in_), &c, 1, &n, nullptr) || n != 1) {
        input_end_ = true;
        return -1;
    }
    return c;
}

// ---- console ----

void HostMachine::console(std::string_view cp850) {
    std::string utf8 = cp850::to_utf8(cp850);
    std::fflush(stdout);  // keep order with anything written through stdio
    out(utf8);
    if (!out_console_) return;
    // Follows whether the cursor's line has text on it: "abc" opens the line, "abc\r\n" closes it,
    // and a lone \r changes nothing.
    bool open = line_open_;
    for (char c : cp850) {
        if (c == '\n')
            open = false;
        else if (c != '\r')
            open = true;
    }
    if (open != line_open_) winhost::register_open_line(h_of(out_), open);
    line_open_ = open;
}

// On a console as UTF-16, so that umlauts show whatever its code page;
// redirected, as UTF-8 bytes. The first failure is reported, later ones
// would only repeat it; a reader that has gone ends the program.
void HostMachine::out(std::string_view utf8) {
    HANDLE h = h_of(out_);
    bool ok = true;
    DWORD err = 0;
    if (out_console_) {
        std::wstring w = wide(utf8);
        // A write may take only part of the text, so the loop goes on from what was accepted,
        // counted in UTF-16 units here and in bytes below. Success with nothing written ends the
        // loop instead of spinning.
        std::size_t done = 0;
        while (ok && done < w.size()) {
            DWORD n = 0;
            ok = WriteConsoleW(h, w.data() + done, static_cast<DWORD>(w.size() - done), &n,
                               nullptr) != 0;
            if (!ok) err = GetLastError();
            done += n;
            if (ok && n == 0) break;
        }
    } else {
        std::size_t done = 0;
        while (ok && done < utf8.size()) {
            DWORD n = 0;
            ok = WriteFile(h, utf8.data() + done, static_cast<DWORD>(utf8.size() - done), &n,
                           nullptr) != 0;
            if (!ok) err = GetLastError();
            done += n;
            if (ok && n == 0) break;
        }
    }
    if (ok) return;
    if (!console_failed_) {
        console_failed_ = true;
        host::report("Bildschirm: WriteFile: " + win_error_text(err));
    }
    // std::exit does not destroy objects on the stack; the handler that install_handlers gave to
    // atexit restores the console and the lines.
    if (err == ERROR_BROKEN_PIPE || err == ERROR_NO_DATA) std::exit(141);
}

void HostMachine::cursor(bool visible) {
    cursor_hidden_ = !visible;
    if (!out_console_) return;
    // Registered before the cursor changes, so a console event in between still shows it again.
    winhost::register_cursor_hidden(h_of(out_), cursor_hidden_);
    CONSOLE_CURSOR_INFO ci;
    if (GetConsoleCursorInfo(h_of(out_), &ci)) {
        ci.bVisible = visible ? TRUE : FALSE;
        SetConsoleCursorInfo(h_of(out_), &ci);
    }
}

// The pitch is not reproduced: the bell rings once when sound goes from off to on. 440 followed by
// 880 rings once; 440, 0, 880 rings twice. Redirected output gets no bell character.
void HostMachine::tone(unsigned hz) {
    bool start = hz != 0 && !tone_on_;
    tone_on_ = hz != 0;
    if (start && out_console_) {
        std::fflush(stdout);
        out("\a");
    }
}

// At least `ms`: a high-resolution timer where Windows has one (Sleep alone
// may wait a whole 15.6 ms tick longer).
void HostMachine::delay_ms(unsigned ms) {
    // Created at the first call and reused for every later delay.
    static HANDLE timer = [] {
        HANDLE t = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                          TIMER_ALL_ACCESS);
        return t ? t : CreateWaitableTimerW(nullptr, TRUE, nullptr);
    }();
    // The deadline is checked again after the wait, so a timer that fires a little early is made
    // up for by the loop at the end.
    const uint64_t until = monotonic_ns() + uint64_t(ms) * 1000000u;
    LARGE_INTEGER due;
    // A negative due time is relative, in units of 100 ns: 5 ms is -50000.
    due.QuadPart = -static_cast<LONGLONG>(ms) * 10000;
    if (ms && timer && SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE))
        WaitForSingleObject(timer, INFINITE);
    else if (ms)
        Sleep(ms);
    while (monotonic_ns() < until) Sleep(0);
}

}  // namespace plat
