// SPDX-License-Identifier: GPL-3.0-or-later
// The terminal and the serial line given back on every way out, and a line
// that another program holds left alone: each case runs in a child process
// on kernel pseudo-terminals, and the parent looks at the lines afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "device/host/child.h"
#include "platform/host/host_machine.h"
#include "platform/host/report.h"
#include "platform/host/restore.h"
#include "platform/uart.h"
#include "tests/support/pty_launch.h"

namespace {

constexpr uint16_t COM1 = 0x3F8, COM2 = 0x2F8;

using testsupport::termios_of;
// Modes, control flags and speed, as a line setting changes them.
const auto same_termios = testsupport::same_settings;
const auto exclusive = testsupport::is_exclusive;

// Everything a finished child may have left behind on the line.
std::vector<uint8_t> drain(int fd) {
    std::vector<uint8_t> got;
    for (;;) {
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, 20) <= 0 || !(pf.revents & POLLIN)) break;
        uint8_t buf[256];
        ssize_t r = read(fd, buf, sizeof buf);
        if (r <= 0) break;
        got.insert(got.end(), buf, buf + r);
    }
    return got;
}

// Runs `body` in a child process and returns its wait status. The child
// leaves with _exit (or dies of a signal): it must not run the parent's
// destructors or exit handlers.
template <typename Body>
int in_child(Body body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return status;
}

// COM1 on a pty slave with cooked settings, the keyboard on another pty.
class Restore : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(line.ok() && term.ok());
        for (int fd : {line.slave_fd(), term.slave_fd()}) {
            termios t = termios_of(fd);
            t.c_lflag |= ICANON | ECHO;
            t.c_iflag |= ICRNL;
            cfsetospeed(&t, B2400);
            cfsetispeed(&t, B2400);
            ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
        }
        line_found = termios_of(line.slave_fd());
        term_found = termios_of(term.slave_fd());
    }

    // In the child: the program's state with everything changed that it
    // changes (line open and raw, exclusive, keyboard raw, cursor hidden).
    static bool take_everything(plat::HostMachine& m, int line_fd) {
        m.io_read(COM1 + plat::UART_LSR);
        m.key_waiting();
        m.cursor(false);
        termios t{}, k{};
        if (tcgetattr(line_fd, &t) != 0 || tcgetattr(0, &k) != 0) return false;
        int on = 0;
        ioctl(line_fd, TIOCGEXCL, &on);
        return !(t.c_lflag & ICANON) && !(k.c_lflag & ICANON) && on;
    }

    void expect_given_back(const std::string& how) {
        EXPECT_TRUE(same_termios(termios_of(line.slave_fd()), line_found)) << how << ": line";
        EXPECT_TRUE(same_termios(termios_of(term.slave_fd()), term_found)) << how << ": keyboard";
        EXPECT_FALSE(exclusive(line.slave_fd())) << how << ": line left in exclusive mode";
        std::vector<uint8_t> shown = drain(term.master_fd());
        std::string out(shown.begin(), shown.end());
        EXPECT_NE(out.rfind("\x1b[?25h"), std::string::npos) << how << ": cursor not shown";
    }

    plat::PtyPair line, term;
    termios line_found{}, term_found{};
};

TEST_F(Restore, EveryCatchableSignalThatEndsTheProgramGivesEverythingBack) {
    std::vector<int> signals = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT, SIGPIPE, SIGUSR1,
                                SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGIO,
                                SIGPWR,  SIGABRT, SIGRTMIN,  SIGRTMAX};
    for (int sig : signals) {
        std::string how = std::string("signal ") + strsignal(sig);
        int status = in_child([&] {
            dup2(term.slave_fd(), 0);
            dup2(term.slave_fd(), 1);
            plat::HostMachine m(std::vector<std::string>{line.slave_path()});
            if (!take_everything(m, line.slave_fd())) return 3;
            raise(sig);
            return 4;
        });
        ASSERT_TRUE(WIFSIGNALED(status)) << how << ": exit " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), sig) << how << ": dies of its own signal";
        expect_given_back(how);
    }
}

// Stopped (kill -STOP) and continued (fg): the shell has put its own
// settings on the terminal meanwhile; the program takes its keyboard and
// its hidden cursor again when it goes on.
TEST_F(Restore, AContinuedProgramTakesItsKeyboardAndHiddenCursorAgain) {
    pid_t pid = fork();
    if (pid == 0) {
        dup2(term.slave_fd(), 0);
        dup2(term.slave_fd(), 1);
        plat::HostMachine m(std::vector<std::string>{line.slave_path()});
        if (!take_everything(m, line.slave_fd())) _exit(3);
        raise(SIGSTOP);
        termios k{};
        _exit(tcgetattr(0, &k) == 0 && !(k.c_lflag & (ICANON | ECHO)) ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(status));
    drain(term.master_fd());
    ASSERT_EQ(tcsetattr(term.slave_fd(), TCSANOW, &term_found), 0);  // as a shell does
    kill(pid, SIGCONT);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the keyboard was not taken again";
    std::vector<uint8_t> shown = drain(term.master_fd());
    EXPECT_NE(std::string(shown.begin(), shown.end()).find("\x1b[?25l"), std::string::npos)
        << "the cursor was not hidden again";
}

TEST_F(Restore, EveryOrdinaryEndGivesEverythingBack) {
    // By the machine's destructor, or by the exit handler when exit() leaves
    // the machine undestroyed.
    for (bool by_exit : {false, true}) {
        std::string how = by_exit ? "exit()" : "destructor";
        int status = in_child([&] {
            dup2(term.slave_fd(), 0);
            dup2(term.slave_fd(), 1);
            auto* m = new plat::HostMachine(std::vector<std::string>{line.slave_path()});
            if (!take_everything(*m, line.slave_fd())) return 3;
            if (by_exit) std::exit(0);
            delete m;
            return 0;
        });
        ASSERT_TRUE(WIFEXITED(status)) << how;
        EXPECT_EQ(WEXITSTATUS(status), 0) << how;
        expect_given_back(how);
    }
}

// With SIGPIPE ignored (as many launchers leave it), a screen whose reader
// has gone fails every write with EPIPE: the program ends as SIGPIPE ends it
// (status 128 + SIGPIPE), everything given back, instead of writing into
// the closed pipe for ever with the terminal raw.
TEST_F(Restore, AScreenWhoseReaderHasGoneEndsTheProgramAsSigpipeWould) {
    int screen[2];
    ASSERT_EQ(pipe(screen), 0);
    close(screen[0]);  // the reader has gone
    int status = in_child([&] {
        signal(SIGPIPE, SIG_IGN);
        dup2(term.slave_fd(), 0);
        dup2(screen[1], 1);
        plat::HostMachine m(std::vector<std::string>{line.slave_path()});
        if (!take_everything(m, line.slave_fd())) return 3;
        for (int i = 0; i < 100; ++i) m.console("\n\rVerbindung wird aufgebaut: ");
        return 4;
    });
    close(screen[1]);
    ASSERT_TRUE(WIFEXITED(status)) << "died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGPIPE) << "went on writing into the closed pipe";
    EXPECT_TRUE(same_termios(termios_of(line.slave_fd()), line_found)) << "line";
    EXPECT_TRUE(same_termios(termios_of(term.slave_fd()), term_found)) << "keyboard";
    EXPECT_FALSE(exclusive(line.slave_fd())) << "line left in exclusive mode";
}

// A file-size limit makes the write fail with EFBIG, which the program can
// report, instead of ending the program with the terminal raw.
TEST_F(Restore, FileSizeLimitFailsTheWriteInsteadOfEndingTheProgram) {
    std::string path = ::testing::TempDir() + "tivox_fsize_test.dmp";
    int status = in_child([&] {
        dup2(term.slave_fd(), 0);
        plat::HostMachine m(std::vector<std::string>{line.slave_path()});
        m.io_read(COM1 + plat::UART_LSR);
        rlimit lim{1000, 1000};
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 2;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) return 2;
        std::vector<char> block(4096, 'x');
        ssize_t first = write(fd, block.data(), block.size());
        ssize_t second = write(fd, block.data(), block.size());
        int err = errno;
        close(fd);
        if (first != 1000) return 5;
        return second == -1 && err == EFBIG ? 0 : 6;
    });
    unlink(path.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << "died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(same_termios(termios_of(line.slave_fd()), line_found));
}

// A second program on a line in use gets a clear message and changes nothing
// on it, root included (exclusive mode alone does not keep root out).
TEST_F(Restore, SecondProgramOnALineInUseChangesNothing) {
    plat::HostMachine first(std::vector<std::string>{line.slave_path()});
    first.io_read(COM1 + plat::UART_LSR);
    termios held = termios_of(line.slave_fd());
    drain(line.master_fd());

    int status = in_child([&] {
        std::string said;
        plat::host::set_reporter([&](std::string_view s) { said += std::string(s) + "\n"; });
        plat::HostMachine second(std::vector<std::string>{line.slave_path()});
        // What a program does first: set 2400 Bd 7E1, raise the modem lines,
        // send a byte.
        second.io_write(COM1 + plat::UART_LCR, 0x1A | plat::LCR_DLAB);
        second.io_write(COM1 + plat::UART_DATA, 48);
        second.io_write(COM1 + plat::UART_IER, 0);
        second.io_write(COM1 + plat::UART_LCR, 0x1A);
        second.io_write(COM1 + plat::UART_MCR, plat::MCR_DTR | plat::MCR_RTS);
        second.io_write(COM1 + plat::UART_DATA, 0xA5);
        bool named = said.find(line.slave_path() + " wird von einem anderen Programm benutzt") !=
                     std::string::npos;
        return named ? 0 : 7;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "no message naming the line in use";
    EXPECT_TRUE(same_termios(termios_of(line.slave_fd()), held));
    EXPECT_TRUE(drain(line.master_fd()).empty()) << "the second program sent on the line";
    EXPECT_TRUE(exclusive(line.slave_fd())) << "the first program's hold was lost";

    // The first program still has its line.
    first.io_write(COM1 + plat::UART_DATA, 0x5A);
    EXPECT_EQ(drain(line.master_fd()), std::vector<uint8_t>{0x5A});
}

// Once the first program has given the line back, the next one gets it.
TEST_F(Restore, LineIsFreeAgainAfterTheFirstProgramEnds) {
    int status = in_child([&] {
        plat::HostMachine m(std::vector<std::string>{line.slave_path()});
        m.io_read(COM1 + plat::UART_LSR);
        raise(SIGTERM);
        return 4;
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    std::string said;
    plat::host::set_reporter([&](std::string_view s) { said += s; });
    {
        plat::HostMachine next(std::vector<std::string>{line.slave_path()});
        next.io_write(COM1 + plat::UART_DATA, 0x33);
    }
    plat::host::set_reporter({});
    EXPECT_EQ(said, "");
    EXPECT_EQ(drain(line.master_fd()), std::vector<uint8_t>{0x33});
}

// The programs tivoxsim starts have SIGXFSZ as usual, although the host
// layer ignores it for itself.
TEST(HostChild, ChildGetsTheFileSizeSignalBack) {
    plat::host::install_signal_handlers();
    std::string file = ::testing::TempDir() + "tivox_child_fsize";
    char sh[] = "sh", c[] = "-c";
    char script[] = "ulimit -f 1; head -c 4096 /dev/zero > \"$TIVOX_PORTS\" 2>/dev/null; exit $?";
    char* argv[] = {sh, c, script, nullptr};
    pid_t pid = 0;
    ASSERT_EQ(plat::run_child(argv, "TIVOX_PORTS", file.c_str(), pid), 0);
    int code = -1;
    EXPECT_TRUE(plat::child_ended(pid, code, true));
    EXPECT_EQ(code, 128 + SIGXFSZ) << "the write past the limit did not end head";
    unlink(file.c_str());
}

// A line that cannot be opened is named with the failing call and its
// errno text, through the reporter the program set, once. Where that can be
// seen without opening the line (an open raises a serial port's modem
// lines), it is named at once, when the machine is made, before the program
// has touched any port: whether it will use that port or not.
TEST(HostReport, FailedOpenNamesTheCallAtOnceWhereItCan) {
    const std::string dir = ::testing::TempDir() + "tivox_report_test";
    mkdir(dir.c_str(), 0700);
    const std::string file = dir + "/not_a_line", folder = dir + "/folder";
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    mkdir(folder.c_str(), 0700);
    plat::PtyPair com1;
    ASSERT_TRUE(com1.ok());
    struct Case {
        std::string path, said;
        bool at_start;  // named when the machine is made, before any access
    };
    const Case cases[] = {
        {"/nonexistent/ttyS9", "open: No such file or directory", true},
        {file, "isatty: Inappropriate ioctl for device", true},
        {folder, "open: Is a directory", true},
        {"/dev/null", "isatty: Inappropriate ioctl for device", false},  // only an open tells
        {"unix:/nonexistent/cable", "connect: No such file or directory", true},
        {"unix:" + file, "connect: Connection refused", true},
        {"unix:/" + std::string(200, 'x'), "socket: File name too long", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::vector<std::string> named{"Schnittstelle " + c.path +
                                             " kann nicht geöffnet werden: " + c.said};
        std::vector<std::string> said;
        plat::host::set_reporter([&](std::string_view s) { said.emplace_back(s); });
        {
            // The entry is COM2, beside a good COM1.
            plat::HostMachine m(std::vector<std::string>{com1.slave_path(), c.path});
            EXPECT_EQ(said, c.at_start ? named : std::vector<std::string>{})
                << "not named at the start";
            m.io_read(COM1 + plat::UART_LSR);
            m.io_read(COM2 + plat::UART_LSR);
            m.io_write(COM2 + plat::UART_DATA, 0x41);  // no second message
            EXPECT_EQ(said, named);
        }
        plat::host::set_reporter({});
    }
    unlink(file.c_str());
    rmdir(folder.c_str());
    rmdir(dir.c_str());
}

}  // namespace
