// SPDX-License-Identifier: GPL-3.0-or-later
// The keyboard mode's keyboard on Windows: the console's key events as the
// bytes a terminal sends (the programs' own translation, console_keys.h,
// with Alt as ESC as a terminal sends it), the console's mode given back by
// restore (at exit, on Ctrl+Break and when the window is closed); a pipe or
// file read by a thread of its own.
#include "device/keys_input.h"

#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "platform/host/restore.h"
#include "platform/host/win/console_keys.h"
#include "platform/win_text.h"

namespace vdev {

namespace {

// Set while a KeysInput holds the console: one at a time.
bool keyboard_taken = false;

HANDLE handle_of(int fd) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

// The system's text for error `e`, UTF-8, without its final full stop.
std::string error_text(DWORD e) {
    wchar_t* w = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, e, 0, reinterpret_cast<wchar_t*>(&w), 0, nullptr);
    std::string s = n ? plat::win::narrow(std::wstring_view(w, n)) : std::string();
    LocalFree(w);
    while (!s.empty() &&
           (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.'))
        s.pop_back();
    return s.empty() ? "error " + std::to_string(e) : s;
}

}  // namespace

struct KeysInput::System {
    HANDLE in = INVALID_HANDLE_VALUE;
    DWORD saved = 0;
    bool active = false;
    // Ctrl+C, Ctrl+S and the rest are keys; Alt comes as ESC, as from a
    // terminal, so that Alt+j is the chord of j with the command bit.
    plat::host::win::ConsoleKeyBytes keys{true};
    // How a keyboard that is no console is read: a file as it is; a pipe
    // looked at first where the system can (Windows can, Wine only for its
    // own pipes), else by a thread of its own.
    enum class Way : uint8_t { console, file, peek, thread } way = Way::console;
    std::optional<plat::host::win::PipeReader> pipe;
    std::deque<uint8_t> pending;
    bool ended = false;
};

KeysInput::KeysInput(int fd) : sys_(std::make_unique<System>()) {
    System& s = *sys_;
    s.in = handle_of(fd);
    DWORD mode = 0;
    interactive_ = s.in != INVALID_HANDLE_VALUE && GetConsoleMode(s.in, &mode);
    if (!interactive_) {
        DWORD avail = 0;
        const DWORD type = GetFileType(s.in);
        if (type == FILE_TYPE_DISK)
            s.way = System::Way::file;
        else if (type == FILE_TYPE_PIPE &&
                 (PeekNamedPipe(s.in, nullptr, 0, nullptr, &avail, nullptr) ||
                  GetLastError() == ERROR_BROKEN_PIPE))
            s.way = System::Way::peek;
        else
            s.way = System::Way::thread;
        // The thread reads from the start, so that what waits in the pipe
        // is there by the first look.
        if (s.way == System::Way::thread) s.pipe.emplace(s.in);
        return;
    }
    if (keyboard_taken) return;
    s.saved = mode;
    // Key events one by one, without echo; Ctrl+C as a key (the keyboard
    // mode ends on it in order). Ctrl+Break still ends the program, and the
    // control handler gives the mode back.
    const DWORD raw =
        mode & ~DWORD{ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT |
                      ENABLE_VIRTUAL_TERMINAL_INPUT | ENABLE_WINDOW_INPUT | ENABLE_MOUSE_INPUT};
    plat::host::SavedKeyboard k;
    k.handle = reinterpret_cast<std::intptr_t>(s.in);
    k.mode = mode;
    plat::host::register_keyboard_state(&k);
    if (!SetConsoleMode(s.in, raw)) {
        plat::host::register_keyboard_state(nullptr);
        return;
    }
    keyboard_taken = true;
    s.active = true;
}

KeysInput::~KeysInput() {
    restore();
}

bool KeysInput::raw() const {
    return sys_->active;
}

void KeysInput::restore() {
    System& s = *sys_;
    if (!s.active) return;
    s.active = false;
    keyboard_taken = false;
    SetConsoleMode(s.in, s.saved);
    plat::host::register_keyboard_state(nullptr);
}

long KeysInput::read(char* buf, std::size_t n) {
    System& s = *sys_;
    if (s.pending.empty() && !s.ended) {
        if (interactive_) {
            // Only what is there: ReadConsoleInputW waits while nothing is.
            DWORD waiting = 0;
            while (s.pending.empty() && GetNumberOfConsoleInputEvents(s.in, &waiting) &&
                   waiting > 0) {
                INPUT_RECORD rec[32];
                DWORD got = 0;
                if (!ReadConsoleInputW(s.in, rec, 32, &got) || got == 0) {
                    s.ended = true;
                    break;
                }
                for (DWORD i = 0; i < got; ++i) s.keys.take(rec[i], s.pending);
            }
        } else if (s.way == System::Way::thread) {
            if (!s.pipe->take(s.pending, 0)) s.ended = true;
        } else {
            DWORD avail = static_cast<DWORD>(n);
            if (s.way == System::Way::peek &&
                !PeekNamedPipe(s.in, nullptr, 0, nullptr, &avail, nullptr))
                avail = 0, s.ended = true;  // its writer has gone (or it failed)
            uint8_t b[256];
            DWORD got = 0;
            if (avail > 0 &&
                (!ReadFile(s.in, b, std::min<DWORD>(avail, sizeof b), &got, nullptr) || got == 0))
                s.ended = true;
            s.pending.insert(s.pending.end(), b, b + got);
        }
    }
    if (s.pending.empty()) return s.ended ? -1 : 0;
    std::size_t k = 0;
    while (k < n && !s.pending.empty()) {
        buf[k++] = static_cast<char>(s.pending.front());
        s.pending.pop_front();
    }
    return static_cast<long>(k);
}

bool write_program_keys(std::intptr_t keyboard, const char* p, std::size_t n, std::string& why) {
    // Windows has no SIGPIPE: a pipe without a reader fails the write
    // (ERROR_BROKEN_PIPE, ERROR_NO_DATA).
    const HANDLE h = reinterpret_cast<HANDLE>(keyboard);
    if (h == INVALID_HANDLE_VALUE || h == nullptr) {
        why = error_text(ERROR_INVALID_HANDLE);
        return false;
    }
    std::size_t done = 0;
    while (done < n) {
        DWORD w = 0;
        if (!WriteFile(h, p + done, static_cast<DWORD>(n - done), &w, nullptr) || w == 0) {
            why = error_text(GetLastError());
            return false;
        }
        done += w;
    }
    return true;
}

}  // namespace vdev
