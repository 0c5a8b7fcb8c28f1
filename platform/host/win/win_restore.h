// What the host machine changed on Windows, kept where the console's
// control handler can reach it: the DCB, comm timeouts and modem lines found
// on every opened line, the console's input mode, the cursor, an open last
// line. All is given back by its owner, at exit(), and on Ctrl+C,
// Ctrl+Break and when the console window is closed (the handler then lets
// Windows end the program as it would have).
#pragma once

#include <windows.h>

namespace plat::winhost {

struct SavedComm {
    HANDLE handle = nullptr;
    DCB dcb{};
    COMMTIMEOUTS timeouts{};
    bool rts = false, dtr = false;  // as found (from the DCB's control modes)
};

// Sets up the control handler and the exit hook once.
void install_handlers();
// Registers a line; its slot, or -1 when every slot is taken (the line is
// then given back only by its owner).
int register_line(const SavedComm& s);
void unregister_line(int slot);
// Gives the line of a slot what it had, and forgets it.
void give_back(int slot);
// Gives a line what it had; false when Windows refused (GetLastError says).
bool restore_line(const SavedComm& s);

// The console input mode as found, while the program has the console raw;
// null: given back already.
void register_console_mode(HANDLE in, const DWORD* found);
void register_cursor_hidden(HANDLE out, bool hidden);
void register_open_line(HANDLE out, bool open);

// Called before the program ends by a console event (the line trace writes
// out what it holds).
extern void (*volatile exit_hook)();

}  // namespace plat::winhost
