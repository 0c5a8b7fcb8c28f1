// SPDX-License-Identifier: GPL-3.0-or-later
// tivoxsim's end of a Windows COM port (HostCableEnd) against the programs'
// line (WinLine) on another, under Wine: the two ports are joined by
// pty_relay (tests/win/line_pair.sh), so that neither has modem lines, as
// Wine's ports on a pseudo-terminal have none. TIVOX_TEST_PAIR names the
// device's port and the program's ("COM5,COM6"); without it the cases skip.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <coroutine>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "device/host/cable_end.h"
#include "platform/host/report.h"
#include "platform/host/win/line.h"

namespace {

using plat::HostCableEnd;
using plat::LineSettings;
using plat::host::WinLine;
using plat::host::WinPort;

class LinePair : public ::testing::Test {
   protected:
    void SetUp() override {
        const char* pair = std::getenv("TIVOX_TEST_PAIR");
        if (!pair || !*pair) GTEST_SKIP() << "TIVOX_TEST_PAIR names no ports (line_pair.sh does)";
        const std::string p = pair;
        const auto comma = p.find(',');
        ASSERT_NE(comma, std::string::npos) << p;
        device_port = p.substr(0, comma);
        pc_port = p.substr(comma + 1);
        plat::host::set_reporter([this](std::string_view s) { said.emplace_back(s); });
    }
    void TearDown() override { plat::host::set_reporter({}); }

    // Waits on the device's end, as tivoxsim's loop does, until the armed
    // wait has resumed (its condition or its deadline).
    static void run_wait(HostCableEnd& end) {
        while (end.armed()) end.step(20);
    }
    // What the program's line receives within `ms`, up to `count` bytes.
    static std::string receive(WinLine& pc, std::size_t count, int ms = 5000) {
        std::string got;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (got.size() < count && std::chrono::steady_clock::now() < until)
            if (pc.rx_ready()) got += static_cast<char>(pc.rx_take());
        return got;
    }

    std::string device_port, pc_port;
    std::vector<std::string> said;
};

TEST_F(LinePair, BytesCrossBothWaysAndAWaitEndsAtTheFirstByte) {
    auto end = HostCableEnd::open_port(device_port);
    ASSERT_TRUE(end->ok()) << end->failure();
    EXPECT_FALSE(end->busy());
    WinLine pc(pc_port, LineSettings{}, plat::MCR_DTR | plat::MCR_RTS);

    // The device answers what the program sends...
    pc.tx_put('?');
    end->arm(plat::WAIT_RX, end->now_us() + 5000000, std::noop_coroutine());
    run_wait(*end);
    ASSERT_TRUE(end->rx_avail());
    EXPECT_EQ(end->rx_get(), '?');
    for (char c : std::string("Hallo")) end->tx_put(static_cast<uint8_t>(c));
    EXPECT_EQ(receive(pc, 5), "Hallo");

    // ...and a wait for data ends when a byte comes, not at its deadline.
    EXPECT_FALSE(end->rx_avail());
    std::thread later([&] {
        Sleep(200);
        pc.tx_put('!');
    });
    const uint64_t t0 = end->now_us();
    end->arm(plat::WAIT_RX, t0 + 20000000, std::noop_coroutine());
    run_wait(*end);
    later.join();
    EXPECT_LT(end->now_us() - t0, 10000000u);
    ASSERT_TRUE(end->rx_avail());
    EXPECT_EQ(end->rx_get(), '!');

    // rx_flush drops what came and was not read.
    pc.tx_put('x');
    pc.tx_put('y');
    end->arm(plat::WAIT_RX, end->now_us() + 5000000, std::noop_coroutine());
    run_wait(*end);
    Sleep(100);
    end->rx_flush();
    EXPECT_FALSE(end->rx_avail());
    EXPECT_TRUE(end->tx_idle());
    EXPECT_TRUE(said.empty()) << said.front();
}

TEST_F(LinePair, BurstsArriveWholeAndInOrderBothWays) {
    // Each burst is sent whole before the far end reads: then the driver
    // holds far more than a read takes at once (256), and the reads of what
    // it holds must take no more than that, and lose nothing.
    auto end = HostCableEnd::open_port(device_port);
    ASSERT_TRUE(end->ok()) << end->failure();
    WinLine pc(pc_port, LineSettings{}, plat::MCR_DTR | plat::MCR_RTS);
    EXPECT_FALSE(pc.rx_ready());  // opens the program's line
    std::string burst;
    for (int i = 0; i < 3000; ++i) burst += static_cast<char>((i * 7 + i / 256) & 0xFF);

    for (char c : burst) end->tx_put(static_cast<uint8_t>(c));
    Sleep(300);  // all of it across the relay
    const std::string got = receive(pc, burst.size(), 20000);
    EXPECT_EQ(got.size(), burst.size());
    EXPECT_TRUE(got == burst);

    for (char c : burst) pc.tx_put(static_cast<uint8_t>(c));
    Sleep(300);
    std::string taken;
    const uint64_t give_up = end->now_us() + 20000000;
    while (taken.size() < burst.size() && end->now_us() < give_up) {
        end->arm(plat::WAIT_RX, give_up, std::noop_coroutine());
        run_wait(*end);
        while (end->rx_avail()) taken += static_cast<char>(end->rx_get());
    }
    EXPECT_EQ(taken.size(), burst.size());
    EXPECT_TRUE(taken == burst);
    EXPECT_TRUE(said.empty()) << said.front();
}

TEST_F(LinePair, WithoutModemLinesTheEndWorksAsOverAPseudoTerminal) {
    auto end = HostCableEnd::open_port(device_port);
    ASSERT_TRUE(end->ok()) << end->failure();
    WinLine pc(pc_port, LineSettings{}, plat::MCR_DTR | plat::MCR_RTS);
    EXPECT_FALSE(end->has_modem_lines());
    // CTS writes are taken and ignored, RTS reads 0 and never changes.
    for (bool level : {true, false, true}) {
        end->set_cts(level);
        EXPECT_EQ(end->cts(), level);
    }
    pc.modem(plat::MCR_DTR);
    pc.modem(plat::MCR_DTR | plat::MCR_RTS);
    EXPECT_FALSE(end->rts());
    EXPECT_EQ(end->rts_changes(), 0u);
    EXPECT_FALSE(pc.cts());
    EXPECT_FALSE(pc.has_modem_lines());
    // A wait for RTS ends at its deadline.
    const uint64_t t0 = end->now_us();
    end->arm(plat::WAIT_RTS, t0 + 100000, std::noop_coroutine());
    run_wait(*end);
    EXPECT_GE(end->now_us() - t0, 100000u);
    EXPECT_TRUE(said.empty()) << said.front();
}

TEST_F(LinePair, APortHeldByAnotherIsBusyAMissingOneIsNot) {
    // Windows answers a port that another program holds with
    // ERROR_ACCESS_DENIED; Wine lets a second open through, so the port
    // named by TIVOX_TEST_HELD answers so instead (line_pair.sh).
    const char* held = std::getenv("TIVOX_TEST_HELD");
    ASSERT_TRUE(held && *held);
    auto busy = HostCableEnd::open_port(held);
    EXPECT_FALSE(busy->ok());
    EXPECT_TRUE(busy->busy());
    EXPECT_EQ(busy->error(), ERROR_ACCESS_DENIED);
    busy.reset();  // gives back nothing, for it took nothing

    auto missing = HostCableEnd::open_port("COM97");
    EXPECT_FALSE(missing->ok());
    EXPECT_FALSE(missing->busy());
    EXPECT_FALSE(missing->failure().empty());
    missing.reset();

    // The programs' line says so too, and the device's end of a port that
    // is there still works after both.
    WinLine pc_held(held, LineSettings{}, plat::MCR_DTR | plat::MCR_RTS);
    EXPECT_FALSE(pc_held.rx_ready());
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0], "Schnittstelle " + std::string(held) +
                           " wird von einem anderen Programm benutzt und bleibt unverändert.");
    said.clear();
    auto end = HostCableEnd::open_port(device_port);
    ASSERT_TRUE(end->ok()) << end->failure();
    WinLine pc(pc_port, LineSettings{}, plat::MCR_DTR | plat::MCR_RTS);
    EXPECT_FALSE(pc.rx_ready());  // opens the program's line
    end->tx_put('b');
    EXPECT_EQ(receive(pc, 1), "b");
    EXPECT_TRUE(said.empty()) << said.front();
}

// The line settings as the DCB shows them, on a port opened plainly.
DCB dcb_of(const std::string& port) {
    DCB d{};
    d.DCBlength = sizeof d;
    const std::wstring path(L"\\\\.\\" + std::wstring(port.begin(), port.end()));
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return d;
    GetCommState(h, &d);
    CloseHandle(h);
    return d;
}

void set_baud(const std::string& port, DWORD baud) {
    const std::wstring path(L"\\\\.\\" + std::wstring(port.begin(), port.end()));
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DCB d{};
    d.DCBlength = sizeof d;
    ASSERT_TRUE(GetCommState(h, &d));
    d.BaudRate = baud;
    d.ByteSize = 8;
    d.Parity = NOPARITY;
    d.StopBits = ONESTOPBIT;
    ASSERT_TRUE(SetCommState(h, &d));
    CloseHandle(h);
}

TEST_F(LinePair, TheSettingsApplyAndWhatWasFoundComesBack) {
    // A Linux pseudo-terminal keeps the rate and the stop bits it is given,
    // but always has 8 data bits and no parity: only those two show here.
    struct Case {
        uint16_t divisor;
        uint8_t lcr;
        DWORD baud;
        BYTE stop;
    };
    const Case cases[] = {
        {48, 0x1A, 2400, ONESTOPBIT},    // 7E1
        {1, 0x0F, 115200, TWOSTOPBITS},  // 8O2
        {12, 0x07, 9600, TWOSTOPBITS},   // 8N2
        {96, 0x03, 1200, ONESTOPBIT},    // 8N1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.baud);
        set_baud(device_port, 4800);
        {
            WinPort port;
            ASSERT_TRUE(port.open(device_port)) << port.error;
            LineSettings s;
            s.divisor = c.divisor;
            s.lcr = c.lcr;
            ASSERT_EQ(port.apply(s, plat::MCR_DTR | plat::MCR_RTS), nullptr) << GetLastError();
            DCB d{};
            d.DCBlength = sizeof d;
            ASSERT_TRUE(GetCommState(static_cast<HANDLE>(port.handle), &d));
            EXPECT_EQ(d.BaudRate, c.baud);
            EXPECT_EQ(d.StopBits, c.stop);
            EXPECT_FALSE(d.fOutxCtsFlow);
            EXPECT_FALSE(d.fOutX);
            EXPECT_EQ(port.close(), nullptr);
        }
        EXPECT_EQ(dcb_of(device_port).BaudRate, 4800u);
        {
            auto end = HostCableEnd::open_port(device_port);
            ASSERT_TRUE(end->ok()) << end->failure();
            LineSettings s;
            s.divisor = c.divisor;
            s.lcr = c.lcr;
            end->configure(s);
        }
        // The device's end gives back what it found when it goes.
        EXPECT_EQ(dcb_of(device_port).BaudRate, 4800u);
    }
    EXPECT_TRUE(said.empty()) << said.front();
}

}  // namespace
