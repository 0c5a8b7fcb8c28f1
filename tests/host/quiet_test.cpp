// SPDX-License-Identifier: GPL-3.0-or-later
// Quiet waiting on a host line: after a long run of idle status reads the
// line is looked at only now and then, but a byte that arrives is still
// seen within one look, and nothing is lost.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "device/host/child.h"
#include "platform/host/posix/line.h"

namespace {

TEST(QuietWait, AByteAfterALongIdleRunIsSeenWithinOneLookAndNothingIsLost) {
    plat::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    plat::HostLine line(pty.slave_path(), plat::LineSettings{}, plat::MCR_DTR | plat::MCR_RTS);
    using namespace std::string_literals;
    for (const std::string& text : {"A"s, "\xFF\x00Z"s, "0123456789"s}) {
        SCOPED_TRACE(text);
        const std::size_t len = text.size();
        for (int i = 0; i < 3000; ++i) ASSERT_FALSE(line.rx_ready());
        EXPECT_TRUE(line.tx_empty());
        EXPECT_FALSE(line.cts());  // a pseudo-terminal has no modem lines
        ASSERT_EQ(write(pty.master_fd(), text.data(), len), static_cast<ssize_t>(len));
        // One look is due at least every 128 status reads (and the first
        // look after quiet waits for the byte itself).
        int reads = 0;
        while (!line.rx_ready() && reads < 1000) ++reads;
        EXPECT_LE(reads, 130);
        std::string got;
        for (int spins = 0; got.size() < len && spins < 100000; ++spins)
            if (line.rx_ready()) got.push_back(static_cast<char>(line.rx_take()));
        EXPECT_EQ(got, text);
    }
}

// The status read right after the last buffered byte was taken answers
// without reading; the one after it reads. So whatever way the bytes come
// (one by one, or more than one read takes), each is seen by the second
// status read after it arrived, and none is lost or doubled.
TEST(HostReceiver, EveryByteIsSeenWithinTwoStatusReadsAfterItArrived) {
    plat::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    plat::HostLine line(pty.slave_path(), plat::LineSettings{}, plat::MCR_DTR | plat::MCR_RTS);
    ASSERT_FALSE(line.rx_ready());  // opens the line
    // All n bytes have arrived at the slave: the line's next read finds them.
    auto arrived = [&](std::size_t n) {
        for (int i = 0; i < 1000; ++i) {
            int ready = 0;
            if (ioctl(pty.slave_fd(), FIONREAD, &ready) == 0 && ready >= static_cast<int>(n))
                return true;
            pollfd pf{pty.slave_fd(), POLLIN, 0};
            poll(&pf, 1, 1);
        }
        return false;
    };
    struct Case {
        std::size_t chunk, total;
    };
    for (Case c : {Case{1, 5}, Case{2, 6}, Case{255, 255}, Case{256, 512}, Case{300, 900}}) {
        SCOPED_TRACE(std::to_string(c.chunk) + " at a time");
        std::string sent, got;
        for (std::size_t i = 0; i < c.total; ++i) sent.push_back(static_cast<char>(i * 7 + 1));
        for (std::size_t at = 0; at < c.total; at += c.chunk) {
            std::size_t n = std::min(c.chunk, c.total - at);
            ASSERT_EQ(write(pty.master_fd(), sent.data() + at, n), static_cast<ssize_t>(n));
            ASSERT_TRUE(arrived(n));
            std::size_t want = at + n;
            int misses = 0;
            while (got.size() < want && misses <= 2) {
                if (line.rx_ready()) {
                    got.push_back(static_cast<char>(line.rx_take()));
                    misses = 0;
                } else {
                    ++misses;
                }
            }
            ASSERT_EQ(got.size(), want) << "a byte that had arrived was not seen";
        }
        EXPECT_TRUE(got == sent) << "bytes lost, doubled or out of order";
        EXPECT_FALSE(line.rx_ready());
        EXPECT_FALSE(line.rx_ready());
    }
}

}  // namespace

// A far end that stops reading: the transmitter reports full instead of
// holding the program in the write, and once the far end reads again every
// byte arrives, in order.
TEST(HostTransmitter, AFullQueueIsAFullTransmitterAndNoByteIsLost) {
    plat::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    plat::HostLine line(pty.slave_path(), plat::LineSettings{}, plat::MCR_DTR | plat::MCR_RTS);
    // Written as the echoes of a reception are: without looking at the
    // transmitter first. The kernel's queue takes a few kilobytes.
    std::string sent;
    for (int i = 0; line.tx_waiting() < 100 && i < 1 << 20; ++i) {
        char c = static_cast<char>('a' + i % 26);
        line.tx_put(static_cast<uint8_t>(c));
        sent.push_back(c);
    }
    ASSERT_EQ(line.tx_waiting(), 100u) << "the queue never filled";
    for (int i = 0; i < 3000; ++i) ASSERT_FALSE(line.tx_empty());

    std::string got;
    char buf[4096];
    for (int spins = 0; got.size() < sent.size() && spins < 100000; ++spins) {
        pollfd pf{pty.master_fd(), POLLIN, 0};
        if (poll(&pf, 1, 1) > 0) {
            ssize_t r = read(pty.master_fd(), buf, sizeof buf);
            if (r > 0) got.append(buf, static_cast<std::size_t>(r));
        }
        line.tx_empty();  // the status reads hand on what waits
    }
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent) << "bytes lost or out of order";
    EXPECT_EQ(line.tx_waiting(), 0u);
    bool empty = false;
    for (int i = 0; !empty && i < 100000; ++i) empty = line.tx_empty();
    EXPECT_TRUE(empty);
}
