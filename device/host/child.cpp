// SPDX-License-Identifier: GPL-3.0-or-later
#include "device/host/child.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/host/posix/line.h"

namespace plat {

PtyPair::PtyPair() {
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0) {
        error_ = errno;
        return;
    }
    char name[128];
    if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0) {
        error_ = errno;
        close(m);
        return;
    }
    int s = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s < 0) {
        error_ = errno;
        close(m);
        return;
    }
    // Raw on the slave: no echo, no line editing, no newline translation.
    termios t = host_termios(LineSettings{});
    if (tcsetattr(s, TCSANOW, &t) != 0) {
        error_ = errno;
        close(s);
        close(m);
        return;
    }
    master_ = m;
    slave_ = s;
    slave_path_ = name;
}

PtyPair::~PtyPair() {
    close_slave();
    if (master_ >= 0) close(master_);
}

void PtyPair::close_slave() {
    if (slave_ >= 0) close(slave_);
    slave_ = -1;
}

int run_child(char** argv, const char* env_name, const char* env_value, pid_t& pid,
              host::Handle* input) {
    if (!argv || !argv[0]) return EINVAL;
    std::string set = std::string(env_name) + "=" + env_value;
    std::size_t name_len = std::strlen(env_name);
    std::vector<char*> env;
    for (char** e = environ; e && *e; ++e)
        if (!(std::strncmp(*e, env_name, name_len) == 0 && (*e)[name_len] == '='))
            env.push_back(*e);
    env.push_back(set.data());
    env.push_back(nullptr);
    // The child tells why it could not start through this pipe; a start
    // closes it unwritten (close-on-exec).
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return errno;
    // The child's standard input, when tivoxsim types into it: both ends
    // close on exec, the read end becomes the child's descriptor 0.
    int in[2] = {-1, -1};
    if (input && pipe2(in, O_CLOEXEC) != 0) {
        int e = errno;
        close(report[0]);
        close(report[1]);
        return e;
    }
    const pid_t parent = getpid();
    // No handler of ours runs in the child between fork and exec: signals
    // wait until the child has its default actions.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t p = fork();
    if (p == 0) {
        for (int sig = 1; sig < NSIG; ++sig) {
            struct sigaction sa {};
            if (sigaction(sig, nullptr, &sa) != 0) continue;
            bool handled = (sa.sa_flags & SA_SIGINFO) ||
                           (sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN);
            // The host layer ignores SIGXFSZ for itself; the child gets it
            // back with its default action, as any program started from a
            // shell has it.
            if (handled || sig == SIGXFSZ) signal(sig, SIG_DFL);
        }
        // The command ends with tivoxsim, even when tivoxsim is killed and
        // cannot end it itself; a parent gone before this call is seen at
        // once. SIGTERM, so that a program gives back its terminal.
        if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(127);
        if (in[0] >= 0 && dup2(in[0], 0) != 0) _exit(127);
        sigprocmask(SIG_SETMASK, &old, nullptr);
        execvpe(argv[0], argv, env.data());
        int e = errno;
        ssize_t w = write(report[1], &e, sizeof e);
        (void)w;
        _exit(127);
    }
    int fork_error = p < 0 ? errno : 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (in[0] >= 0) close(in[0]);
    if (p < 0) {
        close(report[0]);
        close(report[1]);
        if (in[1] >= 0) close(in[1]);
        return fork_error;
    }
    close(report[1]);
    int e = 0;
    ssize_t r;
    do {
        r = read(report[0], &e, sizeof e);
    } while (r < 0 && errno == EINTR);
    close(report[0]);
    if (r == static_cast<ssize_t>(sizeof e)) {
        int code;
        child_ended(p, code, true);
        if (in[1] >= 0) close(in[1]);
        return e ? e : ENOEXEC;
    }
    pid = p;
    if (input) *input = in[1];
    return 0;
}

bool child_ended(pid_t pid, int& exit_code, bool block) {
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        exit_code = -1;  // not our child, or already reaped
        return true;
    }
    if (r != pid) return false;
    if (WIFEXITED(status))
        exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        exit_code = 128 + WTERMSIG(status);
    else
        return false;
    return true;
}

void end_child(pid_t pid, int& exit_code, int grace_ms) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int waited = 0; waited < grace_ms; waited += 10) {
        if (child_ended(pid, exit_code)) return;
        usleep(10000);
    }
    if (child_ended(pid, exit_code)) return;
    // It did not take the request: it must not outlive tivoxsim all the same.
    kill(pid, SIGKILL);
    child_ended(pid, exit_code, true);
}

void type_into_child(host::Handle& input, uint8_t byte) {
    if (input < 0) return;
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    if (write(input, &byte, 1) != 1) {
        if (errno == EPIPE) {
            timespec zero{};
            sigtimedwait(&pipe_set, nullptr, &zero);
        } else {
            std::perror("tivoxsim: ESC");
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close_input(input);
}

void close_input(host::Handle& input) {
    if (input >= 0) close(input);
    input = host::no_handle;
}

}  // namespace plat
