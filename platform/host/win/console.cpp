// SPDX-License-Identifier: GPL-3.0-or-later
// The Windows host's console: the console's key events, given to the shared
// key parser in the form a terminal sends them (UTF-8, escape sequences for
// the function and cursor keys), and output as UTF-16, so that umlauts show
// whatever the console's code page; or, redirected, the bytes of a pipe or
// a file (read by a thread of its own: Windows has no wait with a time-out
// on an anonymous pipe, and Wine's pipes cannot even be peeked at) and
// UTF-8 bytes out.
#include <windows.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "platform/host/backend.h"
#include "platform/host/report.h"
#include "platform/host/restore.h"
#include "platform/host/win/console_keys.h"
#include "platform/host/win/line.h"
#include "platform/win_text.h"

namespace plat::host {

namespace {

using plat::win::wide;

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
            for (DWORD i = 0; i < got; ++i) keys_.take(rec[i], pending_);
            if (left == 0) return;
        }
    }

    // Bytes of a pipe or file; false at its end.
    bool pipe_bytes(int wait_ms) {
        if (end_) return false;
        if (!reader_) reader_ = std::make_unique<win::PipeReader>(in_);
        if (reader_->take(pending_, wait_ms)) return true;
        end_ = true;
        return false;
    }

    HANDLE in_ = nullptr, out_ = nullptr;
    bool in_console_ = false, out_console_ = false;
    bool raw_ = false, raw_failed_ = false, failed_ = false;
    DWORD cooked_ = 0;
    std::deque<uint8_t> pending_;
    bool end_ = false;
    win::ConsoleKeyBytes keys_;
    std::unique_ptr<win::PipeReader> reader_;
};

}  // namespace

std::unique_ptr<Console> make_console() {
    return std::make_unique<WinConsole>();
}

}  // namespace plat::host
