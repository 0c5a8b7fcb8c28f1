#include "platform/host/quiet.h"

#include <poll.h>

#include <ctime>

#include "platform/host/host_line.h"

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
// A line quiet for this long (a program waiting for a device that is not
// there, or for the user at the device) is looked at in longer slices, with
// as many more reads answered from what is known between them, so that a
// thousand idle polls take as long as before: every wake costs a task
// switch, and at 500 a second those alone came to some 2% of a core. Data
// (and over the cable, a modem line change) ends a slice at once as before.
constexpr long long_slice_ns = 5000000;
constexpr unsigned long_every = 320;  // 5 ms per 320 reads, as 2 ms per 128
constexpr uint64_t quiet_before_longer_ns = 100000000;
// Where a modem line change does not end a wait (CTS on a real port), the
// slices are short until the line has been quiet this long: a device that
// answers a handshake toggle at once is not held up.
constexpr long short_slice_ns = 50000;
constexpr uint64_t quiet_before_long_ns = 5000000;

}  // namespace

bool QuietWait::look(int fd, bool wakes_on_change) {
    ++idle_;
    if (idle_ < idle_run) return true;
    if (idle_ == idle_run) {
        quiet_since_ns_ = monotonic_ns();
        until_look_ = 0;
    }
    if (until_look_ > 0) {
        --until_look_;
        return false;
    }
    const uint64_t quiet_for = monotonic_ns() - quiet_since_ns_;
    long ns = slice_ns;
    until_look_ = idle_every - 1;
    if (!wakes_on_change && quiet_for < quiet_before_long_ns) {
        ns = short_slice_ns;
    } else if (quiet_for >= quiet_before_longer_ns) {
        ns = long_slice_ns;
        until_look_ = long_every - 1;
    }
    timespec slice{0, ns};
    if (fd >= 0) {
        pollfd pf{fd, POLLIN, 0};
        int r = ppoll(&pf, 1, &slice, nullptr);
        // A hung-up far end reports at once and for ever: sleep instead.
        if (r > 0 && (pf.revents & (POLLHUP | POLLERR | POLLNVAL))) {
            hung_up_ = true;
            nanosleep(&slice, nullptr);
        }
    } else {
        nanosleep(&slice, nullptr);
    }
    return true;
}

}  // namespace plat
