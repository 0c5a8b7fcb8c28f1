// SPDX-License-Identifier: GPL-3.0-or-later
// Every program, ended every way it can end, gives back its terminal and its
// serial line. Each case starts the real binary in a session of its own on a
// pseudo-terminal (its controlling terminal, so that Ctrl-C and Ctrl-\ are
// real keys), with COM1 on a second pseudo-terminal, waits until the program
// has taken both (raw keyboard, raw line in exclusive mode), ends it, and
// compares both terminals' settings with what they were before, field by
// field. The virtual device runs in this process where a case needs one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "device/device.h"
#include "device/host/cable_end.h"
#include "tests/support/pty_launch.h"

namespace fs = std::filesystem;

namespace {

// ---- pseudo-terminals and what can be seen on them ----

// Pty pairs whose slave this test keeps open, so that the slave's settings
// outlive the program's opens and can be read after it has ended; their
// settings, field by field.
using testsupport::differences;
using testsupport::is_raw;
using testsupport::Pty;
using testsupport::state_of;
using testsupport::TtyState;

// Settings no program of ours would choose, so that any change shows:
// a cooked 2400 Bd 7E1 line with its own VMIN and VTIME.
void make_distinct(int fd) {
    termios t{};
    tcgetattr(fd, &t);
    t.c_lflag |= ICANON | ECHO | ISIG;
    t.c_iflag |= ICRNL | IXON;
    t.c_cflag = (t.c_cflag & ~(CSIZE | PARODD)) | CS7 | PARENB | CREAD;
    t.c_cc[VMIN] = 4;
    t.c_cc[VTIME] = 2;
    cfsetospeed(&t, B2400);
    cfsetispeed(&t, B2400);
    tcsetattr(fd, TCSANOW, &t);
}

// ---- the programs ----

enum class Prog { Com, Up1, Up2, Sim };

const char* path_of(Prog p) {
    switch (p) {
        case Prog::Com:
            return TIVOXCOM_PATH;
        case Prog::Up1:
            return TIVOXUP1_PATH;
        case Prog::Up2:
            return TIVOXUP2_PATH;
        case Prog::Sim:
            return TIVOXSIM_PATH;
    }
    return "";
}

const char* name_of(Prog p) {
    switch (p) {
        case Prog::Com:
            return "tivoxcom";
        case Prog::Up1:
            return "tivoxup1";
        case Prog::Up2:
            return "tivoxup2";
        case Prog::Sim:
            return "tivoxsim";
    }
    return "";
}

bool is_updater(Prog p) {
    return p == Prog::Up1 || p == Prog::Up2;
}

// A running program; killed if a case leaves it running.
using Running = testsupport::Child;

struct Start {
    Prog prog;
    std::vector<std::string> args;  // "LINE" stands for the line's path
    const Pty* terminal;
    const Pty& line;
    fs::path folder;
    bool stdin_pipe = false;  // standard input a pipe (its write end is returned)
    rlim_t file_limit = RLIM_INFINITY;
};

// Starts a program in its own session with `terminal` as its controlling
// terminal and standard output, COM1 on the line, the folder as C: and as
// its working directory.
void start(const Start& s, Running& run, int& keys) {
    testsupport::Launch l;
    l.path = path_of(s.prog);
    l.name = name_of(s.prog);
    for (const std::string& a : s.args) l.args.push_back(a == "LINE" ? s.line.path : a);
    l.env = {{"TIVOX_PORTS", s.line.path}, {"TIVOX_DRIVES", "C:" + s.folder.string()}};
    l.dir = s.folder;
    l.terminal = s.terminal->path;
    l.input =
        s.stdin_pipe ? testsupport::Launch::Input::pipe : testsupport::Launch::Input::terminal;
    l.default_signals = true;
    l.limits = {{RLIMIT_CORE, 0}, {RLIMIT_FSIZE, s.file_limit}};
    run = testsupport::spawn(l);
    ASSERT_GT(run.pid, 0);
    if (s.stdin_pipe) keys = run.keys;
}

// A scratch folder for one case, with an empty image file; removed at the end.
struct Scratch {
    Scratch() {
        char tmpl[] = "/tmp/tivox-restore-XXXXXX";
        if (mkdtemp(tmpl)) folder = tmpl;
        if (!folder.empty())
            std::ofstream(folder / "image.bin", std::ios::binary) << std::string(8, '\0');
    }
    ~Scratch() {
        std::error_code ec;
        if (!folder.empty()) fs::remove_all(folder, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    fs::path folder;
};

// Runs the device (if any), reads both masters, and watches the program
// until `done` holds or the program has ended. (The bound only keeps a
// broken case from hanging the suite; nothing is measured.)
struct Rig {
    Pty& terminal;
    Pty& line;
    std::unique_ptr<plat::HostCableEnd> cable;
    std::unique_ptr<vdev::UpdaterDevice> device;
    std::unique_ptr<vdev::Task<void>> task;
    std::string shown;       // what the program wrote to its terminal
    std::string line_bytes;  // what it sent on the line without a device
    Rig* also = nullptr;     // another program's rig, served at the same time

    Rig(Pty& t, Pty& l) : terminal(t), line(l) {}

    void with_device(bool rate_step) {
        cable = plat::HostCableEnd::over_pty_master(line.master);
        device = std::make_unique<vdev::UpdaterDevice>(*cable, rate_step);
        task = std::make_unique<vdev::Task<void>>(device->run());
        task->start();
    }

    void pump() {
        if (also) also->shown += also->terminal.take();
        shown += terminal.take();
        if (cable) {
            if (!cable->step(5)) usleep(5000);
        } else {
            line_bytes += line.take();
            pollfd pf[2] = {{terminal.master, POLLIN, 0}, {line.master, POLLIN, 0}};
            poll(pf, 2, 5);
        }
    }

    bool until(Running& run, const std::function<bool()>& done, int ms = 20000) {
        auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < give_up) {
            pump();
            if (done()) return true;
            if (run.poll_end()) {
                pump();
                return done();
            }
        }
        return false;
    }

    bool until_end(Running& run, int ms = 20000) {
        return until(
            run, [&] { return run.poll_end(); }, ms);
    }
};

// ---- the matrix ----

enum class Way {
    Esc,            // ESC on the keyboard
    EndOfInput,     // standard input ends (a pipe closed); the program goes on
    MenuEof,        // Ctrl-D at the updater's dump menu, in its cooked line
    BadArgument,    // refused at the start
    DumpFileLimit,  // the dump file reaches the file-size limit: the write fails
    CtrlC,          // the terminal's interrupt key
    CtrlBackslash,  // the terminal's quit key
    Signal,         // sent with kill()
    Hangup,         // the terminal goes away (only the line can be looked at then)
    SignalInDump,   // sent with kill() while the updater's cursor is hidden
};

struct Case {
    Prog prog;
    Way way;
    int sig = 0;
    std::string name;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// Whether the last line on the screen has been ended: a line end follows the
// last text (cursor sequences aside), so that the shell's prompt starts a
// line of its own instead of landing on the program's status line.
bool last_line_ended(std::string shown) {
    for (const char* seq : {"\x1b[?25h", "\x1b[?25l"})
        for (auto at = shown.find(seq); at != std::string::npos; at = shown.find(seq))
            shown.erase(at, std::strlen(seq));
    auto last = shown.find_last_not_of('\r');
    return last == std::string::npos || shown[last] == '\n';
}

// The end of what a program showed, for a failure message.
std::string tail(const std::string& s) {
    return s.size() > 1500 ? "..." + s.substr(s.size() - 1500) : s;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_sanitizer = true;
#else
constexpr bool address_sanitizer = false;
#endif

// How the case should end: an exit code, or death by a signal.
struct Ending {
    bool by_signal;
    int value;
};

bool sim_ends_in_order(int sig) {
    for (int s :
         {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGVTALRM, SIGPROF, SIGTERM})
        if (s == sig) return true;
    return false;
}

Ending expected_ending(const Case& c) {
    switch (c.way) {
        case Way::Esc:
            return {false, c.prog == Prog::Com ? 0 : 2};
        case Way::EndOfInput:
            return {true, SIGTERM};
        case Way::MenuEof:
        case Way::BadArgument:
        case Way::DumpFileLimit:
            return {false, 1};
        case Way::CtrlC:
            return c.prog == Prog::Sim ? Ending{false, 130} : Ending{true, SIGINT};
        case Way::CtrlBackslash:
            return {true, SIGQUIT};
        case Way::Hangup:
            return c.prog == Prog::Sim ? Ending{false, 128 + SIGHUP} : Ending{true, SIGHUP};
        case Way::Signal:
        case Way::SignalInDump:
            // AddressSanitizer takes these faults itself: it reports them and
            // exits with 1.
            if (address_sanitizer && (c.sig == SIGSEGV || c.sig == SIGBUS || c.sig == SIGFPE))
                return {false, 1};
            // tivoxsim ends its own way on the signals that ask a process
            // to end, by its destructors (its command ended, its cable
            // removed), with the usual status 128 + signal.
            if (c.prog == Prog::Sim && sim_ends_in_order(c.sig)) return {false, 128 + c.sig};
            return {true, c.sig};
    }
    return {false, -1};
}

// Every signal that ends a process and can be caught, as the host layer
// lists them (the faults too: sent from outside they are ordinary signals).
const int every_signal[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGABRT, SIGBUS,  SIGFPE,
                            SIGSEGV, SIGUSR1,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT,
                            SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};

std::string signal_name(int sig) {
    if (sig == SIGRTMIN) return "SIGRTMIN";
    if (sig == SIGRTMAX) return "SIGRTMAX";
    const char* abbrev = sigabbrev_np(sig);
    return std::string("SIG") + (abbrev ? abbrev : std::to_string(sig).c_str());
}

std::vector<Case> matrix() {
    std::vector<Case> cases;
    for (Prog p : {Prog::Com, Prog::Up1, Prog::Up2, Prog::Sim}) {
        std::string n = name_of(p);
        auto add = [&](Way w, const std::string& what, int sig = 0) {
            cases.push_back({p, w, sig, n + "_" + what});
        };
        if (p != Prog::Sim) {
            add(Way::Esc, "Esc");
            add(Way::EndOfInput, "EndOfInputThenSIGTERM");
            add(Way::CtrlC, "CtrlC");
            add(Way::CtrlBackslash, "CtrlBackslash");
        }
        add(Way::BadArgument, "BadArgument");
        add(Way::Hangup, "TerminalHangup");
        if (is_updater(p)) {
            add(Way::MenuEof, "CtrlDAtDumpMenu");
            add(Way::DumpFileLimit, "DumpFileLimit");
            add(Way::SignalInDump, "SIGTERMInDump", SIGTERM);
            add(Way::SignalInDump, "SIGINTInDump", SIGINT);
        }
        std::vector<int> sigs(std::begin(every_signal), std::end(every_signal));
        sigs.push_back(SIGRTMIN);
        sigs.push_back(SIGRTMAX);
        for (int sig : sigs) add(Way::Signal, signal_name(sig), sig);
    }
    return cases;
}

// The arguments of the ordinary run of each program: software handshake on
// COM1; tivoxsim plays the device on the line itself.
std::vector<std::string> ordinary_args(Prog p) {
    switch (p) {
        case Prog::Com:
            return {"-s", "-1"};
        case Prog::Up1:
        case Prog::Up2:
            return {"image.bin", "-s", "-1"};
        case Prog::Sim:
            return {"--quiet", "--port", "LINE"};
    }
    return {};
}

std::vector<std::string> args_for(const Case& c) {
    switch (c.way) {
        case Way::BadArgument:
            if (c.prog == Prog::Sim) return {"--script", "no-such-script.txt", "--port", "LINE"};
            if (c.prog == Prog::Com) return {"-s", "-1", "-x"};
            return {"no-such-image.bin", "-s", "-1"};
        case Way::MenuEof:
            return {"x", "-Y", "-s", "-1"};
        case Way::DumpFileLimit:
        case Way::SignalInDump:
            return {"x", "-Y", "-s", "-1"};
        default:
            return ordinary_args(c.prog);
    }
}

class RestoreMatrix : public ::testing::TestWithParam<Case> {
   protected:
    void SetUp() override {
        ASSERT_TRUE(terminal.ok() && line.ok());
        char tmpl[] = "/tmp/tivox-restore-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        folder = tmpl;
        std::ofstream img(folder / "image.bin", std::ios::binary);
        const unsigned char header[8] = {0x00, 0x10, 0, 0, 0x00, 0x14, 0, 0};
        img.write(reinterpret_cast<const char*>(header), 8);
        img << std::string(0x400, 'u');
        make_distinct(line.slave);
        winsize ws{24, 80, 0, 0};
        ioctl(terminal.slave, TIOCSWINSZ, &ws);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }

    Pty terminal, line;
    fs::path folder;
};

TEST_P(RestoreMatrix, TerminalAndLineGivenBack) {
    const Case& c = GetParam();
    const TtyState term_before = state_of(terminal.slave);
    const TtyState line_before = state_of(line.slave);
    const bool takes_keyboard = c.prog != Prog::Sim && c.way != Way::EndOfInput;
    const bool needs_device = c.way == Way::DumpFileLimit || c.way == Way::SignalInDump;

    Rig rig(terminal, line);
    if (needs_device) rig.with_device(c.prog != Prog::Up1);
    Running run;
    int keys = -1;
    Start s{c.prog, args_for(c), &terminal, line, folder};
    s.stdin_pipe = c.way == Way::EndOfInput;
    if (c.way == Way::DumpFileLimit) s.file_limit = 4096;
    start(s, run, keys);
    ASSERT_GT(run.pid, 0);

    auto type = [&](const char* bytes) {
        ASSERT_EQ(write(terminal.master, bytes, std::strlen(bytes)),
                  static_cast<ssize_t>(std::strlen(bytes)));
    };
    // The program has taken what it takes: the line raw and exclusive, the
    // keyboard raw.
    auto taken = [&] {
        TtyState l = state_of(line.slave);
        return is_raw(line.slave) && l.exclusive == 1 &&
               (!takes_keyboard || is_raw(terminal.slave));
    };

    if (c.way == Way::MenuEof || c.way == Way::DumpFileLimit || c.way == Way::SignalInDump) {
        ASSERT_TRUE(rig.until(run, [&] { return rig.shown.find("-> 6") != std::string::npos; }))
            << tail(rig.shown);
        type(c.way == Way::MenuEof ? "\x04" : "5\n");  // User-RAM: long enough to interrupt
    }
    switch (c.way) {
        case Way::BadArgument:
        case Way::MenuEof:
        case Way::DumpFileLimit:
            break;  // ends by itself
        case Way::SignalInDump:
            ASSERT_TRUE(rig.until(run,
                                  [&] {
                                      auto hidden = rig.shown.rfind("\x1b[?25l");
                                      return hidden != std::string::npos &&
                                             rig.shown.size() > hidden + 30;  // some progress shown
                                  }))
                << "the dump did not start:\n"
                << tail(rig.shown);
            kill(run.pid, c.sig);
            break;
        default:
            ASSERT_TRUE(rig.until(run, taken))
                << "the program did not take the line and keyboard:\n"
                << tail(rig.shown);
            break;
    }
    switch (c.way) {
        case Way::Esc:
            type("\x1b");
            break;
        case Way::CtrlC:
            type("\x03");
            break;
        case Way::CtrlBackslash:
            type("\x1c");
            break;
        case Way::Signal:
            kill(run.pid, c.sig);
            break;
        case Way::Hangup:
            terminal.hang_up();
            break;
        case Way::EndOfInput: {
            run.close_keys();
            // Without a keyboard the program goes on serving the line; the
            // keyboard is not what ends it.
            rig.until(
                run, [] { return false; }, 1000);
            ASSERT_FALSE(run.ended) << "ended at the end of its input";
            kill(run.pid, SIGTERM);
            break;
        }
        default:
            break;
    }
    ASSERT_TRUE(rig.until_end(run)) << "the program did not end:\n" << tail(rig.shown);

    Ending want = expected_ending(c);
    if (want.by_signal) {
        ASSERT_TRUE(WIFSIGNALED(run.status)) << "exit " << WEXITSTATUS(run.status) << " instead of "
                                             << signal_name(want.value) << "\n"
                                             << tail(rig.shown);
        EXPECT_EQ(WTERMSIG(run.status), want.value) << signal_name(WTERMSIG(run.status));
    } else {
        ASSERT_TRUE(WIFEXITED(run.status))
            << "died of " << signal_name(WTERMSIG(run.status)) << "\n"
            << tail(rig.shown);
        EXPECT_EQ(WEXITSTATUS(run.status), want.value) << tail(rig.shown);
    }
    rig.pump();

    EXPECT_EQ(differences(line_before, state_of(line.slave)), "") << "the line was not given back";
    if (c.way != Way::Hangup) {
        EXPECT_EQ(differences(term_before, state_of(terminal.slave)), "")
            << "the terminal was not given back";
    }
    if (c.prog != Prog::Sim && c.way != Way::Hangup) {
        EXPECT_TRUE(last_line_ended(rig.shown)) << "the last line was left open:\n"
                                                << tail(rig.shown);
    }
    // A cursor hidden is shown again.
    auto hidden = rig.shown.rfind("\x1b[?25l");
    if (hidden != std::string::npos) {
        EXPECT_NE(rig.shown.find("\x1b[?25h", hidden), std::string::npos) << "cursor left hidden";
    }
    // Nothing but the program's lock held the line: it is free again.
    int again = open(line.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(again, 0) << std::strerror(errno);
    EXPECT_EQ(flock(again, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
    close(again);

    if (c.way == Way::DumpFileLimit) {
        EXPECT_NE(rig.shown.find("kann nicht vollständig geschrieben werden"), std::string::npos)
            << tail(rig.shown);
    }
    if (c.way == Way::MenuEof) {
        EXPECT_NE(rig.shown.find("Abbruch"), std::string::npos) << tail(rig.shown);
    }
}

// ---- a screen whose reader has gone ----

// A program whose screen is a pipe that its reader closes, started with
// SIGPIPE ignored (as many launchers leave it), so that each write fails
// with EPIPE: it ends as SIGPIPE would end it (status 128 + SIGPIPE) and
// gives back its keyboard and its line, instead of writing into the closed
// pipe for ever with the terminal raw.
TEST(ClosedScreen, ProgramWithSigpipeIgnoredEndsAndGivesEverythingBack) {
    for (Prog p : {Prog::Com, Prog::Up1, Prog::Up2}) {
        std::string how = name_of(p);
        Pty terminal, line;
        ASSERT_TRUE(terminal.ok() && line.ok());
        Scratch scratch;
        ASSERT_FALSE(scratch.folder.empty());
        make_distinct(line.slave);
        const TtyState term_before = state_of(terminal.slave);
        const TtyState line_before = state_of(line.slave);
        const fs::path screen = scratch.folder / "screen";
        ASSERT_EQ(mkfifo(screen.c_str(), 0600), 0) << std::strerror(errno);
        int reader = open(screen.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0) << std::strerror(errno);

        testsupport::Launch l;
        l.path = path_of(p);
        l.name = name_of(p);
        l.args = ordinary_args(p);
        l.env = {{"TIVOX_PORTS", line.path}, {"TIVOX_DRIVES", "C:" + scratch.folder.string()}};
        l.dir = scratch.folder;
        l.terminal = terminal.path;
        l.input = testsupport::Launch::Input::terminal;
        l.output = screen.string();
        l.errors_too = true;
        l.default_signals = true;
        l.ignored = {SIGPIPE};
        l.limits = {{RLIMIT_CORE, 0}};
        Running run = testsupport::spawn(l);
        ASSERT_GT(run.pid, 0);
        Rig rig(terminal, line);
        std::string shown;
        auto read_screen = [&] {
            char buf[4096];
            for (ssize_t n; reader >= 0 && (n = read(reader, buf, sizeof buf)) > 0;)
                shown.append(buf, static_cast<std::size_t>(n));
        };
        ASSERT_TRUE(rig.until(run,
                              [&] {
                                  read_screen();
                                  return is_raw(terminal.slave) && is_raw(line.slave) &&
                                         shown.find("Verbindung wird aufgebaut") !=
                                             std::string::npos;
                              }))
            << how << ": did not start\n"
            << tail(shown);
        close(reader);
        reader = -1;
        ASSERT_TRUE(rig.until_end(run, 10000)) << how << ": went on writing into the closed pipe\n"
                                               << tail(shown);
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 128 + SIGPIPE)
            << how << ": " << (WIFEXITED(run.status) ? "exit " : "signal ")
            << (WIFEXITED(run.status) ? WEXITSTATUS(run.status) : WTERMSIG(run.status));
        EXPECT_EQ(differences(term_before, state_of(terminal.slave)), "") << how << ": terminal";
        EXPECT_EQ(differences(line_before, state_of(line.slave)), "") << how << ": line";
    }
}

// ---- a line that another program holds ----

struct Pair {
    Prog holder, second;
};

// A second program on a line in use says so and changes nothing on it,
// root included; the first keeps the line until it ends and then gives it
// back as it was.
TEST(LineInUse, SecondProgramSaysSoAndChangesNothing) {
    const Pair pairs[] = {
        {Prog::Sim, Prog::Com}, {Prog::Sim, Prog::Up1}, {Prog::Sim, Prog::Up2},
        {Prog::Sim, Prog::Sim}, {Prog::Com, Prog::Up2}, {Prog::Com, Prog::Sim},
    };
    for (const Pair& pair : pairs) {
        std::string how =
            std::string(name_of(pair.second)) + " on the line of " + name_of(pair.holder);
        Pty line, term1, term2;
        ASSERT_TRUE(line.ok() && term1.ok() && term2.ok());
        Scratch scratch;
        ASSERT_FALSE(scratch.folder.empty());
        const fs::path& folder = scratch.folder;
        make_distinct(line.slave);
        const TtyState before = state_of(line.slave);

        Rig first(term1, line);
        Running holder;
        int unused = -1;
        start({pair.holder, ordinary_args(pair.holder), &term1, line, folder}, holder, unused);
        ASSERT_TRUE(first.until(
            holder, [&] { return is_raw(line.slave) && state_of(line.slave).exclusive == 1; }))
            << how << ": the first program did not take the line\n"
            << tail(first.shown);
        first.until(
            holder, [] { return false; }, 300);  // settled
        const TtyState held = state_of(line.slave);
        const TtyState term2_before = state_of(term2.slave);
        first.line_bytes.clear();

        Rig second(term2, line);
        second.also = &first;
        Running other;
        start({pair.second, ordinary_args(pair.second), &term2, line, folder}, other, unused);
        const std::string said =
            pair.second == Prog::Sim
                ? "tivoxsim: " + line.path + " is in use by another program, left unchanged"
                : "Schnittstelle " + line.path +
                      " wird von einem anderen Programm benutzt und bleibt "
                      "unverändert.";
        ASSERT_TRUE(
            second.until(other, [&] { return second.shown.find(said) != std::string::npos; }))
            << how << ": no message that the line is in use\n"
            << tail(second.shown);
        if (pair.second == Prog::Sim) {
            ASSERT_TRUE(second.until_end(other)) << how;
            EXPECT_TRUE(WIFEXITED(other.status) && WEXITSTATUS(other.status) == 1) << how;
        } else {
            // It waits for a device as without one; ESC ends it as usual.
            ASSERT_TRUE(second.until(other, [&] { return is_raw(term2.slave); })) << how;
            second.until(
                other, [] { return false; }, 300);
            ASSERT_EQ(write(term2.master, "\x1b", 1), 1);
            ASSERT_TRUE(second.until_end(other)) << how;
            EXPECT_TRUE(WIFEXITED(other.status) &&
                        WEXITSTATUS(other.status) == (pair.second == Prog::Com ? 0 : 2))
                << how << "\n"
                << tail(second.shown);
        }
        EXPECT_EQ(differences(held, state_of(line.slave)), "")
            << how << ": the second program changed the line";
        EXPECT_EQ(differences(term2_before, state_of(term2.slave)), "")
            << how << ": its terminal was not given back";
        if (pair.holder == Prog::Sim) {
            // The device waits silently: whatever arrived came from the second program.
            EXPECT_EQ(first.line_bytes + second.line_bytes, "") << how << ": it sent on the line";
        }
        EXPECT_FALSE(holder.poll_end()) << how << ": the first program ended";

        kill(holder.pid, SIGTERM);
        ASSERT_TRUE(first.until_end(holder)) << how;
        EXPECT_EQ(differences(before, state_of(line.slave)), "")
            << how << ": the first program did not give the line back";
    }
}

void type_keys(const Pty& terminal, const char* keys) {
    ASSERT_TRUE(testsupport::send_keys(terminal.master, keys));
}

// A forked child becomes a small shell: it leads a new session on the
// terminal, with the default signal actions and SIGTTOU ignored, as a shell
// has them. Returns the terminal.
int become_shell(const Pty& terminal) {
    setsid();
    int t = open(terminal.path.c_str(), O_RDWR);
    if (t < 0 || ioctl(t, TIOCSCTTY, 0) != 0) _exit(120);
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    signal(SIGTTOU, SIG_IGN);
    return t;
}

// The job a small shell starts (in the shell's child, which it replaces):
// a process group of its own (taking the terminal when `foreground`), the
// terminal t as its standard files, no core file, COM1 on the line, the
// environment given, the folder as working directory.
[[noreturn]] void exec_job(int t, bool foreground, Prog p, std::vector<std::string>& args,
                           const Pty& line, const fs::path& folder,
                           const std::vector<std::pair<std::string, std::string>>& env) {
    setpgid(0, 0);
    if (foreground) tcsetpgrp(t, getpid());
    signal(SIGTTOU, SIG_DFL);
    dup2(t, 0);
    dup2(t, 1);
    dup2(t, 2);
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    setenv("TIVOX_PORTS", line.path.c_str(), 1);
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    if (chdir(folder.c_str()) != 0) _exit(121);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(path_of(p), argv.data());
    _exit(122);
}

// ---- a program in the background ----

// The state letter of a process (R, S, T for stopped, ...), or 0 once gone.
char process_state(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close_paren = all.rfind(')');
    return close_paren == std::string::npos || close_paren + 2 >= all.size() ? 0
                                                                             : all[close_paren + 2];
}

// Started in the background of a session ("tivoxcom &"), a program stops
// at its first keyboard setting, as background jobs do. Ended there, as a
// shell ends a stopped job (SIGTERM, then SIGCONT), it must end: the
// terminal belongs to the shell then and is left as the shell set it, and
// the line is given back.
TEST(Background, ProgramEndedInTheBackgroundEnds) {
    for (Prog p : {Prog::Com, Prog::Up1, Prog::Up2}) {
        std::string how = name_of(p);
        Pty terminal, line;
        ASSERT_TRUE(terminal.ok() && line.ok());
        Scratch scratch;
        ASSERT_FALSE(scratch.folder.empty());
        const fs::path& folder = scratch.folder;
        make_distinct(line.slave);
        const TtyState term_before = state_of(terminal.slave);
        const TtyState line_before = state_of(line.slave);

        // The shell: leads the session on the terminal, keeps the foreground
        // and starts the program in a process group of its own.
        int pids[2];
        ASSERT_EQ(pipe2(pids, O_CLOEXEC), 0);
        std::vector<std::string> args{name_of(p)};
        for (const std::string& a : ordinary_args(p)) args.push_back(a);
        Running shell = testsupport::fork_child();  // ends its jobs too
        ASSERT_GE(shell.pid, 0);
        if (shell.pid == 0) {
            const int t = become_shell(terminal);
            pid_t job = fork();
            if (job == 0) exec_job(t, false, p, args, line, folder, {});
            setpgid(job, job);
            if (write(pids[1], &job, sizeof job) != sizeof job) _exit(123);
            int st = 0;
            if (waitpid(job, &st, 0) != job) _exit(124);
            _exit(WIFSIGNALED(st) ? 128 + WTERMSIG(st) : WEXITSTATUS(st));
        }
        close(pids[1]);
        pid_t job = -1;
        ASSERT_EQ(read(pids[0], &job, sizeof job), static_cast<ssize_t>(sizeof job));
        close(pids[0]);

        Rig rig(terminal, line);
        ASSERT_TRUE(rig.until(shell, [&] { return process_state(job) == 'T'; }))
            << how << ": did not stop in the background\n"
            << tail(rig.shown);
        kill(job, SIGTERM);
        kill(job, SIGCONT);
        bool ended = rig.until_end(shell, 10000);
        if (!ended) kill(job, SIGKILL);
        ASSERT_TRUE(ended) << how << ": stopped again while ending (state " << process_state(job)
                           << ")";
        EXPECT_TRUE(WIFEXITED(shell.status) && WEXITSTATUS(shell.status) == 128 + SIGTERM)
            << how << ": " << WEXITSTATUS(shell.status);
        EXPECT_EQ(differences(term_before, state_of(terminal.slave)), "") << how;
        EXPECT_EQ(differences(line_before, state_of(line.slave)), "") << how;
    }
}

// ---- a program stopped and continued ----

// A keyboard that is raw and does not echo: what the programs set.
bool raw_without_echo(int fd) {
    termios t{};
    return tcgetattr(fd, &t) == 0 && !(t.c_lflag & (ICANON | ECHO));
}

// Stopped in the foreground (by SIGSTOP, or by SIGTSTP as from the shell's
// suspend key) and brought back with `fg`, a program makes its keyboard raw
// again: the shell has put its own settings on the terminal meanwhile. The
// shell here is a small one: it leads the session, runs the program as a
// foreground job, takes the terminal back with its own settings when the
// job stops, and on the test's word gives the job the terminal again and
// continues it. A key typed then reaches the program at once and is not
// echoed.
TEST(StopAndContinue, KeyboardIsRawAgainAfterFg) {
    struct StopCase {
        Prog prog;
        int stop;
        std::vector<std::string> args;
        const char* key;  // ends the program: ESC, or Ctrl-C in tivoxsim's keyboard mode
        int exit_code;
    };
    const StopCase cases[] = {
        {Prog::Com, SIGSTOP, ordinary_args(Prog::Com), "\x1b", 0},
        {Prog::Com, SIGTSTP, ordinary_args(Prog::Com), "\x1b", 0},
        {Prog::Up2, SIGSTOP, ordinary_args(Prog::Up2), "\x1b", 2},
        {Prog::Up1, SIGTSTP, ordinary_args(Prog::Up1), "\x1b", 2},
        {Prog::Sim, SIGSTOP, {"--keys", "--port", "LINE"}, "\x03", 0},
        {Prog::Sim, SIGTSTP, {"--keys", "--port", "LINE"}, "\x03", 0},
    };
    for (const StopCase& c : cases) {
        std::string how = std::string(name_of(c.prog)) + " stopped by " + signal_name(c.stop);
        Pty terminal, line;
        ASSERT_TRUE(terminal.ok() && line.ok());
        Scratch scratch;
        ASSERT_FALSE(scratch.folder.empty());
        const fs::path& folder = scratch.folder;
        make_distinct(line.slave);
        const TtyState term_before = state_of(terminal.slave);

        std::vector<std::string> args{name_of(c.prog)};
        for (const std::string& a : c.args) args.push_back(a == "LINE" ? line.path : a);
        int to_test[2], to_shell[2];
        ASSERT_EQ(pipe2(to_test, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(to_shell, O_CLOEXEC), 0);
        Running shell = testsupport::fork_child();  // ends its jobs too
        ASSERT_GE(shell.pid, 0);
        if (shell.pid == 0) {
            const int t = become_shell(terminal);
            termios shell_modes{};
            tcgetattr(t, &shell_modes);
            pid_t job = fork();
            if (job == 0)
                exec_job(t, true, c.prog, args, line, folder,
                         {{"TIVOX_DRIVES", "C:" + folder.string()}});
            setpgid(job, job);
            tcsetpgrp(t, job);
            if (write(to_test[1], &job, sizeof job) != sizeof job) _exit(123);
            for (;;) {
                int st = 0;
                if (waitpid(job, &st, WUNTRACED) != job) _exit(124);
                if (!WIFSTOPPED(st)) _exit(WIFSIGNALED(st) ? 128 + WTERMSIG(st) : WEXITSTATUS(st));
                // The job stopped: the terminal is the shell's again.
                tcsetpgrp(t, getpgrp());
                tcsetattr(t, TCSADRAIN, &shell_modes);
                char word = 'S';
                if (write(to_test[1], &word, 1) != 1) _exit(125);
                if (read(to_shell[0], &word, 1) != 1) _exit(126);
                // fg
                tcsetpgrp(t, job);
                kill(-job, SIGCONT);
            }
        }
        close(to_test[1]);
        close(to_shell[0]);
        pid_t job = -1;
        ASSERT_EQ(read(to_test[0], &job, sizeof job), static_cast<ssize_t>(sizeof job));
        Rig rig(terminal, line);

        ASSERT_TRUE(rig.until(shell, [&] { return raw_without_echo(terminal.slave); }))
            << how << ": the keyboard was not taken\n"
            << tail(rig.shown);
        rig.until(
            shell, [] { return false; }, 200);  // settled
        kill(job, c.stop);
        char word = 0;
        pollfd stopped{to_test[0], POLLIN, 0};
        ASSERT_TRUE(rig.until(
                        shell, [&] { return poll(&stopped, 1, 0) == 1; }, 10000) &&
                    read(to_test[0], &word, 1) == 1)
            << how << ": the shell did not see the stop";
        EXPECT_EQ(differences(term_before, state_of(terminal.slave)), "")
            << how << ": the terminal while stopped";
        ASSERT_EQ(write(to_shell[1], "f", 1), 1);
        ASSERT_TRUE(rig.until(
            shell, [&] { return raw_without_echo(terminal.slave); }, 5000))
            << how << ": the keyboard was not made raw again\n"
            << tail(rig.shown);
        const std::size_t before_key = rig.shown.size();
        type_keys(terminal, c.key);
        bool ended = rig.until_end(shell, 5000);
        if (!ended) kill(job, SIGKILL);
        ASSERT_TRUE(ended) << how << ": the key was not seen at once\n" << tail(rig.shown);
        EXPECT_TRUE(WIFEXITED(shell.status) && WEXITSTATUS(shell.status) == c.exit_code)
            << how << ": " << WEXITSTATUS(shell.status) << "\n"
            << tail(rig.shown);
        const std::string after = rig.shown.substr(before_key);
        EXPECT_EQ(after.find(c.key[0] == '\x1b' ? "^[" : "^C"), std::string::npos)
            << how << ": the key was echoed\n"
            << after;
        EXPECT_EQ(differences(term_before, state_of(terminal.slave)), "")
            << how << ": the terminal at the end";
        close(to_test[0]);
        close(to_shell[1]);
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, RestoreMatrix, ::testing::ValuesIn(matrix()),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

}  // namespace
