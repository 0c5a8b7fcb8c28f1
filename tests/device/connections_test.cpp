// SPDX-License-Identifier: GPL-3.0-or-later
// The virtual device of tivoxcom across connections: played out it stays a
// device, and a device silent for good ends its script. The link's own block
// operations play the PC on the simulated machine.
#include <gtest/gtest.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#endif

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "device/block_codes.h"
#include "device/comm_device.h"
#include "device/comm_script.h"
#include "device/keyboard.h"
#include "device/keys_mode.h"
#include "link/link.h"
#include "platform/platform.h"
#include "platform/sim/sim_machine.h"
#include "tests/support/sim_fixture.h"

namespace {

// The PC's side: tivoxcom's link on COM1 of `m`.
class LinkPc {
   public:
    LinkPc(plat::SimMachine& m, bool sw) {
        plat::use_machine(&m);
        tivox::switch_comx = 1;
        tivox::switch_swhs = sw;
        tivox::baudrate = 11;
    }
    ~LinkPc() { plat::use_machine(nullptr); }

    // Sets the link up, as tivoxcom's connection loop does.
    bool connect(int attempts = 20) {
        for (int i = 0; i < attempts; ++i)
            if (tivox::sci_sync() == 1) return true;
        return false;
    }
    // What the PC received, as "00 0B" (the first two bytes), or "fail"/"crc".
    std::string recv(uint32_t ms) {
        uint8_t r = tivox::block_empf(tivox::in, ms);
        if (r & tivox::BLK_FAIL) return "fail";
        if (r & tivox::BLK_CRC) return "crc";
        char s[8];
        std::snprintf(s, sizeof s, "%02X %02X", tivox::in[0], tivox::in[1]);
        return s;
    }
    bool send_short(uint8_t code) {
        std::memset(tivox::out, 0, sizeof tivox::out);
        tivox::out[0] = code;
        tivox::out[1] = static_cast<uint8_t>(~code);
        return tivox::block_send(tivox::out, 500) == 0;
    }
    // One key command: the key event, its acknowledgement, the closing block.
    void key_command() {
        ASSERT_EQ(recv(2000), "00 0B");
        ASSERT_TRUE(send_short(0xF1));
        ASSERT_TRUE(send_short(0xFA));
        EXPECT_EQ(recv(500), "F1 0E");
    }
    // Lets the device finish what it does (the last echo still travels).
    void settle(plat::SimMachine& m) { m.run_for_ms(20); }
};

void write_text(const char* path, const std::string& text) {
    std::ofstream(path) << text;
}

// A stream for what a run prints, in the test's own folder (a TempDir):
// under Wine std::tmpfile() fails now and then while test programs run side
// by side (it makes its names in the drive's root).
std::FILE* scratch(const char* name) {
    std::FILE* f = std::fopen(name, "w+b");
    EXPECT_NE(f, nullptr) << name;
    return f;
}

std::string text_of(std::FILE* f) {
    std::rewind(f);
    std::string s;
    char buf[256];
    while (std::fgets(buf, sizeof buf, f)) s += buf;
    return s;
}

TEST(PlayedOut, TivoxsimsScriptDeviceKeepsTheLinkAndAnswersANewSetUp) {
    for (bool sw : {false, true}) {
        SCOPED_TRACE(sw ? "software handshake" : "hardware handshake");
        testsupport::TempDir dir;
        write_text("keys.txt", "cmd+6\n");
        plat::SimMachine m{1};
        LinkPc pc(m, sw);
        std::FILE* out = scratch("out.txt");
        std::FILE* err = scratch("err.txt");
        vdev::PlayOptions play;
        play.stay = true;
        bool played = false;
        play.on_played = [&played] { played = true; };
        // The PC's whole conversation runs inside the pump: the first turn
        // takes the script, the ones after it come only when the device stays.
        int turn = 0;
        std::vector<std::string> after;  // what the PC saw after the script
        auto pump = [&]() -> bool {
            ++turn;
            if (turn == 1) {
                EXPECT_TRUE(pc.connect());
                pc.key_command();
                pc.settle(m);
                return true;
            }
            if (turn > 2) return false;
            // The device keeps the link with "nothing to do".
            after.push_back(pc.recv(2000));
            after.push_back(pc.send_short(0xF1) ? "acked" : "not acked");
            // The PC drops the link (as tivoxcom does after a failed
            // exchange) and sets it up anew.
            after.push_back(pc.connect() ? "connected" : "no connection");
            after.push_back(pc.recv(2000));
            after.push_back(pc.send_short(0xF1) ? "acked" : "not acked");
            return false;
        };
        EXPECT_EQ(vdev::tivoxsim_play_script("keys.txt", m.device_end(0), pump, out, err, play), 0)
            << text_of(err);
        EXPECT_TRUE(played);
        EXPECT_EQ(after,
                  (std::vector<std::string>{"FA 05", "acked", "connected", "FA 05", "acked"}));
        std::fclose(out);
        std::fclose(err);
    }
}

TEST(PlayedOut, WithoutStayingThePlayEndsWithTheScript) {
    testsupport::TempDir dir;
    write_text("keys.txt", "cmd+6\n");
    plat::SimMachine m{1};
    LinkPc pc(m, true);
    std::FILE* out = scratch("out.txt");
    std::FILE* err = scratch("err.txt");
    int turns = 0;
    auto pump = [&]() -> bool {
        if (++turns == 1) {
            EXPECT_TRUE(pc.connect());
            pc.key_command();
            pc.settle(m);
        }
        return turns < 5;
    };
    EXPECT_EQ(vdev::tivoxsim_play_script("keys.txt", m.device_end(0), pump, out, err), 0);
    EXPECT_EQ(turns, 1);
    std::fclose(out);
    std::fclose(err);
}

TEST(SilentForGood, TheRestOfTheScriptIsNotPlayedAndThePlayIsOver) {
    struct Case {
        const char* what;
        const char* script;
        bool key_first;  // the device sends a key event before it falls silent
    } cases[] = {
        {"fault silent before two chords", "fault silent\ncmd+6\ncmd+6\n", true},
        {"silent at the header of a file it sends", "fault header silent\nsend brief.txt\ncmd+6\n",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir dir;
        write_text("keys.txt", c.script);
        write_text("brief.txt", "Hallo\r");
        plat::SimMachine m{1};
        LinkPc pc(m, true);
        std::FILE* out = scratch("out.txt");
        std::FILE* err = scratch("err.txt");
        int turns = 0;
        auto pump = [&]() -> bool {
            if (++turns == 1) {
                EXPECT_TRUE(pc.connect());
                if (c.key_first) {
                    EXPECT_EQ(pc.recv(2000), "00 0B");
                    EXPECT_FALSE(pc.send_short(0xF1)) << "the device answers no more";
                } else {
                    EXPECT_EQ(pc.recv(2000), "fail");
                }
                EXPECT_FALSE(pc.connect(3)) << "nor does it answer a new set-up";
            }
            return turns < 5;
        };
        bool over = false;
        vdev::PlayOptions play;
        play.on_played = [&over] { over = true; };
        EXPECT_EQ(vdev::tivoxsim_play_script("keys.txt", m.device_end(0), pump, out, err, play), 0);
        EXPECT_EQ(turns, 1);
        EXPECT_TRUE(over);
        EXPECT_NE(text_of(err).find("the device is silent for good; the rest of the script is "
                                    "not played\n"),
                  std::string::npos);
        std::fclose(out);
        std::fclose(err);
    }
}

// The device's end of the cable, with every change of the PC's CTS input
// that the device makes and when.
class WatchedEnd : public plat::CableEnd {
   public:
    explicit WatchedEnd(plat::CableEnd& e) : e_(e) {}
    uint64_t now_us() override { return e_.now_us(); }
    void configure(const plat::LineSettings& s) override { e_.configure(s); }
    bool rx_avail() override { return e_.rx_avail(); }
    uint8_t rx_get() override { return e_.rx_get(); }
    void rx_flush() override { e_.rx_flush(); }
    void tx_put(uint8_t byte) override { e_.tx_put(byte); }
    bool tx_idle() override { return e_.tx_idle(); }
    void set_cts(bool level) override {
        if (level != e_.cts()) cts_changes_us.push_back(e_.now_us());
        e_.set_cts(level);
    }
    bool cts() override { return e_.cts(); }
    bool rts() override { return e_.rts(); }
    uint32_t rts_changes() override { return e_.rts_changes(); }
    bool has_modem_lines() override { return e_.has_modem_lines(); }
    void arm(uint8_t mask, uint64_t deadline_us, std::coroutine_handle<> h) override {
        e_.arm(mask, deadline_us, h);
    }

    std::vector<uint64_t> cts_changes_us;

   private:
    plat::CableEnd& e_;
};

// A set-up that breaks off after the probe: the device waits for the PC again
// with CTS changing at its usual pace, never in a burst that would spoil the
// PC's count of 4 to 6 changes in 500 ms.
TEST(WaitingForAPc, AfterABrokenSetUpCtsChangesAtItsUsualPace) {
    plat::SimMachine m{1};
    plat::use_machine(&m);
    WatchedEnd end(m.device_end(0));
    vdev::CommDevice dev(end, vdev::CommScript{});
    auto task = dev.run();
    task.start();
    tivox::sci_init(0x3F8, 12, 'n', 8, 1);  // 9600 Bd, as the set-up starts
    m.run_for_ms(400);
    outportb(0x3F8, 0xA5);  // the probe, and then nothing
    m.run_for_ms(20);
    ASSERT_TRUE(inportb(0x3FD) & 0x01);
    EXPECT_EQ(inportb(0x3F8), 0xA5);
    m.run_for_ms(1500);
    const auto& t = end.cts_changes_us;
    ASSERT_GT(t.size(), 8u);
    for (std::size_t i = 1; i < t.size(); ++i)
        EXPECT_GE(t[i] - t[i - 1], 100'000u) << "change " << i << " at " << t[i] << " us";
    plat::use_machine(nullptr);
}

// Keys from a pipe: tivoxsim's keyboard mode ends once every key it sent is
// over, also a key whose command a broken link cut off before the PC closed
// it, while the device is connected again.
TEST(KeysFromAPipe, AKeyCommandCutOffByTheLinkStillCountsAsOver) {
    testsupport::TempDir dir;
    plat::SimMachine m{1};
    LinkPc pc(m, true);
    int keyboard[2];
    ASSERT_EQ(pipe(keyboard), 0);
    const char down[] = "\x1b[B";  // the next-entry chord
    ASSERT_EQ(write(keyboard[1], down, 3), 3);
    close(keyboard[1]);
    vdev::KeysOptions o;
    o.keyboard_fd = keyboard[0];
    o.out = scratch("out.txt");
    o.err = scratch("err.txt");
    int turns = 0;
    auto pump = [&]() -> bool {
        ++turns;
        if (turns == 1) {
            EXPECT_TRUE(pc.connect());
            return true;
        }
        if (turns == 2) {
            // The key event comes; the PC never acknowledges it, and once the
            // device has given up it sets the link up anew.
            EXPECT_EQ(pc.recv(2000), "00 0B");
            m.run_for_ms(6000);
            EXPECT_TRUE(pc.connect());
            return true;
        }
        if (turns > 40) return false;
        // Connected again: the device keeps the link.
        if (pc.recv(2000) == "FA 05") pc.send_short(0xF1);
        return true;
    };
    EXPECT_EQ(vdev::tivoxsim_keys(m.device_end(0), pump, o), 0);
    EXPECT_LE(turns, 3);
    close(keyboard[0]);
    std::fclose(o.out);
    std::fclose(o.err);
}

// Keys from a pipe, as a script or a test gives them (on Windows read by a
// thread of the keyboard mode's own): each kind of key does what it does on
// a terminal, the device's own keys too, and the program's keyboard gets F1.
// The PC serves every key command and keeps the link.
struct PipeSession {
    std::string out;           // what the keyboard mode showed
    std::string program_keys;  // what reached the program's keyboard
    int status = -1;
};
PipeSession keys_from_a_pipe(const std::string& typed, bool program, bool program_gone = false) {
    PipeSession run;
    testsupport::TempDir dir;
    plat::SimMachine m{1};
    LinkPc pc(m, true);
    int keyboard[2], prog[2] = {-1, -1};
    EXPECT_EQ(pipe(keyboard), 0);
    EXPECT_EQ(write(keyboard[1], typed.data(), static_cast<unsigned>(typed.size())),
              static_cast<int>(typed.size()));
    close(keyboard[1]);
    vdev::KeysOptions o;
    if (program) {
        EXPECT_EQ(pipe(prog), 0);
#ifdef _WIN32
        o.program_keyboard = _get_osfhandle(prog[1]);  // the host's handle, as tivoxsim gives it
#else
        o.program_keyboard = prog[1];
#endif
        if (program_gone) {
            close(prog[0]);
            prog[0] = -1;
        }
    }
    o.keyboard_fd = keyboard[0];
    o.out = scratch("out.txt");
    o.err = scratch("err.txt");
    int turns = 0;
    auto pump = [&]() -> bool {
        if (++turns == 1) {
            EXPECT_TRUE(pc.connect());
            return true;
        }
        if (turns > 60) return false;
        // A key command, or the device keeping the link.
        const std::string r = pc.recv(300);
        if (r == "00 0B") {
            pc.send_short(0xF1);
            pc.send_short(0xFA);
            pc.recv(500);
        } else if (r == "FA 05") {
            pc.send_short(0xF1);
        }
        return true;
    };
    run.status = vdev::tivoxsim_keys(m.device_end(0), pump, o);
    EXPECT_LE(turns, 60) << "the keyboard mode did not end with its keyboard";
    run.out = text_of(o.out);
    close(keyboard[0]);
    if (prog[1] >= 0) close(prog[1]);
    if (prog[0] >= 0) {
        char buf[16];
        for (int n; (n = static_cast<int>(read(prog[0], buf, sizeof buf))) > 0;)
            run.program_keys.append(buf, static_cast<std::size_t>(n));
        close(prog[0]);
    }
    std::fclose(o.out);
    std::fclose(o.err);
    return run;
}

std::string chord_line(const char* name, uint8_t k0, uint8_t k1) {
    return std::string("key ") + name + ": " + vdev::chord_name(k0, k1);
}

TEST(KeysFromAPipe, EachKindOfKeyDoesWhatItDoesOnATerminal) {
    uint8_t u0 = 0, u1 = 0;
    ASSERT_TRUE(vdev::chord_for_char(U'\u00FC', u0, u1));
    const struct {
        const char* what;
        std::string typed;
        std::vector<std::string> shown;  // in this order, each on a line of its own
        std::string absent;              // never shown
    } cases[] = {
        {"a letter, an umlaut, a named key and Alt with a letter",
         "q\xC3\xBC\x1b[B\x1bj",
         {chord_line("q", vdev::chord_of('q'), 0), chord_line("\u00FC", u0, u1),
          chord_line("Down", vdev::dots(6), vdev::K1_CMD),
          chord_line("Alt+j", vdev::chord_of('j'), vdev::K1_CMD)},
         ""},
        {"Ctrl+L lists what the device keeps", "\x0c", {"The device keeps no files."}, ""},
        {"Ctrl+S without a folder to send from",
         "\x13",
         {"no folder to send from: give --send-dir DIR"},
         ""},
        {"F1 shows the keys", "\x1bOP", {"Keys of the virtual tivox (keyboard mode):"}, ""},
        {"Ctrl+P without a program", "\x10", {"(Ctrl+P: no program on the PC to give F1 to)"}, ""},
        {"Ctrl+C ends at once, before the keys after it", "\x03\x0c", {}, "The device keeps"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PipeSession run = keys_from_a_pipe(c.typed, false);
        EXPECT_EQ(run.status, 0);
        std::size_t at = 0;
        for (const std::string& want : c.shown) {
            at = run.out.find("\n\r" + want + "\n", at);
            EXPECT_NE(at, std::string::npos) << want << "\n" << run.out;
            if (at == std::string::npos) break;
        }
        if (!c.absent.empty()) {
            EXPECT_EQ(run.out.find(c.absent), std::string::npos) << run.out;
        }
    }
}

// Ctrl+P gives the program F1 as the PC's keyboard does (0, then the scan
// code); a program that has ended gets nothing, and that ends nothing.
TEST(KeysFromAPipe, CtrlPGivesTheProgramF1AndAProgramGoneIsSaid) {
    PipeSession run = keys_from_a_pipe("\x10", true);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.program_keys, std::string("\x00\x3B", 2));
    EXPECT_NE(run.out.find("\n\rkey Ctrl+P: F1 for the program on the PC\n"), std::string::npos)
        << run.out;

    PipeSession gone = keys_from_a_pipe("\x10\x0c", true, true);
    EXPECT_EQ(gone.status, 0);
    EXPECT_NE(gone.out.find("\n\r(Ctrl+P: F1 did not reach the program: "), std::string::npos)
        << gone.out;
    EXPECT_NE(gone.out.find("The device keeps no files."), std::string::npos)
        << "the keys after it are still played" << gone.out;
}

}  // namespace
