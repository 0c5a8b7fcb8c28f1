// SPDX-License-Identifier: GPL-3.0-or-later
// A null-modem cable between two Wine COM ports, for the line tests under
// Wine: two pseudo-terminal pairs whose slaves LINK_A and LINK_B name (the
// links that Wine's ports point at), the bytes of each master copied to the
// other, while COMMAND runs. Exits with COMMAND's exit status.
//   pty_relay LINK_A LINK_B COMMAND [ARG...]
// A pseudo-terminal has no modem lines: Wine's ports on it have none either.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Pty {
    int master = -1, slave = -1;
    std::string path;
};

bool open_pty(Pty& p) {
    p.master = posix_openpt(O_RDWR | O_NOCTTY);
    if (p.master < 0 || grantpt(p.master) != 0 || unlockpt(p.master) != 0) return false;
    const char* name = ptsname(p.master);
    if (!name) return false;
    p.path = name;
    // The slave stays open here, so that the master sees no hang-up between
    // the opens of the port under Wine.
    p.slave = open(name, O_RDWR | O_NOCTTY);
    if (p.slave < 0) return false;
    termios t{};
    if (tcgetattr(p.slave, &t) != 0) return false;
    cfmakeraw(&t);
    if (tcsetattr(p.slave, TCSANOW, &t) != 0) return false;
    return fcntl(p.master, F_SETFL, fcntl(p.master, F_GETFL) | O_NONBLOCK) == 0;
}

bool link_to(const char* link, const std::string& target) {
    unlink(link);
    return symlink(target.c_str(), link) == 0;
}

// Copies what `from` holds to `to`; false when `from` has nothing.
bool copy(int from, int to) {
    char buf[4096];
    const ssize_t n = read(from, buf, sizeof buf);
    if (n <= 0) return false;
    for (ssize_t off = 0; off < n;) {
        const ssize_t w = write(to, buf + off, static_cast<std::size_t>(n - off));
        if (w > 0) {
            off += w;
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        } else {
            pollfd pf{to, POLLOUT, 0};
            poll(&pf, 1, 10);
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: pty_relay LINK_A LINK_B COMMAND [ARG...]\n");
        return 2;
    }
    Pty a, b;
    if (!open_pty(a) || !open_pty(b)) {
        std::perror("pty_relay: pseudo-terminal");
        return 2;
    }
    if (!link_to(argv[1], a.path) || !link_to(argv[2], b.path)) {
        std::perror("pty_relay: symlink");
        return 2;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("pty_relay: fork");
        return 2;
    }
    if (pid == 0) {
        close(a.master), close(a.slave), close(b.master), close(b.slave);
        execvp(argv[3], argv + 3);
        std::perror("pty_relay: exec");
        _exit(127);
    }
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pollfd pf[2] = {{a.master, POLLIN, 0}, {b.master, POLLIN, 0}};
        if (poll(pf, 2, 50) <= 0) continue;
        if (pf[0].revents & POLLIN) copy(a.master, b.master);
        if (pf[1].revents & POLLIN) copy(b.master, a.master);
    }
}
