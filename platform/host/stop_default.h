// A stop request taken over by a handler (to give the terminal back first)
// must still stop the process: this stops it by the signal's default action,
// from inside that signal's handler, and puts the handler back once the
// process is continued. Async-signal-safe; header-only, so that tivoxsim's
// keyboard mode can use it without the rest of the host layer.
#pragma once

#include <signal.h>

namespace plat::host {

inline void stop_by_default_action(int sig) {
    struct sigaction dfl {
    }, mine{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, &mine);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);  // stopped here until SIGCONT
    sigprocmask(SIG_BLOCK, &set, nullptr);
    sigaction(sig, &mine, nullptr);
}

}  // namespace plat::host
