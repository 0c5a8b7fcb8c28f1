// SPDX-License-Identifier: GPL-3.0-or-later
#include "device/host/sim_host.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace plat {

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void on_signal(int sig) {
    stop_requested = sig;
}

}  // namespace

void catch_stop_requests() {
    for (int sig :
         {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGVTALRM, SIGPROF, SIGTERM})
        std::signal(sig, on_signal);
}

int stop_request() {
    return stop_requested;
}

void pause_ms(int ms) {
    usleep(static_cast<useconds_t>(ms) * 1000u);
}

bool output_is_terminal() {
    return isatty(1) != 0;
}

// Under TMPDIR (else /tmp), made with mode 0700 by mkdtemp.
bool make_private_folder(std::string& dir, std::string& failure) {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tivoxsim-XXXXXX";
    if (!mkdtemp(templ.data())) {
        failure = std::string("mkdtemp: ") + std::strerror(errno);
        return false;
    }
    dir = templ;
    return true;
}

void remove_folder(const std::string& dir) {
    rmdir(dir.c_str());
}

}  // namespace plat
