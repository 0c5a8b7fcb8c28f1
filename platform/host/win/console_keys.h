// SPDX-License-Identifier: GPL-3.0-or-later
// The Windows console's keys as the bytes a terminal sends (UTF-8 for a
// character, the escape sequences of xterm for the function and cursor
// keys), so that one key parser serves both hosts; and a pipe or file read
// by a thread of its own, because Windows has no wait with a time-out on an
// anonymous pipe and Wine's pipes cannot even be peeked at. Shared by the
// programs' console (console.cpp) and tivoxsim's keyboard mode, which does
// not link the programs' host layer: everything here is inline (the text
// conversion is platform_core's win_text).
#pragma once

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/win_text.h"

namespace plat::host::win {

// The bytes a terminal sends for a key without a character; null for keys
// the programs do not know.
inline const char* key_sequence(WORD vk) {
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

// Turns the console's input records into terminal bytes. A character that
// comes as two UTF-16 halves (two records) is put together here.
class ConsoleKeyBytes {
   public:
    // With `as_terminal`, the modifiers a terminal sends too: Alt with a
    // character as ESC and the character (not AltGr, which types it), Shift+
    // Tab as ESC [ Z, Ctrl+Space as NUL, and a character composed on the
    // numeric keypad with Alt (it comes when Alt is let go).
    explicit ConsoleKeyBytes(bool as_terminal = false) : as_terminal_(as_terminal) {}

    void take(const INPUT_RECORD& r, std::deque<uint8_t>& out) {
        if (r.EventType != KEY_EVENT) return;
        const KEY_EVENT_RECORD& k = r.Event.KeyEvent;
        const wchar_t c = k.uChar.UnicodeChar;
        if (!k.bKeyDown) {
            if (as_terminal_ && k.wVirtualKeyCode == VK_MENU && c != 0) character(c, out);
            return;
        }
        const DWORD mods = k.dwControlKeyState;
        const bool ctrl = (mods & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED)) != 0;
        const bool alt = (mods & (LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED)) != 0;
        for (WORD rep = 0; rep < (k.wRepeatCount ? k.wRepeatCount : 1); ++rep) {
            if (as_terminal_ && k.wVirtualKeyCode == VK_TAB && (mods & SHIFT_PRESSED)) {
                for (char b : {'\x1b', '[', 'Z'}) out.push_back(static_cast<uint8_t>(b));
                continue;
            }
            if (as_terminal_ && k.wVirtualKeyCode == VK_SPACE && ctrl && !alt) {
                out.push_back(0);
                continue;
            }
            if (c == 0) {
                if (const char* seq = key_sequence(k.wVirtualKeyCode))
                    for (const char* q = seq; *q; ++q) out.push_back(static_cast<uint8_t>(*q));
                continue;
            }
            // Alt and Ctrl together are AltGr on most layouts: it types.
            if (as_terminal_ && alt && !ctrl && !(c >= 0xDC00 && c < 0xE000)) out.push_back(0x1B);
            character(c, out);
        }
    }

   private:
    void character(wchar_t c, std::deque<uint8_t>& out) {
        if (c >= 0xD800 && c < 0xDC00) {
            high_ = c;
            return;
        }
        // A character beyond the first plane comes as two keys: the high
        // surrogate, then the low one.
        wchar_t units[2] = {c, 0};
        std::size_t n = 1;
        if (c >= 0xDC00 && c < 0xE000) {
            if (!high_) return;
            units[0] = high_;
            units[1] = c;
            n = 2;
            high_ = 0;
        }
        for (char b : plat::win::narrow(std::wstring_view(units, n)))
            out.push_back(static_cast<uint8_t>(b));
    }

    bool as_terminal_;
    wchar_t high_ = 0;
};

// A pipe or file read by a thread of its own into a buffer; the thread is
// left behind blocked in ReadFile when its reader goes before the input
// ends, and ends itself at the input's end.
class PipeReader {
   public:
    explicit PipeReader(HANDLE in) : shared_(std::make_shared<Shared>()) {
        std::thread([s = shared_, in] {
            uint8_t buf[256];
            for (;;) {
                DWORD n = 0;
                const bool ok = in && in != INVALID_HANDLE_VALUE &&
                                ReadFile(in, buf, sizeof buf, &n, nullptr) && n > 0;
                std::lock_guard<std::mutex> lock(s->m);
                if (!ok) {
                    s->end = true;
                    s->cv.notify_all();
                    return;
                }
                s->bytes.insert(s->bytes.end(), buf, buf + n);
                s->cv.notify_all();
            }
        }).detach();
    }

    // Moves what came into `out`, waiting up to wait_ms (< 0: until
    // something comes) while nothing has; false once the input has ended
    // and everything it gave has been taken.
    bool take(std::deque<uint8_t>& out, int wait_ms) {
        std::unique_lock<std::mutex> lock(shared_->m);
        auto ready = [&] { return !shared_->bytes.empty() || shared_->end; };
        if (wait_ms < 0)
            shared_->cv.wait(lock, ready);
        else if (wait_ms > 0)
            shared_->cv.wait_for(lock, std::chrono::milliseconds(wait_ms), ready);
        const bool had = !shared_->bytes.empty();
        out.insert(out.end(), shared_->bytes.begin(), shared_->bytes.end());
        shared_->bytes.clear();
        return had || !shared_->end;
    }

   private:
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        std::deque<uint8_t> bytes;
        bool end = false;
    };
    std::shared_ptr<Shared> shared_;
};

}  // namespace plat::host::win
