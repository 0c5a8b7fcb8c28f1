// SPDX-License-Identifier: GPL-3.0-or-later
// A line that hangs up under the program (a USB adapter pulled out, the
// master of a pseudo-terminal closed): it is closed at once and named once,
// its path is tried again, and when the line comes back there it is opened
// with the settings the program has set meanwhile. Over real kernel
// pseudo-terminals, the line named by a symbolic link as a udev rule names
// an adapter.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/host/child.h"
#include "platform/host/posix/line.h"
#include "platform/host/report.h"

namespace {

using Clock = std::chrono::steady_clock;

class Replug : public ::testing::Test {
   protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tivox-replug-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        link = dir + "/line";
        first = std::make_unique<plat::PtyPair>();
        ASSERT_TRUE(first->ok());
        point_link_at(first->slave_path());
        plat::host::set_reporter([this](std::string_view s) { said.emplace_back(s); });
    }
    void TearDown() override {
        plat::host::set_reporter({});
        unlink(link.c_str());
        rmdir(dir.c_str());
    }
    void point_link_at(const std::string& target) {
        const std::string fresh = link + ".new";
        ASSERT_EQ(symlink(target.c_str(), fresh.c_str()), 0) << std::strerror(errno);
        ASSERT_EQ(rename(fresh.c_str(), link.c_str()), 0) << std::strerror(errno);
    }
    // The adapter pulled out: its master closed, and the name gone with it.
    void pull_out() {
        first.reset();
        unlink(link.c_str());
    }
    std::string said_text() const {
        std::string all;
        for (const std::string& s : said) all += s + "\n";
        return all;
    }

    std::string dir, link;
    std::unique_ptr<plat::PtyPair> first, second;
    std::vector<std::string> said;
};

// Status reads as the programs make them, with `byte` sent from the master
// now and then, until it arrives. Bounded far beyond the once-a-second
// retry; nothing is measured.
bool comes_through(plat::HostLine& line, int master, uint8_t byte) {
    const auto give_up = Clock::now() + std::chrono::seconds(6);
    while (Clock::now() < give_up) {
        if (write(master, &byte, 1) != 1) return false;
        for (int i = 0; i < 20000; ++i)
            if (line.rx_ready() && line.rx_take() == byte) return true;
    }
    return false;
}

// Status reads for a while, as a program waiting for its device.
void wait_reading(plat::HostLine& line, int ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) line.rx_ready();
}

const plat::LineSettings at_115200{1, 0x03};
const plat::LineSettings at_9600{12, 0x03};

TEST_F(Replug, AHungUpLineIsOpenedAgainWithTheSettingsOfNow) {
    struct Case {
        const char* name;
        bool same_tty;    // hung up and still there (else: a new pty at the link)
        bool by_writing;  // the program finds it out by a write, else by reading
    };
    const Case cases[] = {
        {"hung up, found by reading", true, false},
        {"hung up, found by writing", true, true},
        {"new line at the path, found by reading", false, false},
        {"new line at the path, found by writing", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        said.clear();
        first = std::make_unique<plat::PtyPair>();
        ASSERT_TRUE(first->ok());
        point_link_at(first->slave_path());
        {
            plat::HostLine line(link, at_9600, plat::MCR_DTR | plat::MCR_RTS);
            line.configure(at_115200);
            ASSERT_TRUE(line.is_open());
            ASSERT_TRUE(comes_through(line, first->master_fd(), 'A'));

            int master = -1;
            if (c.same_tty) {
                // A hang-up of the tty itself (what a USB adapter's driver
                // does to its open files when the adapter goes).
                if (ioctl(first->slave_fd(), TIOCVHANGUP) != 0) {
                    std::printf("  (%s left out: TIOCVHANGUP: %s)\n", c.name, std::strerror(errno));
                    continue;
                }
                master = first->master_fd();
            } else {
                second = std::make_unique<plat::PtyPair>();
                ASSERT_TRUE(second->ok());
                pull_out();
                point_link_at(second->slave_path());
                master = second->master_fd();
            }
            if (c.by_writing) {
                line.tx_put('x');
                line.tx_empty();
            }
            // The settings change while the line is away: the line that
            // comes back gets them.
            line.configure(at_9600);
            line.configure(at_115200);
            ASSERT_TRUE(comes_through(line, master, 'B')) << said_text();
            termios t{};
            if (c.same_tty) {
                int fd = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
                ASSERT_GE(fd, 0) << std::strerror(errno);
                EXPECT_EQ(tcgetattr(fd, &t), 0);
                close(fd);
            } else {
                EXPECT_EQ(tcgetattr(second->slave_fd(), &t), 0);
            }
            EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
            EXPECT_EQ(t.c_lflag & ICANON, 0u);
            // And it works both ways.
            line.tx_put('C');
            char got = 0;
            for (int i = 0; i < 200 && got != 'C'; ++i) {
                if (read(master, &got, 1) != 1) usleep(5000);
                line.tx_empty();
            }
            EXPECT_EQ(got, 'C');
        }
        ASSERT_EQ(said.size(), 1u) << said_text();
        EXPECT_NE(said[0].find(link), std::string::npos) << said[0];
        EXPECT_NE(said[0].find("nicht mehr verbunden"), std::string::npos) << said[0];
        second.reset();
    }
}

// A line that never comes back: one line names it, and neither the
// program's own restore of the settings at its end nor the host's restore
// says more (there is nothing to give back to a line that is gone).
TEST_F(Replug, ALineGoneForGoodIsNamedOnceAndNothingIsSaidAtTheEnd) {
    {
        plat::HostLine line(link, at_9600, plat::MCR_DTR | plat::MCR_RTS);
        line.configure(at_115200);
        ASSERT_TRUE(comes_through(line, first->master_fd(), 'A'));
        pull_out();
        wait_reading(line, 200);
        EXPECT_FALSE(line.is_open()) << "a hung-up line is kept open";
        line.tx_put('x');
        EXPECT_TRUE(line.tx_empty());
        EXPECT_FALSE(line.cts());
        wait_reading(line, 1300);  // a retry or two find nothing there
        // The program's end: its own restore of the line's settings.
        line.configure(at_9600);
        line.modem(0);
    }
    ASSERT_EQ(said.size(), 1u) << said_text();
    EXPECT_NE(said[0].find(link), std::string::npos) << said[0];
}

}  // namespace
