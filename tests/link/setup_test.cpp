// SPDX-License-Identifier: GPL-3.0-or-later
// The connection set-up: port search, the byte dialogue, the rate change,
// the link test, the BIOS mode and the ports that do not exist.
#include <gtest/gtest.h>

#include "tests/link/rig.h"

using namespace linktest;
using tivox::sci_sync;

namespace {

// Code 7, and every code other than 8 and 11, gives 9600. The peer passes in the code it echoed,
// not the one it received, so a scripted wrong echo of 8 also moves the device to 19200 Bd.
uint32_t rate_of(int code) {
    return code == 11 ? 115200 : code == 8 ? 19200 : 9600;
}

// What a scripted device does during one set-up attempt.
struct Script {
    // Offsets have to ascend: the peer works through them in order, and one that is already past
    // toggles at once.
    std::vector<uint64_t> toggles_ms;  // CTS changes while it waits (ms from the start)
    bool answer = true;                // take part in the dialogue at all
    uint32_t baud = up1 ? 115200 : 9600;
    bool rate_step = tivox::has_rate_step;
    // The three overrides differ. Any echo_a5 ends the dialogue after the echo, echo_hs does so
    // only if it differs from the byte received, and echo_rate carries on at the rate of the
    // echoed code.
    int echo_a5 = -1, echo_hs = -1, echo_rate = -1;  // -1: echo what came
    uint8_t test0 = 0xFA, test1 = 0x05;              // its link-test block
    bool ack_answer = true;                          // acknowledge the PC's answer block
    uint64_t test_delay_ms = 0;                      // before it opens the link test
};

// The peer writes here through a reference while the simulation runs, so the object must not move
// or die before the peer is done with it.
struct Seen {
    Heard h;  // every byte from the PC
    // Both stay 0 if the peer never gets as far as the rate step.
    uint64_t rate_echo_left_us = 0, turn_at_us = 0;
    int turn = -1;  // the byte taken for CTS_MSG, at the new rate
    bool link_test_sent = false;
    std::vector<uint8_t> answer;
};

// Plays the device side of one set-up, step by step. The script is taken by value so that the
// coroutine owns its copy, even of a temporary Script{}. Where the script causes the fault, the
// peer goes on listening, so a byte the PC sends too many still lands in out.h. Where the PC
// itself fails to answer, the peer just ends.
Task<void> setup_peer(CableEnd& e, Script s, Seen& out) {
    plat::LineSettings ls;
    // The divisor is 115200 over the rate: 9600 Bd gives 12, 115200 Bd gives 1.
    ls.divisor = static_cast<uint16_t>(115200 / s.baud);
    e.configure(ls);
    uint64_t t0 = e.now_us();
    for (uint64_t t : s.toggles_ms) {
        // Each change is timed from t0, not from the change before, so delays do not add up.
        uint64_t at = t0 + t * 1000;
        if (at > e.now_us()) co_await sleep_us(e, at - e.now_us());
        toggle_cts(e);
    }
    if (!s.answer) {
        co_await listener(e, out.h);
        co_return;
    }
    // The 3 s begin after the last CTS change, which leaves the PC time to finish a port search
    // before its probe.
    int a = co_await take(e, out.h, 3000000);
    // A timeout comes back as -1 and ends here as well.
    if (a != 0xA5) co_return;
    e.tx_put(static_cast<uint8_t>(s.echo_a5 < 0 ? a : s.echo_a5));
    if (s.echo_a5 >= 0) {
        co_await listener(e, out.h);
        co_return;
    }
    int hs = co_await take(e, out.h, 1000000);
    if (hs < 0) co_return;
    e.tx_put(static_cast<uint8_t>(s.echo_hs < 0 ? hs : s.echo_hs));
    if (s.echo_hs >= 0 && s.echo_hs != hs) {
        co_await listener(e, out.h);
        co_return;
    }
    // The mode is taken from what the PC sent, 0xA7 for software and 0xA6 for hardware, so a PC
    // that announces the wrong mode gets the wrong kind of acknowledgement.
    bool sw = hs == 0xA7;
    if (s.rate_step) {
        int code = co_await take(e, out.h, 1000000);
        if (code < 0) co_return;
        int echo = s.echo_rate < 0 ? code : s.echo_rate;
        e.tx_put(static_cast<uint8_t>(echo));
        // The echo has to leave completely at the old rate; reconfiguring earlier would change the
        // line under a byte still being sent.
        bool drained = co_await drain(e, 1000000);
        if (!drained) co_return;
        out.rate_echo_left_us = e.now_us();
        ls.divisor = static_cast<uint16_t>(115200 / rate_of(echo));
        e.configure(ls);
        // Read at the new rate, so a PC that had not switched yet would not be understood and the
        // turn would differ from CTS_MSG.
        int t = co_await take(e, out.h, 1000000);
        out.turn = t;
        out.turn_at_us = e.now_us();
        if (t != tivox::CTS_MSG) {
            co_await listener(e, out.h);
            co_return;
        }
    }
    // The device opens the link test.
    if (s.test_delay_ms) co_await sleep_us(e, s.test_delay_ms * 1000);
    // Each byte waits for its acknowledgement before the next one goes out: an echo in software
    // handshake, an RTS change in hardware handshake.
    for (uint8_t b : {s.test0, s.test1}) {
        e.tx_put(b);
        if (sw) {
            int echo = co_await take(e, out.h, 1000000);
            if (echo != b) co_return;
        } else {
            // The RTS change count is sampled before the coroutine first waits, so even a prompt
            // toggle by the PC is counted.
            bool acked = co_await rts_toggle(e, 1000000);
            if (!acked) co_return;
        }
    }
    out.link_test_sent = true;
    // In software handshake the device hands over the turn with this byte before the PC may send
    // its answer block. In hardware handshake nothing is sent here.
    if (sw) e.tx_put(tivox::CTS_MSG);
    for (int i = 0; i < 2; ++i) {
        int b = co_await take(e, out.h, 3000000);
        if (b < 0) co_return;
        // Recorded before the acknowledgement is decided, so an unacknowledged byte still shows up
        // in the answer.
        out.answer.push_back(static_cast<uint8_t>(b));
        if (!s.ack_answer) continue;
        if (sw)
            e.tx_put(static_cast<uint8_t>(b));
        else
            toggle_cts(e);
    }
    // Keeps recording after a good set-up, so that surplus bytes from the PC spoil the comparison
    // with good_dialogue.
    co_await listener(e, out.h);
}

// The bytes the PC puts on the line in a good set-up.
std::vector<uint8_t> good_dialogue(bool sw, uint8_t code, bool rate_step) {
    std::vector<uint8_t> v = {0xA5, static_cast<uint8_t>(sw ? 0xA7 : 0xA6)};
    // The code is followed by CTS_MSG (0x0E). With software handshake and code 7 the whole list is
    // A5 A7 07 0E FA 05 FA 05; with hardware handshake and no rate step it is A5 A6 FA 05.
    if (rate_step) v.insert(v.end(), {code, 0x0E});
    // In hardware handshake the PC acknowledges by RTS, which puts no byte on the line.
    if (sw) v.insert(v.end(), {0xFA, 0x05});  // echoes of the device's link test
    v.insert(v.end(), {0xFA, 0x05});          // the PC's own
    return v;
}

// Gives n change times 60 ms apart from 40 ms on: toggles(5) is 40, 100, 160, 220 and 280 ms.
std::vector<uint64_t> toggles(int n) {
    std::vector<uint64_t> t;
    for (int i = 0; i < n; ++i) t.push_back(40 + 60 * static_cast<uint64_t>(i));
    return t;
}

// ---------------------------------------------------------------- given port

TEST(Setup, GivenPortDialogueAndRate) {
    struct Case {
        bool sw;
        uint8_t code;
        uint16_t divisor;  // the PC's at the end
    };
    std::vector<Case> cases;
    for (bool sw : {false, true}) {
        if constexpr (up1) {
            // tivoxup1 runs at 115200 Bd from the start, whatever the code.
            cases.push_back({sw, 11, 1});
            cases.push_back({sw, 7, 1});
        } else {
            // Code 7 is 9600 Bd (divisor 12), code 8 is 19200 Bd (6) and code 11 is 115200 Bd (1).
            cases.push_back({sw, 7, 12});
            cases.push_back({sw, 8, 6});
            cases.push_back({sw, 11, 1});
        }
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.sw ? "software" : "hardware") + ", code " +
                     std::to_string(c.code));
        Rig r(1);
        // Divisor 48, which no case ends with, so the check after the restore cannot pass by
        // accident.
        r.pc_rate(0, 2400);  // as some other program left it
        tivox::switch_comx = 1;
        tivox::switch_swhs = c.sw;
        tivox::baudrate = c.code;
        Seen seen;
        r.start(setup_peer(r.dev(), Script{}, seen));
        // A successful set-up returns the number of the port, here 1 for COM1. A failed dialogue
        // gives 0 and a missing port 10.
        EXPECT_EQ(sci_sync(), 1);
        // Lets a byte still on the line reach the device before the lists are compared.
        r.m.run_for_ms(10);
        EXPECT_EQ(seen.h.bytes, good_dialogue(c.sw, c.code, tivox::has_rate_step));
        EXPECT_EQ(seen.answer, (std::vector<uint8_t>{0xFA, 0x05}));
        EXPECT_EQ(r.m.port(0).pc_settings().divisor, c.divisor);
        EXPECT_EQ(r.m.port(0).pc_settings().lcr, 0x03);
        EXPECT_EQ(tivox::tivoxcom_last_sent, c.sw ? 1 : 0);
        EXPECT_EQ(tivox::com_base, 0x3F8);
        EXPECT_EQ(tivox::dat, 0x3F8);
        EXPECT_EQ(tivox::mc, 0x3FC);
        EXPECT_EQ(tivox::ss, 0x3FD);
        EXPECT_EQ(tivox::ms, 0x3FE);
        if constexpr (tivox::has_rate_step) {
            // CTS_MSG goes out at the new rate (the device heard it ungarbled at
            // that rate), 50 ms after the echo of the code.
            EXPECT_EQ(seen.turn, 0x0E);
            // The gap also contains CTS_MSG's own time on the line, about 1 ms at 9600 Bd, hence
            // the 10 ms of room above the pause.
            EXPECT_GE(seen.turn_at_us - seen.rate_echo_left_us, 50000u);
            EXPECT_LT(seen.turn_at_us - seen.rate_echo_left_us, 60000u);
        }
        // The port's settings as found are held for the end.
        tivox::save_sci_par(0, 0);
        EXPECT_EQ(r.m.port(0).pc_settings().divisor, 48);
    }
}

TEST(Setup, Up1SendsNoBaudCode) {
    // The skip returns from the test at run time; the rest is still compiled for the other
    // variants.
    if constexpr (!up1) GTEST_SKIP() << "tivoxup1 only";
    Rig r(1);
    tivox::switch_comx = 1;
    tivox::baudrate = 8;
    Seen seen;
    r.start(setup_peer(r.dev(), Script{}, seen));
    EXPECT_EQ(sci_sync(), 1);
    // After the handshake echo the next byte on the line is the device's 0xFA:
    // the PC answers it with its own block and nothing else.
    EXPECT_EQ(seen.h.bytes, (std::vector<uint8_t>{0xA5, 0xA6, 0xFA, 0x05}));
    EXPECT_TRUE(seen.link_test_sent);
}

// Each case breaks the dialogue at one point. The exact byte list proves that the PC stops there,
// and the time taken tells a refusal from a wait that ran out.
TEST(Setup, DialogueFaults) {
    struct Case {
        const char* name;
        bool sw;
        Script s;
        std::vector<uint8_t> pc_bytes;  // all the PC sends
        bool quick;                     // ends at once, not at a 500 ms wait
    };
    const bool rs = tivox::has_rate_step;
    // Adds the rate-step bytes only in variants that have the step, so one table serves all. The
    // code is 11 because Rig presets baudrate to 11.
    auto with_rate = [&](std::vector<uint8_t> v, std::vector<uint8_t> rate) {
        if (rs) v.insert(v.end(), rate.begin(), rate.end());
        return v;
    };
    std::vector<Case> cases;
    {
        Script s;
        s.answer = false;
        cases.push_back({"silent device", false, s, {0xA5}, false});
    }
    {
        Script s;
        s.echo_a5 = 0xA4;
        cases.push_back({"wrong probe echo", false, s, {0xA5}, true});
    }
    {
        Script s;
        s.echo_hs = 0xA6;
        cases.push_back({"0xA6 echoed for 0xA7", true, s, {0xA5, 0xA7}, true});
    }
    {
        Script s;
        s.echo_hs = 0xA7;
        cases.push_back({"0xA7 echoed for 0xA6", false, s, {0xA5, 0xA6}, true});
    }
    // Without a rate step no code is sent, so there is no echo to get wrong.
    if (rs) {
        Script s;
        s.echo_rate = 8;
        cases.push_back({"wrong baud code echo", false, s, {0xA5, 0xA6, 11}, true});
    }
    {
        Script s;
        s.test1 = 0x06;
        cases.push_back(
            {"link test 0xFA 0x06, hardware", false, s, with_rate({0xA5, 0xA6}, {11, 0x0E}), true});
        cases.push_back({"link test 0xFA 0x06, software", true, s,
                         [&] {
                             // The PC echoes each link-test byte before it judges the block, so
                             // the bad 0x06 comes back too, but no answer block follows.
                             auto v = with_rate({0xA5, 0xA7}, {11, 0x0E});
                             v.insert(v.end(), {0xFA, 0x06});  // echoes only
                             return v;
                         }(),
                         true});
    }
    {
        Script s;
        // 0xF1 and 0x0E are complements, just like 0xFA and 0x05, so a check that only compared
        // the two bytes with each other would accept this block.
        s.test0 = 0xF1;
        s.test1 = 0x0E;
        cases.push_back(
            {"link test 0xF1 0x0E", false, s, with_rate({0xA5, 0xA6}, {11, 0x0E}), true});
    }
    {
        Script s;
        s.ack_answer = false;
        auto hw = with_rate({0xA5, 0xA6}, {11, 0x0E});
        // Only the first answer byte goes out: without an acknowledgement the PC must not send the
        // 0x05.
        hw.push_back(0xFA);
        cases.push_back({"answer not acknowledged, hardware", false, s, hw, false});
        auto v = with_rate({0xA5, 0xA7}, {11, 0x0E});
        v.insert(v.end(), {0xFA, 0x05, 0xFA});
        cases.push_back({"answer not echoed, software", true, s, v, false});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r(1);
        tivox::switch_comx = 1;
        tivox::switch_swhs = c.sw;
        Seen seen;
        r.start(setup_peer(r.dev(), c.s, seen));
        EXPECT_EQ(sci_sync(), 0);
        // Taken before the extra 100 ms below, which serve only to catch late bytes. The time is
        // virtual and includes the whole dialogue up to the fault.
        double took = r.now_ms();
        r.m.run_for_ms(100);
        EXPECT_EQ(seen.h.bytes, c.pc_bytes);
        if (c.quick) {
            // The limit has to leave room for the 50 ms pause before CTS_MSG in variants with a
            // rate step.
            EXPECT_LT(took, 100.0);
        } else {
            EXPECT_GE(took, 500.0);
        }
    }
}

// If the PC took the waiting 0x33 for the echo of 0xA5, the set-up would fail. The SciInit tests
// show that programming the port reads a waiting character away only in the com variant, so the
// others have to drop it at another point before the echo.
TEST(Setup, StaleByteBeforeTheDialogueIsDiscarded) {
    Rig r(1);
    r.dev().tx_put(0x33);  // both ends still at 9600 Bd
    r.m.run_for_ms(5);
    ASSERT_TRUE(r.m.port(0).rx_ready());
    tivox::switch_comx = 1;
    Seen seen;
    r.start(setup_peer(r.dev(), Script{}, seen));
    EXPECT_EQ(sci_sync(), 1);
}

TEST(Setup, LinkTestBlockWithin1000ms) {
    struct Case {
        uint64_t delay_ms;
        int16_t result;
    };
    // The 100 ms on either side allow for the coarse tick timer: it reaches a 1000 ms limit at the
    // 19th tick, which is about 989 to 1044 ms after the start.
    for (const Case c : {Case{900, 1}, Case{1100, 0}}) {
        SCOPED_TRACE(c.delay_ms);
        Rig r(1);
        tivox::switch_comx = 1;
        Script s;
        s.test_delay_ms = c.delay_ms;
        Seen seen;
        r.start(setup_peer(r.dev(), s, seen));
        EXPECT_EQ(sci_sync(), c.result);
    }
}

// Measures how long the PC waits for the acknowledgement of its first answer byte. The com variant
// waits about three times as long as the others and prints a trace at the end.
TEST(Setup, AnswerBlockTimeLimit) {
    Rig r(1);
    tivox::switch_comx = 1;
    tivox::switch_debugsci = 1;
    Script s;
    s.ack_answer = false;
    Seen seen;
    r.start(setup_peer(r.dev(), s, seen));
    EXPECT_EQ(sci_sync(), 0);
    // Guards the two back() calls below.
    ASSERT_FALSE(seen.h.at_us.empty());
    EXPECT_EQ(seen.h.bytes.back(), 0xFA);
    // Arrival times are in microseconds, the rig's clock in milliseconds. The wait runs from the
    // arrival of the last byte at the device to the return of sci_sync.
    double waited_ms = r.now_ms() - static_cast<double>(seen.h.at_us.back()) / 1000.0;
    if constexpr (com) {
        EXPECT_GE(waited_ms, 1500.0);
        EXPECT_LT(waited_ms, 1600.0);
        std::string c = r.console();
        std::string tail = "\n\rblock_send: 1 Byte gesendet, SS = 60\n\r\n\rcntr2= 1a \n\r";
        // Only the end of the output is compared, as earlier traces come before it. Without this
        // check the subtraction below could wrap around.
        ASSERT_GE(c.size(), tail.size());
        EXPECT_EQ(c.substr(c.size() - tail.size()), tail);
    } else {
        EXPECT_GE(waited_ms, 495.0);
        EXPECT_LT(waited_ms, 600.0);
        // The other variants print no counter trace, even with the debug switch on.
        EXPECT_EQ(r.console().find("cntr"), std::string::npos);
    }
}

// ---------------------------------------------------------------- no usable port

TEST(Setup, NoUsablePortGivesUpWithoutTouchingAnyPort) {
    struct Case {
        unsigned ports;
        int count_field;  // -1: as the ports listed
        uint8_t comx;
        const char* text;
    };
    const Case cases[] = {
        {0, -1, 0, "\n\rkeine Schnittstelle gefunden!"},
        {0, -1, 2, "\n\rkeine Schnittstelle gefunden!"},
        {2, -1, 3, "\rSchnittstelle COM3 nicht gefunden!"},
        {1, -1, 4, "\rSchnittstelle COM4 nicht gefunden!"},
        {4, 7, 5, "\rSchnittstelle COM5 nicht gefunden!"},  // the count says 7, the table has 4
        {4, 7, 9, "\rSchnittstelle COM9 nicht gefunden!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + std::to_string(c.comx));
        Rig r(c.ports);
        // The port count sits in bits 1 to 3 of byte 0x11, so 7 becomes 0x0E; the remaining bits
        // are kept.
        if (c.count_field >= 0)
            r.pc.bda.bytes[0x11] =
                static_cast<uint8_t>((r.pc.bda.bytes[0x11] & ~0x0E) | (c.count_field << 1));
        tivox::switch_comx = c.comx;
        EXPECT_EQ(sci_sync(), 10);
        EXPECT_EQ(r.console(), c.text);
        // The log records reads as well, so the PC must not even look at a port.
        EXPECT_TRUE(r.pc.log.empty());
    }
}

// ---------------------------------------------------------------- port search

TEST(Setup, PortSearchNeedsExactlyOneCandidate) {
    // A port is a candidate if its CTS changed 4 to 6 times during the search and no interrupt is
    // enabled on it. The search succeeds only with exactly one candidate; two good ones count as
    // none.
    struct Case {
        const char* name;
        std::vector<int> changes;  // per listed port
        std::vector<uint8_t> ier;  // per listed port
        int chosen;                // index, -1 none
    };
    const Case cases[] = {
        {"5 changes", {5}, {0}, 0},
        {"4 changes", {4}, {0}, 0},
        {"6 changes", {6}, {0}, 0},
        {"3 changes", {3}, {0}, -1},
        {"7 changes", {7}, {0}, -1},
        {"no changes", {0}, {0}, -1},
        {"two ports with 5", {5, 5}, {0, 0}, -1},
        {"5 and 3", {5, 3}, {0, 0}, 0},
        {"the second of two", {0, 5}, {0, 0}, 1},
        {"5 changes, interrupts enabled", {5}, {0x01}, -1},
        {"two with 5, one with interrupts", {5, 5}, {0x02, 0}, 1},
        {"the fourth of four", {7, 3, 0, 4}, {0, 0, 0, 0}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned n = static_cast<unsigned>(c.changes.size());
        Rig r(n);
        // Sized in advance, because the peers keep references to the elements.
        std::vector<Seen> seen(n);
        for (unsigned k = 0; k < n; ++k) {
            // Written straight to the UART, past the recording PcMachine, so it does not count as
            // a write by the PC below.
            if (c.ier[k]) r.m.port(k).uart().write(1, c.ier[k]);
            Script s;
            // The device never answers, so sci_sync gives 0 even when a port was found. The choice
            // shows in which device hears the 0xA5 probe.
            s.answer = false;
            s.toggles_ms = toggles(c.changes[k]);
            r.start(setup_peer(r.dev(k), s, seen[k]));
        }
        EXPECT_EQ(sci_sync(), 0);
        r.m.run_for_ms(10);
        for (unsigned k = 0; k < n; ++k) {
            bool is_chosen = static_cast<int>(k) == c.chosen;
            EXPECT_EQ(seen[k].h.bytes,
                      is_chosen ? std::vector<uint8_t>{0xA5} : std::vector<uint8_t>{})
                << "COM" << k + 1;
            // Only the chosen port is programmed; the others are only looked at.
            EXPECT_EQ(r.pc.writes(plat::com_bases[k]).empty(), !is_chosen) << "COM" << k + 1;
        }
    }
}

TEST(Setup, SearchFindsTheSecondPortWithTraces) {
    Rig r(2);
    tivox::switch_debugsci = 1;
    tivox::baudrate = 11;
    Seen quiet, dev;
    Script q;
    // The device on COM1 stays silent but still listens, so a stray probe to it would be noticed.
    q.answer = false;
    r.start(setup_peer(r.dev(0), q, quiet));
    Script s;
    s.toggles_ms = toggles(5);
    r.start(setup_peer(r.dev(1), s, dev));
    EXPECT_EQ(sci_sync(), 2);
    EXPECT_EQ(tivox::com_base, 0x2F8);
    EXPECT_TRUE(quiet.h.bytes.empty());
    EXPECT_EQ(dev.answer, (std::vector<uint8_t>{0xFA, 0x05}));

    std::string want =
        "\n\rAnzahl der installierten Schnittstellen: 2"
        "\n\rCOM#  addr   SCI_CTS    count   Int-enable"
        "\n\r 1    3f8      0          0        0"
        "\n\r 2    2f8      1          5        0"
        "\n\r";
    if constexpr (com)
        want +=
            " 3 4 4a 4b 4c 4d 5\n\r "
            "\n\rcntr1= 0, in[0]=fa (soll 0xFA), in[1] =5 (soll 0x05)\n\r";
    // The whole console is compared, so any extra trace fails the test too.
    EXPECT_EQ(r.console(), want);
}

// The BIOS count can say 7 while the table has four entries. The search must find the device on
// COM4, the last real entry, and must not take the words behind it for ports.
TEST(Setup, CountOfSevenNeverReachesPastCom4) {
    Rig r(4);
    auto& b = r.pc.bda.bytes;
    b[0x11] = static_cast<uint8_t>((b[0x11] & ~0x0E) | (7 << 1));
    // What follows the COM table in a real BIOS data area: the printer ports.
    const uint16_t lpt[3] = {0x378, 0x278, 0x3BC};
    for (int i = 0; i < 3; ++i) {
        // Each table entry is two bytes, low byte first. Four COM entries fill offsets 0 to 7, so
        // a fifth would be read from offset 8 as 0x378.
        b[8 + 2 * i] = static_cast<uint8_t>(lpt[i] & 0xFF);
        b[9 + 2 * i] = static_cast<uint8_t>(lpt[i] >> 8);
    }
    std::vector<Seen> seen(4);
    for (unsigned k = 0; k < 3; ++k) {
        Script q;
        q.answer = false;
        r.start(setup_peer(r.dev(k), q, seen[k]));
    }
    Script s;
    s.toggles_ms = toggles(5);
    r.start(setup_peer(r.dev(3), s, seen[3]));
    EXPECT_EQ(sci_sync(), 4);
    // Reads and writes are both checked, each against the eight registers of the four UARTs.
    for (auto& a : r.pc.log) {
        bool in_a_uart = false;
        for (uint16_t base : plat::com_bases) in_a_uart |= a.port >= base && a.port < base + 8;
        ASSERT_TRUE(in_a_uart) << "port " << std::hex << a.port;
    }
}

TEST(Setup, AnotherPortChosenLaterGetsTheFirstOneRestored) {
    Rig r(2);
    // 1200 Bd is divisor 96, the value COM1 must have again at the end.
    r.pc_rate(0, 1200);
    // First attempt: the device on COM1 fails the dialogue.
    Seen s1;
    Script bad;
    bad.toggles_ms = toggles(5);
    bad.echo_a5 = 0x00;
    r.start(setup_peer(r.dev(0), bad, s1));
    EXPECT_EQ(sci_sync(), 0);
    EXPECT_NE(r.m.port(0).pc_settings().divisor, 96);  // the port stays programmed
    // Second attempt: now the device answers on COM2.
    r.m.port(0).arm(0, UINT64_MAX, {});
    // The first peer is still listening, so its wake-up is disarmed above before its coroutine is
    // destroyed, the same order as in ~Rig.
    r.peers.clear();
    Seen s2, q;
    Script quiet;
    quiet.answer = false;
    r.start(setup_peer(r.dev(0), quiet, q));
    Script good;
    // These times count from the start of the new peer, so the changes fall into the second
    // search.
    good.toggles_ms = toggles(5);
    r.start(setup_peer(r.dev(1), good, s2));
    EXPECT_EQ(sci_sync(), 2);
    // Programming COM2 gives the held COM1 back first; no save_sci_par call is needed for it.
    EXPECT_EQ(r.m.port(0).pc_settings().divisor, 96);  // COM1 as found again
}

// ---------------------------------------------------------------- BIOS mode

TEST(Setup, BiosMode) {
    struct Case {
        const char* name;
        Script s;
        int16_t result;
        std::vector<uint8_t> pc_bytes;
        const char* text;  // console without debug traces
    };
    const bool rs = tivox::has_rate_step;
    // Every case uses software handshake and code 7, so only the bytes after the rate step differ.
    auto dialogue = [&](std::vector<uint8_t> tail) {
        std::vector<uint8_t> v = {0xA5, 0xA7};
        if (rs) v.insert(v.end(), {0x07, 0x0E});
        v.insert(v.end(), tail.begin(), tail.end());
        return v;
    };
    std::vector<Case> cases;
    cases.push_back({"success", Script{}, 2, dialogue({0xFA, 0x05, 0xFA, 0x05}), ""});
    {
        Script s;
        s.echo_hs = 0xA6;
        cases.push_back({"wrong handshake echo", s, 0, {0xA5, 0xA7}, ""});
    }
    {
        Script s;
        s.test1 = 0x06;
        cases.push_back(
            {"link test 0xFA 0x06", s, 0, dialogue({0xFA, 0x06}), "Fehler bei Blockempfang!\n\r"});
    }
    {
        Script s;
        s.ack_answer = false;
        cases.push_back({"answer not echoed", s, 0, dialogue({0xFA, 0x05, 0xFA}),
                         "Fehler bei Block-Senden!\n\r"});
    }
    {
        Script s;
        s.answer = false;
        cases.push_back({"silent device", s, 0, {0xA5}, ""});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r(2);
        // Found with divisor 1, so the 12 expected below proves that the port was really
        // reprogrammed.
        r.pc_rate(1, 115200);
        tivox::switch_bios = 1;
        tivox::switch_comx = 2;
        tivox::switch_swhs = 1;
        tivox::baudrate = 7;
        Script s = c.s;
        // Needed for tivoxup1, whose scripted device would otherwise start at 115200 Bd while the
        // BIOS port runs at 9600.
        s.baud = 9600;
        Seen seen;
        r.start(setup_peer(r.dev(1), s, seen));
        EXPECT_EQ(sci_sync(), c.result);
        r.m.run_for_ms(10);
        EXPECT_EQ(seen.h.bytes, c.pc_bytes);
        // Only faults in the two link-test blocks print a message; a fault earlier in the dialogue
        // ends silently.
        EXPECT_EQ(r.console(), c.text);
        EXPECT_EQ(r.m.port(1).pc_settings().divisor, 12);  // BIOS: 9600 Bd, 8N1
        EXPECT_EQ(r.m.port(1).pc_settings().lcr, 0x03);
        // The BIOS timeout count of COM2, the same byte that com_timeout writes for port 2.
        EXPECT_EQ(r.pc.bda.bytes[0x7D], 2);
        EXPECT_FALSE(r.pc.touched(0x3F8));
        // Checked on success only, since a dialogue that stops early leaves both times at 0.
        if (rs && c.result == 2) {
            EXPECT_GE(seen.turn_at_us - seen.rate_echo_left_us, 50000u);
        }
    }
}

TEST(Setup, BiosModeTraces) {
    Rig r(1);
    tivox::switch_bios = 1;
    tivox::switch_comx = 1;
    tivox::switch_swhs = 1;
    tivox::baudrate = 7;
    tivox::switch_debugsci = 1;
    Script s;
    s.baud = 9600;
    Seen seen;
    r.start(setup_peer(r.dev(), s, seen));
    EXPECT_EQ(sci_sync(), 1);
    // Received bytes are printed in hex without padding, so the echo of 0x07 appears as 0x7.
    // CTS_MSG is not echoed, so its trace has no receiving half.
    std::string want = "sende 0xA5..empfange..0xa5\n\rsende 0xA7..empfange..0xa7\n\r";
    if constexpr (tivox::has_rate_step) want += "sende 0x07..empfange..0x7\n\rsende CTS_MSG..";
    want += "Verbindung ok!\n\r";
    EXPECT_EQ(r.console(), want);
}

TEST(Setup, BiosModeBeyondCom4TouchesNothing) {
    Rig r(4);
    tivox::switch_bios = 1;
    tivox::switch_comx = 5;
    tivox::switch_swhs = 1;
    tivox::baudrate = 7;
    // Copied after Rig has entered the ports, so that any later change, such as to a timeout
    // count, shows up.
    auto before = r.pc.bda.bytes;
    int16_t res = sci_sync();
    // Either failure result will do; what matters is that no port is accessed and the BIOS data
    // stays as it was.
    EXPECT_TRUE(res == 0 || res == 10) << res;
    EXPECT_TRUE(r.pc.log.empty());
    EXPECT_EQ(r.pc.bda.bytes, before);
}

}  // namespace
