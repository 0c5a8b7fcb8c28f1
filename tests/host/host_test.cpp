// SPDX-License-Identifier: GPL-3.0-or-later
// The host path over real kernel pseudo-terminals: a COM port whose far side
// is a pty slave, the device's end on the master, the keyboard on a pipe or
// a terminal. No hardware needed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <coroutine>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "device/host/cable_end.h"
#include "device/host/child.h"
#include "platform/bytes.h"
#include "platform/host/host_machine.h"
#include "platform/uart.h"

namespace {

// Registers are reached as offsets from this base, so COM1 + 1 is the second register of the port.
constexpr uint16_t COM1 = 0x3F8;

// Reads what the master has, waiting for up to n bytes (bounded, not timed).
std::vector<uint8_t> read_master(int fd, std::size_t n) {
    std::vector<uint8_t> got;
    // Up to 200 polls of 10 ms, so about two seconds of silence before giving up. A short result
    // is returned as it is and shows up in the caller's comparison. One read may also deliver more
    // than n bytes, and those are kept.
    for (int tries = 0; got.size() < n && tries < 200; ++tries) {
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, 10) <= 0) continue;
        uint8_t buf[512];
        ssize_t r = read(fd, buf, sizeof buf);
        if (r > 0) got.insert(got.end(), buf, buf + r);
    }
    return got;
}

void write_all(int fd, const std::vector<uint8_t>& bytes) {
    // A single write has to take everything, as there is no retry. ASSERT_EQ returns from this
    // helper alone, so after a failure the calling test still runs on.
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Polls the line status as the programs do, until data is ready (bounded).
bool wait_data(plat::HostMachine& m) {
    // The limit is a count of register reads, so a byte that never comes gives false instead of a
    // hang.
    for (int i = 0; i < 2000000; ++i)
        if (m.io_read(COM1 + plat::UART_LSR) & plat::LSR_DR) return true;
    return false;
}

// COM1 is a pty slave named by TIVOX_PORTS.
class HostPort : public ::testing::Test {
   protected:
    // Runs before the test body builds its HostMachine, so the machine finds the port in the
    // environment.
    void SetUp() override {
        ASSERT_TRUE(pty.ok()) << std::strerror(pty.error());
        setenv("TIVOX_PORTS", pty.slave_path().c_str(), 1);
    }
    // The environment belongs to the whole process; a leftover value would name a dead pty to the
    // tests that follow.
    void TearDown() override { unsetenv("TIVOX_PORTS"); }
    // Termios belongs to the terminal, not to a descriptor, so the fixture's own slave descriptor
    // shows what the machine set through its own opening of the same pty.
    termios slave_termios() {
        termios t{};
        EXPECT_EQ(tcgetattr(pty.slave_fd(), &t), 0);
        return t;
    }
    plat::PtyPair pty;
};

TEST_F(HostPort, ListsOneComPortInTheBiosDataArea) {
    plat::HostMachine m;
    ASSERT_EQ(m.port_count(), 1u);
    EXPECT_EQ(m.port_path(0), pty.slave_path());
    // Byte 0x11 is the high half of the BIOS equipment word at 0x10. Its bits 1 to 3 count the
    // serial ports, so a byte of 0x02 gives 1.
    EXPECT_EQ((m.bda.bytes[0x11] >> 1) & 7, 1);
    // The area starts with one little-endian word per COM port holding its base address; zero
    // marks a port that is absent.
    EXPECT_EQ(plat::le16(&m.bda.bytes[0]), 0x3F8);
    EXPECT_EQ(plat::le16(&m.bda.bytes[2]), 0);
    EXPECT_EQ(m.io_read(0x2F8 + plat::UART_LSR), 0xFF);  // no COM2: nothing on the bus
}

TEST(HostPortList, TivoxPortsNamesThePortsInComOrder) {
    struct Case {
        const char* env;
        std::vector<std::string> ports;
    };
    // Blanks around a name are trimmed, an entry of blanks alone is dropped without leaving a gap
    // in the COM order, and a fifth name is ignored because the list ends at four.
    const Case cases[] = {
        {"/dev/ttyUSB0", {"/dev/ttyUSB0"}},
        {"/dev/ttyS0,/dev/pts/7", {"/dev/ttyS0", "/dev/pts/7"}},
        {" /dev/a , ,/dev/b ", {"/dev/a", "/dev/b"}},
        {"", {}},
        {"/dev/a,/dev/b,/dev/c,/dev/d,/dev/e", {"/dev/a", "/dev/b", "/dev/c", "/dev/d"}},
    };
    for (const Case& c : cases) {
        setenv("TIVOX_PORTS", c.env, 1);
        EXPECT_EQ(plat::host_port_list(), c.ports) << "TIVOX_PORTS=" << c.env;
    }
    unsetenv("TIVOX_PORTS");
}

TEST_F(HostPort, EveryByteValueCrossesUnchangedBothWays) {
    plat::HostMachine m;
    m.io_read(COM1 + plat::UART_LSR);  // opens the line
    std::vector<uint8_t> all(256);
    // The full range takes in the bytes a cooked terminal would act on, such as 0x03, 0x0D, 0x11
    // and 0x13.
    for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);

    for (uint8_t b : all) {
        // One look per byte, without a loop: the transmitter has to be ready again as soon as the
        // previous byte was written.
        ASSERT_TRUE(m.io_read(COM1 + plat::UART_LSR) & plat::LSR_THRE);
        m.io_write(COM1 + plat::UART_DATA, b);
    }
    EXPECT_EQ(read_master(pty.master_fd(), 256), all);

    EXPECT_FALSE(m.io_read(COM1 + plat::UART_LSR) & plat::LSR_DR);
    write_all(pty.master_fd(), all);
    std::vector<uint8_t> got;
    // A lost byte makes wait_data return false and ends the loop, so the failure appears as a
    // difference from the full list.
    while (got.size() < all.size() && wait_data(m))
        got.push_back(m.io_read(COM1 + plat::UART_DATA));
    EXPECT_EQ(got, all);
    EXPECT_FALSE(m.io_read(COM1 + plat::UART_LSR) & plat::LSR_DR);
}

TEST_F(HostPort, LineSettingsReachTheLineWhenTheLatchCloses) {
    plat::HostMachine m;
    struct Case {
        uint16_t divisor;
        uint8_t lcr;
        speed_t speed;
        bool two_stop;
    };
    // The rate is 115200 divided by the divisor: 1 gives 115200, 6 gives 19200, 12 gives 9600. Bit
    // 2 of the LCR (0x07) asks for two stop bits; the last case goes back to 0x03 to show that
    // CSTOPB is cleared again.
    const Case cases[] = {{1, 0x03, B115200, false},
                          {6, 0x03, B19200, false},
                          {12, 0x07, B9600, true},
                          {12, 0x03, B9600, false}};
    for (const Case& c : cases) {
        // While DLAB is set, offsets 0 and 1 are the low and high byte of the divisor instead of
        // the data and interrupt enable registers.
        m.io_write(COM1 + plat::UART_LCR, c.lcr | plat::LCR_DLAB);
        m.io_write(COM1 + 0, static_cast<uint8_t>(c.divisor & 0xFF));
        m.io_write(COM1 + 1, static_cast<uint8_t>(c.divisor >> 8));
        // Clearing DLAB closes the latch. The termios is read right after this write, so the new
        // settings must be on the line by the time it returns.
        m.io_write(COM1 + plat::UART_LCR, c.lcr);
        termios t = slave_termios();
        EXPECT_EQ(cfgetospeed(&t), c.speed) << "divisor " << c.divisor;
        EXPECT_EQ(cfgetispeed(&t), c.speed) << "divisor " << c.divisor;
        EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.two_stop) << "lcr " << int(c.lcr);
        // Raw, local, no flow control, nothing stripped or translated.
        EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
        EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ISTRIP | ICRNL | INLCR), 0u);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
    }
}

// A pseudo-terminal drops parity and word length, so the mapping is checked
// on the termios built for the line.
TEST(HostTermios, WordLengthParityAndStopBitsMapToTermios) {
    struct Case {
        uint8_t lcr;
        tcflag_t size, parity;
    };
    // LCR bits 0 and 1 hold the word length minus 5, bit 3 turns parity on, bit 4 makes it even
    // and bit 5 makes it fixed. So 0x1A is 7 bits with even parity, and 0x2B is 8 bits with fixed
    // parity and bit 4 clear, which is mark.
    const Case cases[] = {
        {0x03, CS8, 0},                         // 8N1
        {0x00, CS5, 0},                         // 5 data bits
        {0x1A, CS7, PARENB},                    // 7E1
        {0x0A, CS7, PARENB | PARODD},           // 7O1
        {0x2B, CS8, PARENB | CMSPAR | PARODD},  // mark
        {0x3B, CS8, PARENB | CMSPAR},           // space
    };
    for (const Case& c : cases) {
        termios t = plat::host_termios({12, c.lcr});
        EXPECT_EQ(t.c_cflag & CSIZE, c.size) << std::hex << int(c.lcr);
        EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CMSPAR), c.parity) << std::hex << int(c.lcr);
        EXPECT_EQ(t.c_iflag & (INPCK | ISTRIP), 0u);
    }
    // 115200 / 7 is 16457 in integers, which is 2743 away from 19200 but 6857 away from 9600.
    EXPECT_EQ(plat::host_speed(115200 / 7), static_cast<speed_t>(B19200));  // nearest rate
}

TEST_F(HostPort, PseudoTerminalReadsCtsAsZeroAndIgnoresRts) {
    plat::HostMachine m;
    // Bit 0 is DTR and bit 1 is RTS, so RTS goes on, off, on and off. The register must read back
    // as written even though the pty has no such lines.
    for (uint8_t mcr : {0x03, 0x01, 0x03, 0x00}) {
        m.io_write(COM1 + plat::UART_MCR, mcr);
        EXPECT_EQ(m.io_read(COM1 + plat::UART_MCR), mcr);
        EXPECT_EQ(m.io_read(COM1 + plat::UART_MSR) & plat::MSR_CTS, 0);
    }
}

TEST_F(HostPort, OpensOnFirstAccessAndGivesTheTermiosBack) {
    termios found = slave_termios();
    // Flags and a rate that the machine's raw 9600 setup must change, so that a missed restore
    // cannot pass unnoticed.
    found.c_lflag |= ICANON | ECHO;
    found.c_iflag |= ICRNL | IXON;
    cfsetispeed(&found, B2400);
    cfsetospeed(&found, B2400);
    ASSERT_EQ(tcsetattr(pty.slave_fd(), TCSANOW, &found), 0);
    // Read back, because the kernel may not keep every bit as asked; the later comparisons need
    // what it really holds.
    found = slave_termios();
    {
        // The inner scope runs the machine's destructor before the termios is read again below.
        plat::HostMachine m;
        termios before = slave_termios();
        EXPECT_EQ(before.c_lflag, found.c_lflag) << "opened before the first access";
        m.io_read(COM1 + plat::UART_LSR);
        termios t = slave_termios();
        EXPECT_EQ(t.c_lflag & ICANON, 0u);
        // No divisor has been written yet, so this is the rate the line opens with.
        EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
    }
    termios after = slave_termios();
    EXPECT_EQ(after.c_lflag, found.c_lflag);
    EXPECT_EQ(after.c_iflag, found.c_iflag);
    EXPECT_EQ(after.c_cflag, found.c_cflag);
    EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B2400));
}

// The same on a signal: the process dies of it, the line and the keyboard
// terminal have their termios.
TEST_F(HostPort, GivesTheTermiosBackOnASignal) {
    termios found = slave_termios();
    found.c_lflag |= ICANON | ECHO;
    ASSERT_EQ(tcsetattr(pty.slave_fd(), TCSANOW, &found), 0);
    found = slave_termios();
    plat::PtyPair term;
    ASSERT_TRUE(term.ok());
    ASSERT_EQ(tcsetattr(term.slave_fd(), TCSANOW, &found), 0);
    // A process killed by a signal runs no destructors, so giving the termios back has to happen
    // on the signal itself. The fork lets a child die of it while the parent looks on.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The terminal must be on fd 0 before the machine polls for keys, since that is where the
        // keyboard is read.
        dup2(term.slave_fd(), 0);
        plat::HostMachine m;
        // The first register access opens the line and the first key poll makes the keyboard raw;
        // both are needed for there to be something to restore.
        m.io_read(COM1 + plat::UART_LSR);
        m.key_waiting();
        termios t{}, k{};
        tcgetattr(pty.slave_fd(), &t);
        tcgetattr(0, &k);
        if ((t.c_lflag & ICANON) || (k.c_lflag & ICANON)) _exit(3);  // not made raw
        raise(SIGTERM);
        // Reached if SIGTERM did not end the process. _exit keeps the child from running the test
        // framework's own shutdown.
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The child has to die of the signal, not restore the settings and exit normally. A status of
    // 3 or 4 in the message tells which step of the child went wrong.
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    termios after = slave_termios();
    EXPECT_EQ(after.c_lflag, found.c_lflag);
    EXPECT_EQ(after.c_iflag, found.c_iflag);
    termios keyboard{};
    ASSERT_EQ(tcgetattr(term.slave_fd(), &keyboard), 0);
    EXPECT_EQ(keyboard.c_lflag, found.c_lflag);
}

// ---- the device's end over the master ----

struct Fire {
    // The coroutine runs at once up to its first co_await, and its frame frees itself at the end
    // because final_suspend does not suspend. No handle is kept, so whatever it takes by reference
    // must outlive it.
    struct promise_type {
        Fire get_return_object() { return {}; }
        std::suspend_never initial_suspend() { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() {}
        void unhandled_exception() { std::terminate(); }
    };
};

struct Armed {
    plat::CableEnd& end;
    uint8_t mask;
    uint64_t deadline_us;
    bool await_ready() { return false; }
    // Hands the coroutine to the cable end, and a later step() resumes it on data or at the
    // deadline. The deadline is an absolute time on the clock of now_us(), not a duration.
    void await_suspend(std::coroutine_handle<> h) { end.arm(mask, deadline_us, h); }
    void await_resume() {}
};

// Waits for a byte for at most wait_us and notes what ended the wait.
Fire wait_once(plat::CableEnd& end, std::vector<std::string>& log, uint64_t wait_us) {
    co_await Armed{end, plat::WAIT_RX, end.now_us() + wait_us};
    // The wait itself returns no reason, so it is worked out from whether a byte is there now.
    log.push_back(end.rx_avail() ? "data" : "deadline");
}

// A byte first (long deadline), then one that never comes.
Fire wait_twice(plat::CableEnd& end, std::vector<std::string>& log) {
    co_await Armed{end, plat::WAIT_RX, end.now_us() + 10'000'000};
    log.push_back(end.rx_avail() ? "data " + std::to_string(end.rx_get()) : "deadline");
    co_await Armed{end, plat::WAIT_RX, end.now_us() + 20'000};
    log.push_back(end.rx_avail() ? "data" : "deadline");
}

TEST_F(HostPort, CableEndMovesBytesAndResumesOnDataAndDeadline) {
    plat::HostMachine m;
    auto end = plat::HostCableEnd::over_pty_master(pty.master_fd());
    EXPECT_FALSE(end->has_modem_lines());
    EXPECT_FALSE(end->step(0));  // nothing armed

    m.io_read(COM1 + plat::UART_LSR);
    std::vector<std::string> log;
    // Returns at the first co_await with the end armed; from here on the coroutine moves when
    // step() is called.
    wait_twice(*end, log);
    EXPECT_TRUE(end->armed());
    m.io_write(COM1 + plat::UART_DATA, 0xA5);
    // Stops at the first log entry. By then the same resumption has already armed the second, 20
    // ms wait.
    for (int i = 0; i < 1000 && log.empty(); ++i) end->step(10);
    ASSERT_EQ(log, std::vector<std::string>{"data 165"});
    for (int i = 0; i < 1000 && log.size() < 2; ++i) end->step(10);
    EXPECT_EQ(log, (std::vector<std::string>{"data 165", "deadline"}));
    // The coroutine has finished and armed nothing new, so there is nothing left to step.
    EXPECT_FALSE(end->step(0));

    end->tx_put(0x5A);
    end->tx_put(0x0E);
    EXPECT_TRUE(end->tx_idle());
    ASSERT_TRUE(wait_data(m));
    EXPECT_EQ(m.io_read(COM1 + plat::UART_DATA), 0x5A);
    ASSERT_TRUE(wait_data(m));
    EXPECT_EQ(m.io_read(COM1 + plat::UART_DATA), 0x0E);
    EXPECT_FALSE(end->rts());
    EXPECT_EQ(end->rts_changes(), 0u);
}

// A read that found nothing stands only until the next wait or for a few
// microseconds: a byte that comes right after it ends the next wait at once,
// and the device's code that asks again and again without waiting sees it
// too.
TEST_F(HostPort, CableEndSeesAByteThatCameRightAfterAnEmptyRead) {
    auto end = plat::HostCableEnd::over_pty_master(pty.master_fd());
    // Polls without reading, so the byte is known to be in the kernel while the cable end has not
    // yet been asked about it.
    auto arrived = [&] {
        pollfd pf{pty.master_fd(), POLLIN, 0};
        return poll(&pf, 1, 1000) == 1;
    };
    for (bool by_waiting : {true, false}) {
        SCOPED_TRACE(by_waiting ? "waiting" : "asking again");
        // This empty read is the state under test, and it has to come before the write in both
        // rounds.
        EXPECT_FALSE(end->rx_avail());
        write_all(pty.slave_fd(), {0x42});
        ASSERT_TRUE(arrived());
        if (by_waiting) {
            std::vector<std::string> log;
            wait_once(*end, log, 10'000'000);
            for (int i = 0; i < 100 && log.empty(); ++i) end->step(100);
            EXPECT_EQ(log, std::vector<std::string>{"data"});
        } else {
            uint64_t until = end->now_us() + 1'000'000;
            // Spins without step(), so rx_avail() has to look at the line again by itself; the
            // one-second limit keeps a failure from hanging.
            while (!end->rx_avail() && end->now_us() < until) {
            }
            ASSERT_TRUE(end->rx_avail());
        }
        EXPECT_EQ(end->rx_get(), 0x42);
    }
}

// When the program has closed its side, the master reads EIO: a quiet line,
// not an error, and waiting on it still ends at the deadline.
TEST(HostCable, MasterWithoutSlaveIsAQuietLine) {
    plat::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    pty.close_slave();
    auto end = plat::HostCableEnd::over_pty_master(pty.master_fd());
    EXPECT_FALSE(end->rx_avail());
    std::vector<std::string> log;
    wait_once(*end, log, 20'000);
    for (int i = 0; i < 1000 && log.empty(); ++i) end->step(10);
    EXPECT_EQ(log, std::vector<std::string>{"deadline"});
    EXPECT_FALSE(end->step(0));
}

TEST(HostCable, ChildGetsThePortSettingAndIsReaped) {
    char sh[] = "sh", c[] = "-c";
    // Exit code 7 needs the variable to have arrived with the right value; otherwise the script
    // ends with 1.
    char script[] = "test \"$TIVOX_PORTS\" = /dev/pts/x && exit 7; exit 1";
    char* argv[] = {sh, c, script, nullptr};
    pid_t pid = 0;
    ASSERT_EQ(plat::run_child(argv, "TIVOX_PORTS", "/dev/pts/x", pid), 0);
    int code = -1;
    EXPECT_TRUE(plat::child_ended(pid, code, true));
    EXPECT_EQ(code, 7);

    char missing[] = "/nonexistent/tivox-program";
    char* bad[] = {missing, nullptr};
    // A program that cannot be started is reported by run_child itself, not through the exit code
    // of a child.
    EXPECT_NE(plat::run_child(bad, "TIVOX_PORTS", "/dev/pts/x", pid), 0);
}

// ---- keyboard and console ----

// Puts a pipe (or a terminal) on fd 0 for one test, and back afterwards.
class StdinSwap {
   public:
    // The old stdin is saved before fd 0 is replaced. fd 0 is then a duplicate, so the caller may
    // close its own descriptor.
    explicit StdinSwap(int fd) : saved_(dup(0)) { dup2(fd, 0); }
    ~StdinSwap() {
        dup2(saved_, 0);
        close(saved_);
    }

   private:
    int saved_;
};

TEST(HostKeys, PipedBytesAreTheKeysAndStdinSharesThem) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    write_all(p[1], {'3', 0x00, 0x3B, 0x1B, 'a'});
    // With the write end closed, the reader meets the end of input after the five bytes, which the
    // two -1 results below depend on.
    close(p[1]);
    StdinSwap swap(p[0]);
    close(p[0]);
    plat::HostMachine m(std::vector<std::string>{});
    EXPECT_EQ(m.stdin_byte(), '3');  // the menu answer; the keys stay
    EXPECT_TRUE(m.key_waiting());
    std::vector<int> keys;
    while (m.key_waiting()) keys.push_back(m.key_read());
    // From a pipe the bytes pass as they are: 0x00 0x3B stays the pair 0, 59, and 0x1B is a plain
    // 27, not the start of a sequence.
    EXPECT_EQ(keys, (std::vector<int>{0, 59, 27, 'a'}));
    EXPECT_EQ(m.key_read(), -1);
    EXPECT_EQ(m.stdin_byte(), -1);
}

TEST(HostKeys, TerminalKeysAreRawLazilyAndEscapeSequencesAreNotEsc) {
    plat::PtyPair term;
    ASSERT_TRUE(term.ok());
    termios cooked{};
    ASSERT_EQ(tcgetattr(term.slave_fd(), &cooked), 0);
    cooked.c_lflag |= ICANON | ECHO | ISIG;
    ASSERT_EQ(tcsetattr(term.slave_fd(), TCSANOW, &cooked), 0);
    auto lflag = [&] {
        termios t{};
        tcgetattr(term.slave_fd(), &t);
        return t.c_lflag;
    };
    {
        StdinSwap swap(term.slave_fd());
        // Declared after the swap and so destroyed before it, while fd 0 is still this terminal
        // and its settings can be given back.
        plat::HostMachine m(std::vector<std::string>{});
        EXPECT_TRUE(lflag() & ICANON) << "raw before the first key poll";
        EXPECT_FALSE(m.key_waiting());
        EXPECT_FALSE(lflag() & ICANON);
        EXPECT_TRUE(lflag() & ISIG);  // Ctrl-C still ends the program

        struct Case {
            std::string typed;
            std::vector<int> keys;
        };
        // Function and arrow keys become 0 and a scan code, 59 for F1 and 72 for up. A modifier as
        // in 1;5A is ignored, and the paste marker 200~ gives no key. DEL turns into backspace, 8,
        // and the UTF-8 pair C3 A4 into 0x84, the code page 850 letter.
        const Case cases[] = {
            {"\x1bOP", {0, 59}}, {"\x1b[11~", {0, 59}}, {"\x1b[[A", {0, 59}},
            {"\x1b[A", {0, 72}}, {"\x1b[B", {0, 80}},   {"\x1b[D", {0, 75}},
            {"\x1b[C", {0, 77}}, {"\x1bOQ", {0, 60}},   {"\x1b[1;5A", {0, 72}},
            {"\x1b[200~", {}},   {"\x1b", {27}},        {"\x1b\x1b[A", {27, 0, 72}},
            {"\r", {13}},        {"\x7f", {8}},         {"\xc3\xa4", {0x84}},
        };
        for (const Case& c : cases) {
            write_all(term.master_fd(), std::vector<uint8_t>(c.typed.begin(), c.typed.end()));
            std::vector<int> keys;
            // Polls about once a millisecond, as a lone ESC may take a while to be told from the
            // start of a sequence. A case that expects no key skips this loop and rests on the
            // pause and drain below.
            for (int i = 0; i < 200 && keys.size() < c.keys.size(); ++i) {
                if (m.key_waiting())
                    keys.push_back(m.key_read());
                else
                    usleep(1000);
            }
            usleep(30000);  // a sequence must not leave a stray key behind
            while (m.key_waiting()) keys.push_back(m.key_read());
            EXPECT_EQ(keys, c.keys) << "typed " << ::testing::PrintToString(c.typed);
        }
        // A line answer is read with echo and editing again.
        write_all(term.master_fd(), {'5', '\n'});
        // The newline matters: in line mode the terminal hands over nothing until the line is
        // complete.
        EXPECT_EQ(m.stdin_byte(), '5');
        EXPECT_TRUE(lflag() & ICANON);
    }
    EXPECT_TRUE(lflag() & ICANON);
    EXPECT_TRUE(lflag() & ECHO);
}

TEST(HostConsole, CodePage850BecomesUtf8AndNoTerminalCodesIntoAPipe) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int saved = dup(1);
    dup2(p[1], 1);
    {
        plat::HostMachine m(std::vector<std::string>{});
        m.cursor(false);
        // In code page 850, 0x94 is ö and 0xE1 is ß. The literal is split because a hex escape
        // would otherwise take the following e as another digit.
        m.console(
            "Gr\x94\xe1"
            "e\n\r");
        m.tone(440);
        m.tone(0);
        m.cursor(true);
    }
    // Putting stdout back also drops the pipe's write end held on fd 1. Together with closing p[1]
    // this lets the read loop below reach the end instead of blocking.
    dup2(saved, 1);
    close(saved);
    close(p[1]);
    std::string out;
    char buf[64];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    close(p[0]);
    // An exact match, so the cursor and tone calls must have written nothing, and the newline and
    // return keep their order.
    EXPECT_EQ(out, "Größe\n\r");
}

}  // namespace
