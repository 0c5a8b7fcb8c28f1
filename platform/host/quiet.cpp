// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/host/quiet.h"

namespace plat {

namespace {

// Reads without news before the waiting starts (about a millisecond of
// looking: longer than a byte's round trip, so that an answer that comes
// promptly never has to wake the program), and then one look in so many
// reads. A thousand idle polls of the programs are about 2000 status reads:
// some 8 to 16 slices of 2 ms, below the 54.9 ms of a tick as before, with
// some 1000 system calls a second instead of 130,000.
constexpr unsigned idle_run = 1024;
constexpr unsigned idle_every = 128;
constexpr long slice_ns = 2000000;
// Longer slices in fewer looks: a wait of 8 ms in every fourth look, the
// three looks between read the line without waiting, so that a byte is
// still seen within one look and a thousand idle polls take as long as with
// the slices above, with a quarter of the wakes: every wake costs a task
// switch, and at 500 a second those alone came to some 2% of a core. Where arriving data
// and modem line changes end a wait at once (a pseudo-terminal, the cable),
// the slice's length does not delay them, and quiet lines wait so from the
// start; on a real port, whose CTS changes do not end a wait, only after
// the line has been quiet for 100 ms (a program waiting for a device that
// is not there, or for the user at the device).
constexpr long long_slice_ns = 8000000;
constexpr unsigned long_looks = 4;
constexpr uint64_t quiet_before_longer_ns = 100000000;
// Where a modem line change does not end a wait (CTS on a real port), the
// slices are short until the line has been quiet this long: a device that
// answers a handshake toggle at once is not held up.
constexpr long short_slice_ns = 50000;
constexpr uint64_t quiet_before_long_ns = 5000000;

}  // namespace

bool QuietWait::look(host::Handle h, bool wakes_on_change) {
    ++idle_;
    if (idle_ < idle_run) return true;
    if (idle_ == idle_run) {
        quiet_since_ns_ = monotonic_ns();
        looks_ = 0;
    }
    if ((idle_ - idle_run) % idle_every != 0) return false;
    const uint64_t quiet_for = monotonic_ns() - quiet_since_ns_;
    long ns = slice_ns;
    if (!wakes_on_change && quiet_for < quiet_before_long_ns) {
        ns = short_slice_ns;
    } else if (wakes_on_change || quiet_for >= quiet_before_longer_ns) {
        if (looks_++ % long_looks != 0) return true;  // a look without a wait
        ns = long_slice_ns;
    }
    if (h == host::no_handle)
        host::sleep_ns(static_cast<uint64_t>(ns));
    else if (host::wait_input(h, static_cast<uint64_t>(ns)) == host::Waited::hung_up)
        hung_up_ = true;
    return true;
}

}  // namespace plat
