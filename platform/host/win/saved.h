// SPDX-License-Identifier: GPL-3.0-or-later
// What the Windows host found on a line and on the keyboard, to give it back
// (see restore.h). The Win32 structures are kept as their bytes, so that
// this header needs no <windows.h>: restore.h is included widely.
#pragma once

#include <cstdint>

#include "platform/host/restore.h"

namespace plat::host {

struct SavedLine {
    std::intptr_t handle = -1;                // the line's HANDLE
    alignas(4) unsigned char dcb[28]{};       // the DCB as found
    alignas(4) unsigned char timeouts[20]{};  // the COMMTIMEOUTS as found
    bool rts = false, dtr = false;            // the modem lines as found
    bool modem_lines = false;                 // a line that has them (not a pty under Wine)
};

struct SavedKeyboard {
    std::intptr_t handle = -1;  // the console input HANDLE
    unsigned long mode = 0;     // its console mode as found
    bool has_in_use = false;    // no stops on Windows: nothing to take again
};

}  // namespace plat::host
