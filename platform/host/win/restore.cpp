// SPDX-License-Identifier: GPL-3.0-or-later
// Giving back on Windows (see restore.h and saved.h): a line's DCB, time-outs
// and modem lines, the console's mode and cursor; and the ways out Windows
// lets a console program see (Ctrl+C, Ctrl+Break, the window closed).
#include "platform/host/restore.h"

#include <windows.h>

#include <cstring>

#include "platform/host/backend.h"

namespace plat::host {

namespace {

BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            if (auto hook = fatal_signal_hook) hook();
            give_back_everything(false);
            return FALSE;  // Windows ends the program as it would have
        default:
            return FALSE;
    }
}

}  // namespace

static_assert(sizeof(DCB) == sizeof(SavedLine{}.dcb));
static_assert(sizeof(COMMTIMEOUTS) == sizeof(SavedLine{}.timeouts));

const char* restore_line(const SavedLine& s, bool drain) {
    HANDLE h = reinterpret_cast<HANDLE>(s.handle);
    const char* failed = nullptr;
    if (drain) FlushFileBuffers(h);
    DCB dcb;
    std::memcpy(&dcb, s.dcb, sizeof dcb);
    COMMTIMEOUTS t;
    std::memcpy(&t, s.timeouts, sizeof t);
    if (!SetCommState(h, &dcb)) failed = "SetCommState";
    if (!SetCommTimeouts(h, &t) && !failed) failed = "SetCommTimeouts";
    // The levels found, where the DCB's control modes leave them to the
    // program (no handshake mode of the driver's own).
    if (s.modem_lines) {
        if (dcb.fRtsControl == RTS_CONTROL_ENABLE || dcb.fRtsControl == RTS_CONTROL_DISABLE)
            if (!EscapeCommFunction(h, s.rts ? SETRTS : CLRRTS) && !failed)
                failed = "EscapeCommFunction";
        if (dcb.fDtrControl == DTR_CONTROL_ENABLE || dcb.fDtrControl == DTR_CONTROL_DISABLE)
            if (!EscapeCommFunction(h, s.dtr ? SETDTR : CLRDTR) && !failed)
                failed = "EscapeCommFunction";
    }
    return failed;
}

void install_system_handlers() {
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void without_stops(void (*fn)()) {
    fn();  // Windows does not stop a program halfway
}

void restore_keyboard(const SavedKeyboard& k) {
    SetConsoleMode(reinterpret_cast<HANDLE>(k.handle), k.mode);
}

void show_cursor_now(bool shown) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    CONSOLE_CURSOR_INFO ci;
    if (GetConsoleCursorInfo(out, &ci)) {
        ci.bVisible = shown ? TRUE : FALSE;
        SetConsoleCursorInfo(out, &ci);
    }
}

void console_write_now(const char* p, std::size_t n) {
    DWORD w;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), p, static_cast<DWORD>(n), &w, nullptr);
}

}  // namespace plat::host
