// SPDX-License-Identifier: GPL-3.0-or-later
// The virtual cable's stream between two ends in one process: data bytes
// (the escape byte included), modem lines, line settings, and what a
// settings mismatch does to the bytes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "device/host/cable_listener.h"

namespace {

struct Pair {
    Pair() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
        pc = std::make_unique<plat::WireStream>(sv[0], "pc");
        dev = std::make_unique<plat::WireStream>(sv[1], "dev");
    }
    static std::vector<uint8_t> drain(plat::WireStream& w) {
        w.pump();
        std::vector<uint8_t> v;
        while (w.has_data()) v.push_back(w.take());
        return v;
    }
    std::unique_ptr<plat::WireStream> pc, dev;
};

TEST(Wire, DataBytesPassUnchangedBothWaysTheEscapeByteIncluded) {
    Pair p;
    std::vector<uint8_t> all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(i));
    all.push_back(0xFF);
    all.push_back(0xFF);
    all.push_back(0x01);  // the byte after escaped data is data again
    for (uint8_t b : all) p.pc->send_data(b);
    EXPECT_EQ(Pair::drain(*p.dev), all);
    for (uint8_t b : all) p.dev->send_data(b);
    EXPECT_EQ(Pair::drain(*p.pc), all);
}

TEST(Wire, ModemLinesArriveInOrderWithTheDataAndEveryRtsChangeCounts) {
    Pair p;
    p.pc->send_data(0x41);
    p.pc->send_modem(plat::WIRE_RTS | plat::WIRE_DTR);
    p.pc->send_modem(plat::WIRE_DTR);  // RTS off
    p.pc->send_modem(plat::WIRE_DTR);  // no change: not sent again
    p.pc->send_modem(plat::WIRE_RTS);  // RTS on, DTR off
    p.pc->send_data(0xFF);
    EXPECT_EQ(Pair::drain(*p.dev), (std::vector<uint8_t>{0x41, 0xFF}));
    EXPECT_EQ(p.dev->far_rts_changes(), 3u);
    EXPECT_EQ(p.dev->far_modem(), plat::WIRE_RTS);
}

TEST(Wire, ASettingsMismatchGarblesAsOnARealLine) {
    const plat::LineSettings b115200{1, 0x03}, b9600{12, 0x03}, b9600_7e1{12, 0x1A};
    struct Case {
        const char* what;
        plat::LineSettings sender, receiver;
        uint8_t sent, heard;
    } cases[] = {
        {"same settings", b9600, b9600, 0xA5, 0xA5},
        {"faster sender: a glitch", b115200, b9600, 0xA5, 0xFF},
        {"slower sender: a long start bit", b9600, b115200, 0xA5, 0x00},
        {"other format: top bit flipped", b9600_7e1, b9600, 0x25, 0xA5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pair p;
        p.pc->set_settings(c.sender);
        p.dev->set_settings(c.receiver);
        p.pc->send_data(c.sent);
        EXPECT_EQ(Pair::drain(*p.dev), std::vector<uint8_t>{c.heard});
    }
}

TEST(Wire, BytesThatArrivedBeforeASettingsChangeAreHeardWithTheOldSettings) {
    Pair p;
    const plat::LineSettings fast{1, 0x03};
    p.pc->send_data(0x33);      // sent at 9600 Bd, heard at 9600 Bd
    p.dev->set_settings(fast);  // the device switches after it arrived
    p.pc->send_data(0x34);      // now heard at 115200 Bd: garbled
    p.pc->set_settings(fast);
    p.pc->send_data(0x35);  // both at 115200 Bd
    EXPECT_EQ(Pair::drain(*p.dev), (std::vector<uint8_t>{0x33, 0x00, 0x35}));
}

TEST(Wire, AFarEndThatLeavesDropsItsLinesAndIsAQuietLine) {
    Pair p;
    EXPECT_FALSE(p.pc->pump());  // nothing has come: a look, not a wait
    p.dev->send_modem(plat::WIRE_RTS);
    Pair::drain(*p.pc);
    EXPECT_EQ(p.pc->far_modem(), plat::WIRE_RTS);
    p.dev.reset();
    EXPECT_TRUE(Pair::drain(*p.pc).empty());
    EXPECT_FALSE(p.pc->connected());
    EXPECT_EQ(p.pc->far_modem(), 0);
    p.pc->send_data(0x41);  // no crash, no SIGPIPE
}

TEST(Wire, PortNamesForTheCable) {
    EXPECT_EQ(plat::cable_socket_path("unix:/tmp/x/cable"), "/tmp/x/cable");
    EXPECT_EQ(plat::cable_socket_path("/dev/ttyS0"), "");
    EXPECT_EQ(plat::cable_socket_path("unix"), "");
}

TEST(Wire, TheListenerLeavesOtherFilesAndLiveSocketsAlone) {
    char dir[] = "/tmp/tivox-wire-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/file", sock = std::string(dir) + "/sock";
    {
        FILE* f = fopen(file.c_str(), "w");
        fputs("keep", f);
        fclose(f);
        plat::CableListener l(file);
        EXPECT_FALSE(l.ok());
        EXPECT_NE(l.failure().find("bind"), std::string::npos);
    }
    EXPECT_EQ(access(file.c_str(), F_OK), 0);
    {
        plat::CableListener a(sock);
        ASSERT_TRUE(a.ok()) << a.failure();
        plat::CableListener b(sock);  // a second tivoxsim on the same path
        EXPECT_FALSE(b.ok());
        EXPECT_EQ(access(sock.c_str(), F_OK), 0);
    }
    EXPECT_NE(access(sock.c_str(), F_OK), 0);  // removed by its listener
    {
        plat::CableListener too_long(std::string(200, 'x'));
        EXPECT_FALSE(too_long.ok());
    }
    unlink(file.c_str());
    rmdir(dir);
}

// The device stops reading: the program's transmitter reports full instead
// of holding the program in a write (where it would not see ESC), bytes put
// without looking (the echoes of a reception) wait behind, and once the
// device reads again every byte arrives, in order.
TEST(Wire, AFarEndThatStopsReadingIsAFullTransmitterAndNoByteIsLost) {
    char dir[] = "/tmp/tivox-wire-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/cable";
    {
        plat::CableListener dev(path);
        ASSERT_TRUE(dev.ok()) << dev.failure();
        plat::CableLine line("unix:" + path, plat::LineSettings{}, plat::MCR_DTR | plat::MCR_RTS);
        EXPECT_FALSE(line.rx_ready());  // connects
        EXPECT_FALSE(dev.rx_avail());   // is served
        ASSERT_TRUE(line.is_open());

        std::string sent;
        // As the programs send: a byte only while the transmitter is empty.
        for (int i = 0; i < 1 << 20 && line.tx_empty(); ++i) {
            char c = static_cast<char>('a' + i % 26);
            line.tx_put(static_cast<uint8_t>(c));
            sent.push_back(c);
        }
        ASSERT_FALSE(line.tx_empty()) << "the socket never filled";
        for (int i = 0; i < 3000; ++i) ASSERT_FALSE(line.tx_empty());
        for (uint8_t b : {0x58, 0xFF, 0x01}) {
            line.tx_put(b);
            sent.push_back(static_cast<char>(b));
        }
        EXPECT_TRUE(line.is_open());

        std::string got;
        for (int spins = 0; got.size() < sent.size() && spins < 1000000; ++spins) {
            while (dev.rx_avail()) got.push_back(static_cast<char>(dev.rx_get()));
            line.tx_empty();  // the status reads hand on what waits
        }
        EXPECT_EQ(got.size(), sent.size());
        EXPECT_TRUE(got == sent) << "bytes lost or out of order";
        bool empty = false;
        for (int i = 0; !empty && i < 100000; ++i) empty = line.tx_empty();
        EXPECT_TRUE(empty);
    }
    rmdir(dir);
}

// A far end that floods the stream (a program or a peer of the same user
// gone wrong): what arrived is held only up to its bound, the rest waits in
// the socket and the sender with it, and once the bytes are taken every one
// arrives, in order.
TEST(Wire, AFloodingFarEndWaitsOnceTheInputIsFullAndNothingIsLost) {
    Pair p;
    const int flood = p.pc->fd();
    auto byte_at = [](uint64_t k) { return static_cast<uint8_t>(k % 251); };  // never 0xFF
    uint64_t sent = 0;
    int stalled = 0;
    std::size_t most = 0;
    for (int round = 0; round < 100000 && stalled < 200 && sent < (16u << 20); ++round) {
        uint8_t chunk[4096];
        for (std::size_t i = 0; i < sizeof chunk; ++i) chunk[i] = byte_at(sent + i);
        ssize_t w = send(flood, chunk, sizeof chunk, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w > 0) {
            sent += static_cast<uint64_t>(w);
            stalled = 0;
        } else {
            ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
            ++stalled;
        }
        p.dev->pump();
        most = std::max(most, p.dev->buffered());
    }
    EXPECT_LE(most, plat::WireStream::max_rx);
    EXPECT_EQ(stalled, 200) << "the sender was never held up: " << sent << " bytes taken";
    uint64_t got = 0;
    bool in_order = true;
    for (int spins = 0; got < sent && spins < 1000000; ++spins) {
        p.dev->pump();
        while (p.dev->has_data()) in_order = in_order && p.dev->take() == byte_at(got++);
    }
    EXPECT_EQ(got, sent);
    EXPECT_TRUE(in_order) << "bytes lost or out of order";
    EXPECT_TRUE(p.dev->connected());
}

// The device's end towards a program that does not read: tivoxsim is not
// held in a write (where it would not look at its keyboard or its stop
// request), its transmitter is not idle while bytes wait, and once the
// program reads again every byte arrives, in order.
TEST(Wire, TheDevicesOutputToAFarEndThatStopsReadingWaitsAndNoByteIsLost) {
    char dir[] = "/tmp/tivox-wire-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/cable";
    {
        plat::CableListener dev(path);
        ASSERT_TRUE(dev.ok()) << dev.failure();
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0)
            << std::strerror(errno);
        plat::WireStream pc(fd, "pc");
        EXPECT_FALSE(dev.rx_avail());  // the program is served
        ASSERT_TRUE(dev.tx_idle());

        std::vector<uint8_t> sent;
        auto put = [&](uint8_t b) {
            dev.tx_put(b);
            sent.push_back(b);
        };
        for (int i = 0; i < 16 << 20 && dev.tx_idle(); ++i) put(static_cast<uint8_t>(i % 251));
        ASSERT_FALSE(dev.tx_idle()) << "the output never waited";
        for (uint8_t b : {0x58, 0xFF, 0x01}) put(b);
        for (int i = 0; i < 1000; ++i) put(static_cast<uint8_t>(i));
        EXPECT_FALSE(dev.tx_idle());

        std::vector<uint8_t> got;
        for (int spins = 0; got.size() < sent.size() && spins < 1000000; ++spins) {
            pc.pump();
            while (pc.has_data()) got.push_back(pc.take());
            dev.tx_idle();  // as the device's waits look: hands on what waits
        }
        EXPECT_EQ(got.size(), sent.size());
        EXPECT_TRUE(got == sent) << "bytes lost or out of order";
        EXPECT_TRUE(dev.tx_idle());
    }
    rmdir(dir);
}

}  // namespace
