// SPDX-License-Identifier: GPL-3.0-or-later
// Starting the real programs for a test: a pseudo-terminal pair, a program
// started with it as its terminal (or with a pipe as its keyboard and a file
// as its screen), reading a screen with a deadline until a text appears,
// typing keys, waiting for the exit status, and snapshots of a terminal's
// settings to compare before and after.
//
// Nothing a test starts outlives it, however the test ends (see "ending what
// a test started" below).
//
// Every deadline here is a bound against a hanging test only: nothing is
// measured.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/files.h"

namespace testsupport {

// ---- deadlines ----

class Deadline {
   public:
    explicit Deadline(int ms)
        : at_(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)) {}
    bool passed() const { return std::chrono::steady_clock::now() >= at_; }

   private:
    std::chrono::steady_clock::time_point at_;
};

// ---- pseudo-terminals ----

// A pty pair. With `keep_slave` the test holds the slave open, so that its
// settings outlive the program's opens and can be read after it has ended;
// with `nonblocking` reads on the master never wait.
struct Pty {
    explicit Pty(bool keep_slave = true, bool nonblocking = true) {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        path = ptsname(master);
        if (keep_slave) slave = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (nonblocking) fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        kept_ = keep_slave;
    }
    ~Pty() {
        if (slave >= 0) close(slave);
        if (master >= 0) close(master);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    bool ok() const { return master >= 0 && !path.empty() && (!kept_ || slave >= 0); }

    // Closes the master: the terminal window is gone. The slave hangs up
    // (its controlling process gets SIGHUP) and has no settings to read.
    void hang_up() {
        close(master);
        master = -1;
    }
    // Hands the master to another owner (it is not closed here then).
    int release_master() { return std::exchange(master, -1); }

    // Whatever is waiting on the master side (nonblocking master).
    std::string take() {
        std::string got;
        if (master < 0) return got;
        char buf[4096];
        for (;;) {
            ssize_t r = read(master, buf, sizeof buf);
            if (r <= 0) break;
            got.append(buf, static_cast<std::size_t>(r));
        }
        return got;
    }

    int master = -1, slave = -1;
    std::string path;

   private:
    bool kept_ = false;
};

// Writes all of `bytes` (keys typed, or a pipe's input).
inline bool send_keys(int fd, std::string_view bytes) {
    return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// A screen read from a nonblocking descriptor (a pty master): the text so
// far, and a search that starts after what was found last.
class Screen {
   public:
    explicit Screen(int fd) : fd_(fd) {}

    // Reads what is waiting; false when nothing was.
    bool read_some() {
        char buf[4096];
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0) return false;
        text.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    // Reads until the screen shows `what` after the place of the last find.
    bool wait_for(const std::string& what, int ms = 20000) {
        Deadline give_up(ms);
        while (!give_up.passed()) {
            std::size_t at = text.find(what, seen_);
            if (at != std::string::npos) {
                seen_ = at + what.size();
                return true;
            }
            if (!read_some()) usleep(10000);
        }
        return false;
    }
    void read_rest() {
        while (read_some()) {
        }
    }

    std::string text;

   private:
    int fd_;
    std::size_t seen_ = 0;
};

// Waits until the file shows `what` at or after `from`.
inline bool file_shows(const std::filesystem::path& p, const std::string& what, std::size_t from,
                       int ms) {
    Deadline give_up(ms);
    do {
        if (file_text(p).find(what, from) != std::string::npos) return true;
        usleep(20000);
    } while (!give_up.passed());
    return false;
}

// ---- ending what a test started ----
//
// A program a test starts must end with the test on every path: a failed
// assertion, an exception, and ctest's time limit, which kills the test
// process with SIGKILL so that none of its destructors runs. Three things
// see to it:
// - every process a test starts carries a mark in its environment (the
//   variable below: the test process's id and a number), which whatever it
//   starts in turn inherits: tivoxsim's command, a shell's jobs, a program
//   that left for a session of its own. Ending a Child ends every process
//   with its mark, wherever it runs now;
// - the child dies with the test process (PR_SET_PDEATHSIG);
// - a watchdog, started with the first child, waits for the test process to
//   end and then ends every process with one of its marks.

inline constexpr const char* started_by_var = "TIVOX_TEST_STARTED_BY";

namespace launch_detail {

// The marks in a process's environment, as "PID.N" separated by ':' (a
// test process started by another test adds its own); empty when the
// process is gone, a zombie or not this user's.
inline std::string marks_of(pid_t pid) {
    int fd = open(("/proc/" + std::to_string(pid) + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string env;
    char buf[8192];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) env.append(buf, static_cast<size_t>(n));
    close(fd);
    const std::string key = std::string(started_by_var) + "=";
    for (std::size_t at = 0; at < env.size();) {
        std::size_t end = env.find('\0', at);
        if (end == std::string::npos) end = env.size();
        if (env.compare(at, key.size(), key) == 0)
            return env.substr(at + key.size(), end - at - key.size());
        at = end + 1;
    }
    return {};
}

// Whether `marks` holds `mark` (or, with `any_number`, a mark that starts
// with it: every mark of one test process).
inline bool holds(std::string_view marks, std::string_view mark, bool any_number) {
    while (!marks.empty()) {
        std::size_t colon = marks.find(':');
        std::string_view one = marks.substr(0, colon);
        if (any_number ? one.substr(0, mark.size()) == mark : one == mark) return true;
        if (colon == std::string_view::npos) break;
        marks.remove_prefix(colon + 1);
    }
    return false;
}

inline std::string prefix_of(pid_t test) {
    return std::to_string(test) + ".";
}

}  // namespace launch_detail

// The processes that carry `mark` (with `any_number`: any mark that starts
// with it), the caller aside.
inline std::vector<pid_t> marked_processes(const std::string& mark, bool any_number = false) {
    std::vector<pid_t> found;
    DIR* d = opendir("/proc");
    if (!d) return found;
    const pid_t self = getpid();
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (*end || pid <= 0 || pid == self) continue;
        if (launch_detail::holds(launch_detail::marks_of(static_cast<pid_t>(pid)), mark,
                                 any_number))
            found.push_back(static_cast<pid_t>(pid));
    }
    closedir(d);
    return found;
}

// Kills every process that carries the mark until none is left (a killed
// process loses its environment as it dies, so the search ends).
inline void kill_marked(const std::string& mark, bool any_number = false) {
    for (int round = 0; round < 1000; ++round) {
        std::vector<pid_t> left = marked_processes(mark, any_number);
        if (left.empty()) return;
        for (pid_t p : left) kill(p, SIGKILL);
        usleep(1000);
    }
}

namespace launch_detail {

// Starts the watchdog of this process once. It keeps none of the test's
// descriptors (a pty master held there would keep a terminal from hanging
// up), lives in a session of its own (a Ctrl-C for the test's process group
// does not reach it) and waits for the test process to end.
inline void start_watchdog() {
    static pid_t watching = 0;
    const pid_t test = getpid();
    if (watching == test) return;
    watching = test;
    pid_t w = fork();
    if (w != 0) return;  // the test; a failed fork only leaves it without a watchdog
    setsid();
    if (close_range(0, ~0U, 0) != 0) {
        int top = static_cast<int>(sysconf(_SC_OPEN_MAX));
        for (int fd = 0; fd < (top > 0 ? top : 1024); ++fd) close(fd);
    }
    int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, test, 0));
    if (pidfd >= 0 && getppid() == test) {
        pollfd p{pidfd, POLLIN, 0};
        while (poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
    } else {
        while (getppid() == test) usleep(200000);
    }
    kill_marked(prefix_of(test), true);
    _exit(0);
}

// A new mark of this test process, and the value of the variable for a
// child: the marks this process carries itself, and the new one.
inline std::pair<std::string, std::string> new_mark() {
    static unsigned serial = 0;
    std::string mark = prefix_of(getpid()) + std::to_string(++serial);
    const char* had = getenv(started_by_var);
    std::string value = had && *had ? std::string(had) + ":" + mark : mark;
    return {mark, value};
}

// In a new child: it dies with the process that started it, and carries the
// mark. False when that process has died already.
inline bool in_child(pid_t parent, const std::string& marks) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) return false;
    setenv(started_by_var, marks.c_str(), 1);
    return true;
}

}  // namespace launch_detail

// ---- programs ----

// A started program. Ended if a test leaves it running, with everything it
// started (see above), and reaped; the write end of its keyboard pipe (if
// any) is closed with it.
class Child {
   public:
    Child() = default;
    Child(pid_t p, int keys_fd, std::string m = {}) : pid(p), keys(keys_fd), mark(std::move(m)) {}
    Child(Child&& o) noexcept { *this = std::move(o); }
    Child& operator=(Child&& o) noexcept {
        std::swap(pid, o.pid);
        std::swap(keys, o.keys);
        std::swap(status, o.status);
        std::swap(ended, o.ended);
        std::swap(mark, o.mark);
        return *this;
    }
    ~Child() {
        close_keys();
        end_all();
    }

    // Whether it has ended (then `status` holds its wait status).
    bool poll_end() {
        if (!ended && pid > 0 && waitpid(pid, &status, WNOHANG) == pid) ended = true;
        return ended;
    }
    // Waits for the end, calling `between` (a pump of the far end) in the
    // meantime; true when it ended.
    bool wait_end(int ms = 20000, const std::function<void()>& between = {}) {
        Deadline give_up(ms);
        while (!poll_end() && !give_up.passed()) {
            if (between)
                between();
            else
                usleep(10000);
        }
        return ended;
    }
    // Kills it (this process only) if it is still running, and reaps it.
    void kill_now() {
        if (pid > 0 && !ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ended = true;
        }
    }
    // Ends it, its process group and every process that carries its mark
    // (what it started, also in other groups and sessions), and reaps it.
    void end_all() {
        if (pid > 0 && !ended) {
            kill(-pid, SIGKILL);  // its group, if it leads one (not reaped: no other can)
            kill(pid, SIGKILL);
        }
        if (!mark.empty()) kill_marked(mark);
        kill_now();
    }
    int exit_code() const { return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

    // Types on its keyboard pipe.
    bool press(std::string_view k) { return keys >= 0 && send_keys(keys, k); }
    // Ends its keyboard input.
    void close_keys() {
        if (keys >= 0) close(keys);
        keys = -1;
    }

    pid_t pid = -1;
    int keys = -1;  // write end of its standard input, with Input::pipe
    int status = 0;
    bool ended = false;
    std::string mark;  // in the environment of it and of what it starts
};

// A copy of the test process that runs code of the test (a small shell, a
// test process of its own), marked and tied to the test process like a
// program started by spawn: pid 0 in the copy, -1 when fork failed. The
// copy leaves with _exit or exec, never through the test's code after it.
inline Child fork_child() {
    launch_detail::start_watchdog();
    auto [mark, marks] = launch_detail::new_mark();
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        if (!launch_detail::in_child(parent, marks)) _exit(124);
        return Child(0, -1);
    }
    return pid < 0 ? Child() : Child(pid, -1, mark);
}

// Runs `body` in a copy of the test process (as fork_child) and gives the
// copy's exit code: what `body` returned, or -1 when the copy could not be
// made or did not exit within `ms`. For a test that changes what only a
// process of its own may change: its user namespace, its groups, its mounts.
inline int exit_code_in_copy(const std::function<int()>& body, int ms = 60000) {
    std::fflush(stdout);
    std::fflush(stderr);
    Child copy = fork_child();
    if (copy.pid == 0) _exit(body());
    if (copy.pid < 0) return -1;
    copy.wait_end(ms);
    return copy.exit_code();
}

// How a program is started.
struct Launch {
    enum class Input { inherit, pipe, null, terminal };

    std::string path;               // the binary
    std::vector<std::string> args;  // its arguments
    std::string name;               // argv[0]; the path when empty
    std::vector<std::pair<std::string, std::string>> env;
    std::filesystem::path dir;  // working directory; unchanged when empty

    // A pty slave path: the program leads a session of its own with it as
    // its controlling terminal; standard output and errors go to it unless
    // `output` names a file.
    std::string terminal;
    Input input = Input::inherit;
    std::string output;       // a file for standard output (created empty)
    bool errors_too = false;  // standard error into `output` as well

    // All signals to their default action and none blocked, as from a shell.
    bool default_signals = false;
    // Signals the program inherits as ignored (after default_signals), as
    // many launchers leave SIGPIPE.
    std::vector<int> ignored;
    std::vector<std::pair<int, rlim_t>> limits;  // setrlimit, soft and hard
};

// The usual start of one of this project's programs in a test: drive C: at
// `drive` (and `ports`, when given, as its COM ports: pseudo-terminal slaves
// or "unix:PATH" for the cable), started in `dir` (unchanged when empty), its
// keys from a pipe the test holds, its screen (standard output and errors)
// into the file `screen` ("/dev/null": nowhere). The rest a caller sets.
inline Launch usual_launch(std::string path, std::string name, std::vector<std::string> args,
                           const std::filesystem::path& drive, const std::filesystem::path& dir,
                           const std::string& screen, const std::string& ports = "") {
    Launch l;
    l.path = std::move(path);
    l.name = std::move(name);
    l.args = std::move(args);
    l.env = {{"TIVOX_DRIVES", "C:" + drive.string()}};
    if (!ports.empty()) l.env.emplace_back("TIVOX_PORTS", ports);
    l.dir = dir;
    l.input = Launch::Input::pipe;
    l.output = screen;
    l.errors_too = true;
    return l;
}

// Starts the program; the Child's pid is -1 when fork failed. It leads a
// process group of its own (with a terminal, a session), unless it inherits
// the test's standard input, which a terminal's background group could not
// use. Exit statuses of a child that could not be set up: 120 no
// controlling terminal, 121 no working directory, 122 exec failed, 123 no
// output file, 124 the test had died already.
inline Child spawn(const Launch& l) {
    std::vector<std::string> args{l.name.empty() ? l.path : l.name};
    args.insert(args.end(), l.args.begin(), l.args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int p[2] = {-1, -1};
    if (l.input == Launch::Input::pipe && pipe2(p, O_CLOEXEC) != 0) return {};

    launch_detail::start_watchdog();
    auto [mark, marks] = launch_detail::new_mark();
    const pid_t parent = getpid();
    const bool own_group = l.terminal.empty() && l.input != Launch::Input::inherit;
    pid_t pid = fork();
    if (pid < 0) {
        if (p[0] >= 0) {
            close(p[0]);
            close(p[1]);
        }
        return {};
    }
    if (pid == 0) {
        if (!launch_detail::in_child(parent, marks)) _exit(124);
        if (own_group) setpgid(0, 0);
        int t = -1;
        if (!l.terminal.empty()) {
            setsid();
            t = open(l.terminal.c_str(), O_RDWR);  // becomes the controlling terminal
            if (t < 0 || ioctl(t, TIOCSCTTY, 0) != 0) _exit(120);
        }
        switch (l.input) {
            case Launch::Input::pipe:
                dup2(p[0], 0);
                break;
            case Launch::Input::null: {
                int n = open("/dev/null", O_RDONLY);
                dup2(n, 0);
                break;
            }
            case Launch::Input::terminal:
                dup2(t, 0);
                break;
            case Launch::Input::inherit:
                break;
        }
        if (!l.output.empty()) {
            int o = open(l.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (o < 0) _exit(123);
            dup2(o, 1);
            if (l.errors_too) dup2(o, 2);
        } else if (t >= 0) {
            dup2(t, 1);
            dup2(t, 2);
        }
        if (l.default_signals) {
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
        }
        for (int sig : l.ignored) signal(sig, SIG_IGN);
        for (const auto& [which, value] : l.limits) {
            rlimit r{value, value};
            setrlimit(which, &r);
        }
        for (const auto& [k, v] : l.env) setenv(k.c_str(), v.c_str(), 1);
        if (!l.dir.empty() && chdir(l.dir.c_str()) != 0) _exit(121);
        execv(l.path.c_str(), argv.data());
        _exit(122);
    }
    if (own_group) setpgid(pid, pid);  // also here, so that no kill comes before it
    if (p[0] >= 0) close(p[0]);
    return Child(pid, p[1], mark);
}

// ---- a terminal's settings ----

inline termios termios_of(int fd) {
    termios t{};
    EXPECT_EQ(tcgetattr(fd, &t), 0) << std::strerror(errno);
    return t;
}

inline bool is_raw(int fd) {
    termios t{};
    return tcgetattr(fd, &t) == 0 && !(t.c_lflag & ICANON);
}

// The modes a keyboard setting changes: input, output and local flags.
inline bool same_modes(const termios& a, const termios& b) {
    return a.c_lflag == b.c_lflag && a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag;
}

// The modes, the control flags and the speed: what a line setting changes.
inline bool same_settings(const termios& a, const termios& b) {
    return same_modes(a, b) && a.c_cflag == b.c_cflag && cfgetospeed(&a) == cfgetospeed(&b);
}

inline bool is_exclusive(int fd) {
    int on = 0;
    EXPECT_EQ(ioctl(fd, TIOCGEXCL, &on), 0) << std::strerror(errno);
    return on != 0;
}

// Everything a program may change on a terminal or a line and must give back.
struct TtyState {
    termios tio{};
    int tio_rc = -1;
    int exclusive = -1;
    int modem_rc = -1;  // a pty has no modem lines: then the call fails both times
    int modem = 0;
};

inline TtyState state_of(int fd) {
    TtyState s;
    std::memset(&s.tio, 0, sizeof s.tio);
    s.tio_rc = tcgetattr(fd, &s.tio);
    int on = 0;
    s.exclusive = ioctl(fd, TIOCGEXCL, &on) == 0 ? on != 0 : -1;
    s.modem_rc = ioctl(fd, TIOCMGET, &s.modem) == 0 ? 0 : errno;
    if (s.modem_rc) s.modem = 0;
    return s;
}

// The differences, one per line; empty when everything is as it was.
inline std::string differences(const TtyState& was, const TtyState& now) {
    std::ostringstream d;
    auto field = [&](const char* name, unsigned long a, unsigned long b) {
        if (a != b)
            d << "  " << name << ": 0x" << std::hex << a << " -> 0x" << b << std::dec << "\n";
    };
    field("tcgetattr", static_cast<unsigned long>(was.tio_rc),
          static_cast<unsigned long>(now.tio_rc));
    field("c_iflag", was.tio.c_iflag, now.tio.c_iflag);
    field("c_oflag", was.tio.c_oflag, now.tio.c_oflag);
    field("c_cflag", was.tio.c_cflag, now.tio.c_cflag);
    field("c_lflag", was.tio.c_lflag, now.tio.c_lflag);
    field("c_line", was.tio.c_line, now.tio.c_line);
    for (int i = 0; i < NCCS; ++i) {
        std::string name = "c_cc[" + std::to_string(i) + "]";
        field(name.c_str(), was.tio.c_cc[i], now.tio.c_cc[i]);
    }
    field("c_ispeed", was.tio.c_ispeed, now.tio.c_ispeed);
    field("c_ospeed", was.tio.c_ospeed, now.tio.c_ospeed);
    field("exclusive mode", static_cast<unsigned long>(was.exclusive),
          static_cast<unsigned long>(now.exclusive));
    field("TIOCMGET errno", static_cast<unsigned long>(was.modem_rc),
          static_cast<unsigned long>(now.modem_rc));
    field("modem lines", static_cast<unsigned long>(was.modem),
          static_cast<unsigned long>(now.modem));
    return d.str();
}

}  // namespace testsupport
