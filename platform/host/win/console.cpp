// SPDX-License-Identifier: GPL-3.0-or-later
// The Windows host's console: the console's key events, given to the shared
// key parser in the form a terminal sends them (UTF-8, escape sequences for
// the function and cursor keys), and output as UTF-16, so that umlauts show
// whatever the console's code page; or, redirected, the bytes of a pipe or
// a file (read by a thread of its own: Windows has no wait with a time-out
// on an anonymous pipe, and Wine's pipes cannot even be peeked at) and
// UTF-8 bytes out.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/host/backend.h"
#include "platform/host/report.h"
#include "platform/host/restore.h"
#include "platform/host/win/line.h"
#include "platform/win_text.h"

namespace plat::host {

namespace {

using plat::win::narrow;
using plat::win::wide;

// The bytes a terminal sends for a key without a character; null for keys
// the programs do not know.
const char* sequence_of(WORD vk) {
    switch (vk) {
        case VK_F1:
            return "\x1bOP";
        case VK_F2:
            return "\x1bOQ";
        case VK_F3:
            return "\x1bOR";
        case VK_F4:
            return "\x1bOS";
        case VK_F5:
            return "\x1b[15~";
        case VK_F6:
            return "\x1b[17~";
        case VK_F7:
            return "\x1b[18~";
        case VK_F8:
            return "\x1b[19~";
        case VK_F9:
            return "\x1b[20~";
        case VK_F10:
            return "\x1b[21~";
        case VK_F11:
            return "\x1b[23~";
        case VK_F12:
            return "\x1b[24~";
        case VK_UP:
            return "\x1b[A";
        case VK_DOWN:
            return "\x1b[B";
        case VK_RIGHT:
            return "\x1b[C";
        case VK_LEFT:
            return "\x1b[D";
        case VK_HOME:
            return "\x1b[H";
        case VK_END:
            return "\x1b[F";
        case VK_INSERT:
            return "\x1b[2~";
        case VK_DELETE:
            return "\x1b[3~";
        case VK_PRIOR:
            return "\x1b[5~";
        case VK_NEXT:
            return "\x1b[6~";
        default:
            return nullptr;
    }
}

class WinConsole final : public Console {
   public:
    WinConsole() {
        in_ = GetStdHandle(STD_INPUT_HANDLE);
        out_ = GetStdHandle(STD_OUTPUT_HANDLE);
        DWORD mode;
        in_console_ = in_ && in_ != INVALID_HANDLE_VALUE && GetConsoleMode(in_, &mode);
        out_console_ = out_ && out_ != INVALID_HANDLE_VALUE && GetConsoleMode(out_, &mode);
    }

    bool input_is_terminal() const override { return in_console_; }
    bool output_is_terminal() const override { return out_console_; }

    void raw_keys(bool on) override {
        if (!in_console_ || on == raw_) return;
        if (!on) {
            register_keyboard_state(nullptr);
            if (!SetConsoleMode(in_, cooked_))
                report("Tastatur: SetConsoleMode: " + win_error_text(GetLastError()));
            raw_ = false;
            return;
        }
        if (raw_failed_) return;
        if (!GetConsoleMode(in_, &cooked_)) {
            report("Tastatur: GetConsoleMode: " + win_error_text(GetLastError()));
            raw_failed_ = true;
            return;
        }
        // Key events one by one, without echo; Ctrl+C still ends the
        // program (and the control handler gives everything back).
        DWORD raw =
            cooked_ & ~DWORD{ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_VIRTUAL_TERMINAL_INPUT |
                             ENABLE_WINDOW_INPUT | ENABLE_MOUSE_INPUT};
        raw |= ENABLE_PROCESSED_INPUT;
        SavedKeyboard k;
        k.handle = reinterpret_cast<std::intptr_t>(in_);
        k.mode = cooked_;
        register_keyboard_state(&k);
        if (!SetConsoleMode(in_, raw)) {
            report("Tastatur: SetConsoleMode: " + win_error_text(GetLastError()));
            register_keyboard_state(nullptr);
            raw_failed_ = true;
            return;
        }
        raw_ = true;
    }

    long read_input(uint8_t* p, std::size_t n, int wait_ms) override {
        if (in_console_) {
            if (pending_.empty()) console_keys(wait_ms);
        } else if (!pipe_bytes(wait_ms) && pending_.empty()) {
            return -1;
        }
        if (pending_.empty()) return end_ ? -1 : 0;
        std::size_t k = 0;
        while (k < n && !pending_.empty()) {
            p[k++] = pending_.front();
            pending_.pop_front();
        }
        return static_cast<long>(k);
    }

    // The first failure is reported, later ones would only repeat it; a
    // reader that has gone ends the program, everything given back.
    void write(std::string_view utf8) override {
        bool ok = true;
        DWORD err = 0;
        std::size_t done = 0;
        if (out_console_) {
            const std::wstring w = wide(utf8);
            while (ok && done < w.size()) {
                DWORD n = 0;
                ok = WriteConsoleW(out_, w.data() + done, static_cast<DWORD>(w.size() - done), &n,
                                   nullptr) != 0 &&
                     n > 0;
                done += n;
            }
        } else {
            while (ok && done < utf8.size()) {
                DWORD n = 0;
                ok = WriteFile(out_, utf8.data() + done, static_cast<DWORD>(utf8.size() - done), &n,
                               nullptr) != 0 &&
                     n > 0;
                done += n;
            }
        }
        if (ok) return;
        err = GetLastError();
        if (!failed_) {
            failed_ = true;
            report(std::string("Bildschirm: ") + (out_console_ ? "WriteConsoleW" : "WriteFile") +
                   ": " + win_error_text(err));
        }
        if (err == ERROR_BROKEN_PIPE || err == ERROR_NO_DATA) std::exit(141);
    }

    void show_cursor(bool visible) override {
        if (!out_console_) return;
        CONSOLE_CURSOR_INFO ci;
        if (GetConsoleCursorInfo(out_, &ci)) {
            ci.bVisible = visible ? TRUE : FALSE;
            SetConsoleCursorInfo(out_, &ci);
        }
    }

   private:
    // One batch of the console's key events, waiting at most wait_ms.
    void console_keys(int wait_ms) {
        const uint64_t until =
            wait_ms < 0 ? 0 : monotonic_ns() + static_cast<uint64_t>(wait_ms) * 1000000u;
        while (pending_.empty()) {
            DWORD left = INFINITE;
            if (wait_ms >= 0) {
                const uint64_t now = monotonic_ns();
                left = now >= until ? 0 : static_cast<DWORD>((until - now + 999999) / 1000000u);
            }
            if (WaitForSingleObject(in_, left) != WAIT_OBJECT_0) return;
            DWORD waiting = 0;
            if (!GetNumberOfConsoleInputEvents(in_, &waiting) || waiting == 0) {
                if (left == 0) return;
                continue;
            }
            INPUT_RECORD rec[32];
            DWORD got = 0;
            if (!ReadConsoleInputW(in_, rec, 32, &got)) {
                end_ = true;
                return;
            }
            for (DWORD i = 0; i < got; ++i) take(rec[i]);
            if (left == 0) return;
        }
    }

    void take(const INPUT_RECORD& r) {
        if (r.EventType != KEY_EVENT || !r.Event.KeyEvent.bKeyDown) return;
        const KEY_EVENT_RECORD& k = r.Event.KeyEvent;
        const wchar_t c = k.uChar.UnicodeChar;
        for (WORD rep = 0; rep < (k.wRepeatCount ? k.wRepeatCount : 1); ++rep) {
            if (c == 0) {
                if (const char* seq = sequence_of(k.wVirtualKeyCode))
                    for (const char* q = seq; *q; ++q) pending_.push_back(static_cast<uint8_t>(*q));
                continue;
            }
            if (c >= 0xD800 && c < 0xDC00) {
                high_ = c;
                continue;
            }
            // A character beyond the first plane comes as two keys: the high
            // surrogate, then the low one.
            wchar_t units[2] = {c, 0};
            std::size_t n = 1;
            if (c >= 0xDC00 && c < 0xE000) {
                if (!high_) continue;
                units[0] = high_;
                units[1] = c;
                n = 2;
                high_ = 0;
            }
            for (char b : narrow(std::wstring_view(units, n)))
                pending_.push_back(static_cast<uint8_t>(b));
        }
    }

    struct Reader {
        std::mutex m;
        std::condition_variable cv;
        std::deque<uint8_t> bytes;
        bool end = false;
    };

    // Bytes of a pipe or file; false at its end.
    bool pipe_bytes(int wait_ms) {
        if (end_) return false;
        if (!reader_) {
            reader_ = std::make_shared<Reader>();
            HANDLE in = in_;
            // Left behind blocked in ReadFile when the program ends.
            std::thread([r = reader_, in] {
                uint8_t buf[256];
                for (;;) {
                    DWORD n = 0;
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
        pending_.insert(pending_.end(), reader_->bytes.begin(), reader_->bytes.end());
        reader_->bytes.clear();
        if (pending_.empty() && reader_->end) {
            end_ = true;
            return false;
        }
        return true;
    }

    HANDLE in_ = nullptr, out_ = nullptr;
    bool in_console_ = false, out_console_ = false;
    bool raw_ = false, raw_failed_ = false, failed_ = false;
    DWORD cooked_ = 0;
    std::deque<uint8_t> pending_;
    bool end_ = false;
    wchar_t high_ = 0;
    std::shared_ptr<Reader> reader_;
};

}  // namespace

std::unique_ptr<Console> make_console() {
    return std::make_unique<WinConsole>();
}

}  // namespace plat::host
