/*
 * Keeps a list of what has to be put back on the serial lines and the console, and puts it back
 * once. Each entry is plain data plus an atomic flag; the data is stored before the flag is set,
 * because the control handler runs on a thread of its own. Whoever restores through give_back or
 * give_back_all clears the flag with exchange, so a handler and an exit that both get there do not
 * restore twice.
 */
#include "platform/host/win/win_restore.h"

#include <array>
#include <atomic>
#include <cstdlib>

namespace plat::winhost {

void (*volatile exit_hook)() = nullptr;

namespace {

constexpr int max_lines = 8;
// saved means something only while used is true.
struct Slot {
    std::atomic<bool> used{false};
    SavedComm saved;
};
std::array<Slot, max_lines> slots;

HANDLE console_in = nullptr;
DWORD console_mode = 0;
std::atomic<bool> console_taken{false};
HANDLE cursor_out = nullptr;
std::atomic<bool> cursor_hidden{false};
HANDLE line_out = nullptr;
std::atomic<bool> line_open{false};

// Runs from the control handler and from atexit; whichever clears a flag first does that part.
void give_back_all() {
    for (Slot& s : slots)
        if (s.used.exchange(false)) restore_line(s.saved);
    if (console_taken.exchange(false)) SetConsoleMode(console_in, console_mode);
    if (cursor_hidden.exchange(false)) {
        CONSOLE_CURSOR_INFO ci;
        if (GetConsoleCursorInfo(cursor_out, &ci)) {
            ci.bVisible = TRUE;
            SetConsoleCursorInfo(cursor_out, &ci);
        }
    }
    if (line_open.exchange(false)) {
        DWORD n;
        WriteConsoleW(line_out, L"\r\n", 2, &n, nullptr);
    }
}

BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            // Copied once, so the pointer tested is the pointer called.
            if (auto hook = exit_hook) hook();
            give_back_all();
            return FALSE;  // Windows ends the program as it would have
        default:
            return FALSE;
    }
}

}  // namespace

// Every register function calls this too, so a line opened without a HostMachine is covered as
// well.
void install_handlers() {
    static bool done = false;
    if (done) return;
    done = true;
    SetConsoleCtrlHandler(on_console_event, TRUE);
    std::atexit(give_back_all);
}

int register_line(const SavedComm& s) {
    install_handlers();
    for (int i = 0; i < max_lines; ++i) {
        Slot& slot = slots[i];
        if (slot.used.load()) continue;
        slot.saved = s;
        slot.used.store(true);
        return i;
    }
    return -1;
}

// Forgets the line without restoring it. A slot of -1 from a full table is accepted and ignored,
// here and in give_back.
void unregister_line(int slot) {
    if (slot >= 0 && slot < max_lines) slots[slot].used.store(false);
}

void give_back(int slot) {
    if (slot >= 0 && slot < max_lines && slots[slot].used.exchange(false))
        restore_line(slots[slot].saved);
}

bool restore_line(const SavedComm& s) {
    bool ok = SetCommState(s.handle, const_cast<DCB*>(&s.dcb)) != 0;
    // The call stands before && ok, so the time-outs are restored even when the DCB was refused.
    ok = SetCommTimeouts(s.handle, const_cast<COMMTIMEOUTS*>(&s.timeouts)) != 0 && ok;
    // Where the DCB does not say (handshake modes), the levels found.
    if (s.dcb.fRtsControl == RTS_CONTROL_ENABLE || s.dcb.fRtsControl == RTS_CONTROL_DISABLE)
        EscapeCommFunction(s.handle, s.rts ? SETRTS : CLRRTS);
    if (s.dcb.fDtrControl == DTR_CONTROL_ENABLE || s.dcb.fDtrControl == DTR_CONTROL_DISABLE)
        EscapeCommFunction(s.handle, s.dtr ? SETDTR : CLRDTR);
    return ok;
}

// The mode is copied, so the caller's variable need not outlive the call.
void register_console_mode(HANDLE in, const DWORD* found) {
    install_handlers();
    if (found) {
        console_in = in;
        console_mode = *found;
        console_taken.store(true);
    } else {
        console_taken.store(false);
    }
}

void register_cursor_hidden(HANDLE out, bool hidden) {
    install_handlers();
    cursor_out = out;
    cursor_hidden.store(hidden);
}

void register_open_line(HANDLE out, bool open) {
    install_handlers();
    line_out = out;
    line_open.store(open);
}

}  // namespace plat::winhost
