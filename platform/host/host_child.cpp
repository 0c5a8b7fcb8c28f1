/*
 * Makes a raw pseudo-terminal pair and runs a program as a child process. The pair's two
 * descriptors live as long as the PtyPair, unless close_slave() gives up the slave earlier. The
 * pid that run_child() sets is what child_ended() later polls or waits on, which also reaps the
 * child.
 */
#include "platform/host/host_child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/host/host_line.h"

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
    // Stored only once every step has worked: after a failure master_ is still -1, so ok() is
    // false and the destructor closes nothing.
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
    // Makes a second call, or the destructor after it, harmless; the number may belong to another
    // file by then.
    slave_ = -1;
}

int run_child(char** argv, const char* env_name, const char* env_value, pid_t& pid) {
    if (!argv || !argv[0]) return EINVAL;
    std::string set = std::string(env_name) + "=" + env_value;
    std::size_t name_len = std::strlen(env_name);
    std::vector<char*> env;
    // Drops an inherited entry of the same name, so the child finds one value. The '=' check keeps
    // longer names: for "TTY", "TTY=x" goes and "TTYS=x" stays.
    for (char** e = environ; e && *e; ++e)
        if (!(std::strncmp(*e, env_name, name_len) == 0 && (*e)[name_len] == '='))
            env.push_back(*e);
    // Points into `set`, which must stay alive and unchanged until the spawn.
    env.push_back(set.data());
    env.push_back(nullptr);
    // The host layer ignores SIGXFSZ for itself; the child gets it back with
    // its default action, as any program started from a shell has it.
    posix_spawnattr_t attr;
    int e = posix_spawnattr_init(&attr);
    if (e != 0) return e;
    sigset_t dfl;
    sigemptyset(&dfl);
    sigaddset(&dfl, SIGXFSZ);
    e = posix_spawnattr_setsigdefault(&attr, &dfl);
    // Without this flag the spawn ignores the signal set.
    if (e == 0) e = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    if (e == 0) e = posix_spawnp(&pid, argv[0], nullptr, &attr, argv, env.data());
    posix_spawnattr_destroy(&attr);
    return e;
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
    // With WNOHANG, 0 means the child is still running.
    if (r != pid) return false;
    // Signal 15 gives 143, for example. Keep the first result: the child is reaped now, and asking
    // again yields -1.
    if (WIFEXITED(status))
        exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        exit_code = 128 + WTERMSIG(status);
    else
        return false;
    return true;
}

}  // namespace plat
