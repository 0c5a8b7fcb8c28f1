// Quiet waiting on a host line: after a long run of idle status reads the
// line is looked at only now and then, but a byte that arrives is still
// seen within one look, and nothing is lost.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/host/host_child.h"
#include "platform/host/host_line.h"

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

}  // namespace
