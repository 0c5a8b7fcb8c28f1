// SPDX-License-Identifier: GPL-3.0-or-later
// Quiet waiting on a line. The programs poll the UART's status registers in
// tight loops and look at the clock only every thousand idle polls; on the
// host each look at a line is a system call. After a run of status reads
// without news, only every few reads looks at the line, and that look first
// waits on it for a slice: arriving data (and over the cable, a modem line
// change) ends the wait at once, so no byte is late, while a thousand idle
// polls still take a fraction of a tick.
#pragma once

#include <cstdint>
#include <utility>

#include "platform/host/backend.h"

namespace plat {

class QuietWait {
   public:
    // Something happened on the line: look at every read again.
    void news() { idle_ = 0; }
    // A status read without news is due. True: look at the line (after the
    // wait, if one is due); false: answer from what is known.
    // `wakes_on_change`: a wait on h also sees modem line changes (or there
    // are none); otherwise the slices stay short until the line has been
    // quiet for a while. Without a handle (no_handle) the wait is a pause.
    bool look(host::Handle h, bool wakes_on_change);
    // Whether a wait since the last question found the line hung up (a
    // tty whose device has gone, a socket whose far end left).
    bool hung_up() { return std::exchange(hung_up_, false); }

   private:
    bool hung_up_ = false;
    unsigned idle_ = 0;
    unsigned looks_ = 0;  // looks at the line since the quiet began
    uint64_t quiet_since_ns_ = 0;
};

}  // namespace plat
