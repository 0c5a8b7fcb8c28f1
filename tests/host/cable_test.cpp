// SPDX-License-Identifier: GPL-3.0-or-later
// The real programs over the virtual cable: the device in this process at
// the cable's far end, the program started as it is installed. The cable
// carries the modem lines, so the hardware handshake and the port search
// work as with a null-modem cable; the other COM ports are silent lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "device/comm_device.h"
#include "device/device.h"
#include "device/host/cable_listener.h"
#include "device/host/child.h"
#include "tests/support/line_play.h"
#include "tests/support/pty_launch.h"
#include "tests/support/sim_fixture.h"

namespace fs = std::filesystem;

namespace {

// A program started with its standard output into a file and its standard
// input from a pipe that the test holds.
struct Program : testsupport::Child {
    Program(const char* path, std::vector<std::string> args,
            std::vector<std::pair<std::string, std::string>> env, const fs::path& out)
        : testsupport::Child(launch(path, std::move(args), std::move(env), out)) {
        if (pid <= 0) std::abort();
    }
    static testsupport::Child launch(const char* path, std::vector<std::string> args,
                                     std::vector<std::pair<std::string, std::string>> env,
                                     const fs::path& out) {
        testsupport::Launch l;
        l.path = path;
        l.args = std::move(args);
        l.env = std::move(env);
        l.input = testsupport::Launch::Input::pipe;
        l.output = out.string();
        l.errors_too = true;
        return testsupport::spawn(l);
    }
    bool check() { return poll_end(); }
    void press(const char* k) {
        if (!testsupport::Child::press(k)) std::abort();
    }
};

// Serves the line until the program ends (a bound against a hanging test
// only, no measurement).
void serve_until_end(plat::CableListener& cable, Program& prog, int seconds = 60) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!prog.check() && std::chrono::steady_clock::now() < give_up)
        if (!cable.step(20)) usleep(5000);
}

// One step of the cable's listening end, for play_script_file: the line
// stays while the test holds it.
std::function<bool()> serve_cable(plat::CableListener& cable) {
    return [&cable] {
        if (!cable.step(50)) usleep(5000);
        return true;
    };
}

// COM1 to COM4 with the cable on COM3 and silent pseudo-terminals around it.
struct FourPorts {
    explicit FourPorts(const fs::path& socket) : cable(socket.string()) {
        // COM1, COM2: silent; COM3: the cable; COM4: silent.
        list = silent[0].slave_path() + "," + silent[1].slave_path() + ",unix:" + socket.string() +
               "," + silent[2].slave_path();
    }
    plat::PtyPair silent[3];
    plat::CableListener cable;
    std::string list;
};

std::vector<uint8_t> image(uint32_t start, uint32_t len) {
    std::vector<uint8_t> v(8 + len);
    uint32_t end = start + len;
    for (int i = 0; i < 4; ++i) {
        v[i] = static_cast<uint8_t>(start >> (8 * i));
        v[4 + i] = static_cast<uint8_t>(end >> (8 * i));
    }
    for (uint32_t i = 0; i < len; ++i) v[8 + i] = static_cast<uint8_t>(i * 13 + 0xF9);
    return v;
}

TEST(Cable, UpdaterFindsTheDeviceOnCom3AndUpdatesInEveryMode) {
    struct Case {
        const char* what;
        std::vector<std::string> options;
        bool swhs;
        const char* connected;
    } cases[] = {
        {"hardware handshake, port search", {}, false, "Verbindung über com3 aktiv!"},
        {"software handshake, port search", {"-s"}, true, "Verbindung über com3 aktiv!"},
        {"hardware handshake at 9600 Bd on COM3",
         {"-3", "-96"},
         false,
         "Verbindung über com3 aktiv!"},
        {"BIOS mode on COM3", {"-3", "-bios"}, true, "BIOS-Modus: COM3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir dir;
        // Escape bytes (0xFF) in the data, so the stream's escaping is used.
        auto img = image(0x200000, 3000);
        testsupport::write_file("img.bin", img);
        FourPorts ports(dir.path() / "cable");
        ASSERT_TRUE(ports.cable.ok()) << ports.cable.failure();
        vdev::UpdaterDevice dev(ports.cable, true);
        auto task = dev.run();
        task.start();

        std::vector<std::string> args{"img.bin"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Program up(TIVOXUP2_PATH, args, {{"TIVOX_PORTS", ports.list}}, dir.path() / "out.txt");
        serve_until_end(ports.cable, up);
        std::string out = testsupport::file_text(dir.path() / "out.txt");
        EXPECT_EQ(up.exit_code(), 0) << out;
        EXPECT_NE(out.find(c.connected), std::string::npos) << out;
        EXPECT_NE(out.find("Update ist fertig!"), std::string::npos) << out;
        EXPECT_EQ(dev.link.swhs(), c.swhs);
        EXPECT_EQ(dev.memory.bytes(0x200000, 0x200000 + 3000),
                  std::vector<uint8_t>(img.begin() + 8, img.end()));
    }
}

TEST(Cable, TivoxcomFindsTheDeviceOnCom3InTheHardwareHandshake) {
    testsupport::TempDir dir;
    const fs::path script = testsupport::Walk::prepare(dir.path());
    FourPorts ports(dir.path() / "cable");
    ASSERT_TRUE(ports.cable.ok()) << ports.cable.failure();

    fs::path work = dir.path() / "WORK";
    fs::current_path(work);
    Program com(TIVOXCOM_PATH, {},
                {{"TIVOX_PORTS", ports.list}, {"TIVOX_DRIVES", "C:" + dir.path().string()}},
                dir.path() / "out.txt");
    // ESC on the PC's keyboard ends tivoxcom once the script is played.
    testsupport::ScriptPlay run =
        testsupport::play_script_file(com, ports.cable, serve_cable(ports.cable), script);
    EXPECT_EQ(run.played, 0) << run.err;
    EXPECT_EQ(com.exit_code(), 0) << testsupport::file_text(dir.path() / "out.txt");
    EXPECT_EQ(run.said, testsupport::Walk::said);
}

// tivoxsim as a user runs it: `tivoxsim -- tivoxup2 image` lays the cable
// in a private folder, and removes it again.
TEST(Cable, TivoxsimLaysTheCableForACommandAndTakesItAway) {
    testsupport::TempDir dir;
    auto img = image(0x200000, 1000);
    testsupport::write_file("img.bin", img);
    fs::create_directory(dir.path() / "tmp");
    Program sim(TIVOXSIM_PATH, {"--", TIVOXUP2_PATH, "img.bin"},
                {{"TMPDIR", (dir.path() / "tmp").string()}}, dir.path() / "out.txt");
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!sim.check() && std::chrono::steady_clock::now() < give_up) usleep(10000);
    std::string out = testsupport::file_text(dir.path() / "out.txt");
    EXPECT_EQ(sim.exit_code(), 0) << out;
    EXPECT_NE(out.find("connected, hardware handshake, 115200 Bd"), std::string::npos) << out;
    EXPECT_NE(out.find("Verbindung über com1 aktiv!"), std::string::npos) << out;
    EXPECT_NE(out.find("1000 bytes written at 0x200000"), std::string::npos) << out;
    EXPECT_TRUE(fs::is_empty(dir.path() / "tmp"));
}

// What an updater prints for a cable it cannot reach.
std::string unreachable(const std::string& port) {
    return "Schnittstelle " + port + " kann nicht geöffnet werden: connect: ";
}

// tivoxup2 updating from an image on a cable nobody listens on yet, once it
// has said so (or after 30 s), its output in out.txt in `dir`.
Program waiting_updater(const fs::path& dir, const std::string& port,
                        const std::vector<uint8_t>& img) {
    testsupport::write_file("img.bin", img);
    Program up(TIVOXUP2_PATH, {"img.bin", "-1"}, {{"TIVOX_PORTS", port}}, dir / "out.txt");
    testsupport::file_shows(dir / "out.txt", unreachable(port), 0, 30000);
    return up;
}

// A cable nobody listens on is reported once, as a line that cannot be
// opened; the updater waits for a device as on a silent port, and ESC ends it.
TEST(Cable, ACableWithoutADeviceIsNamedAndEscEndsTheWait) {
    testsupport::TempDir dir;
    std::string port = "unix:" + (dir.path() / "nobody").string();
    Program up = waiting_updater(dir.path(), port, image(0x200000, 100));
    const std::string named = unreachable(port);
    up.press("\x1b");
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!up.check() && std::chrono::steady_clock::now() < give_up) usleep(10000);
    std::string out = testsupport::file_text(dir.path() / "out.txt");
    EXPECT_TRUE(up.ended) << out;
    EXPECT_NE(out.find(named), std::string::npos) << out;
    EXPECT_EQ(out.find(named), out.rfind(named)) << out;  // once
}

// A program started before its device: the cable is tried again while the
// program waits, so a tivoxsim that starts listening later is found, and the
// first failure was reported once.
TEST(Cable, ADeviceThatStartsListeningLaterIsFound) {
    testsupport::TempDir dir;
    fs::path socket = dir.path() / "later";
    std::string port = "unix:" + socket.string();
    const auto img = image(0x200000, 500);
    Program up = waiting_updater(dir.path(), port, img);
    const std::string named = unreachable(port);
    plat::CableListener cable(socket.string());
    ASSERT_TRUE(cable.ok()) << cable.failure();
    vdev::UpdaterDevice dev(cable, true);
    auto task = dev.run();
    task.start();
    serve_until_end(cable, up);
    std::string out = testsupport::file_text(dir.path() / "out.txt");
    EXPECT_EQ(up.exit_code(), 0) << out;
    EXPECT_EQ(out.find(named), out.rfind(named)) << out;  // once
    EXPECT_NE(out.find("Update ist fertig!"), std::string::npos) << out;
    EXPECT_EQ(dev.memory.bytes(0x200000, 0x200000 + 500),
              std::vector<uint8_t>(img.begin() + 8, img.end()));
}

// ---- a peer that floods the cable ----

// Resident memory of a process in KiB (VmRSS), 0 once it is gone.
long resident_kib(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// A socket path that is listened on, without a device behind it.
struct RawListener {
    explicit RawListener(const fs::path& path) {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~RawListener() {
        if (fd >= 0) close(fd);
    }
    // The program's connection, once it has come (-1 after `ms`).
    int take(int ms) const {
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, ms) != 1) return -1;
        return accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    }
    int fd = -1;
};

// Writes zeros (data bytes on the cable) into `fd` as fast as it takes them,
// for `ms`, noting the highest resident size of `pid` meanwhile; the bytes
// written are added to `flooded`.
long flood(int fd, pid_t pid, int ms, uint64_t& flooded) {
    static const std::vector<char> zeros(64 * 1024, '\0');
    long most = resident_kib(pid);
    testsupport::Deadline until(ms);
    while (!until.passed()) {
        ssize_t w = send(fd, zeros.data(), zeros.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w > 0) flooded += static_cast<uint64_t>(w);
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;  // it left
        most = std::max(most, resident_kib(pid));
        if (w <= 0) {
            pollfd pf{fd, POLLOUT, 0};
            poll(&pf, 1, 5);
        }
    }
    return most;
}

// A bound far above what the program needs (a few MiB) and far below what
// an unbounded input reaches in a second (over 100 MiB).
constexpr long resident_bound_kib = 48 * 1024;

// A peer of the same user on the cable that sends as fast as the socket
// takes: tivoxcom reads its input only up to a bound, so it neither grows
// nor spends its time reading, and ESC ends it as usual.
TEST(Cable, AFloodingPeerNeitherGrowsTivoxcomNorKeepsEscFromEndingIt) {
    testsupport::TempDir dir;
    RawListener peer(dir.path() / "flood");
    ASSERT_GE(peer.fd, 0) << std::strerror(errno);
    Program com(TIVOXCOM_PATH, {},
                {{"TIVOX_PORTS", "unix:" + (dir.path() / "flood").string()},
                 {"TIVOX_DRIVES", "C:" + dir.path().string()}},
                dir.path() / "out.txt");
    int fd = peer.take(20000);
    ASSERT_GE(fd, 0) << "tivoxcom did not connect";
    uint64_t flooded = 0;
    long most = flood(fd, com.pid, 1500, flooded);
    com.press("\x1b");
    testsupport::Deadline give_up(20000);
    while (!com.check() && !give_up.passed())
        most = std::max(most, flood(fd, com.pid, 50, flooded));
    close(fd);
    const std::string out = testsupport::file_text(dir.path() / "out.txt");
    EXPECT_TRUE(com.ended) << "ESC did not end tivoxcom\n" << out;
    EXPECT_EQ(com.exit_code(), 0) << out;
    EXPECT_LT(most, resident_bound_kib) << flooded << " bytes flooded";
}

// The same peer on tivoxsim's listening end: tivoxsim neither grows, nor is
// it held up answering it; Ctrl-C (SIGINT) ends it as usual.
TEST(Cable, AFloodingPeerNeitherGrowsTivoxsimNorKeepsItFromEnding) {
    testsupport::TempDir dir;
    const fs::path sock = dir.path() / "sim";
    Program sim(TIVOXSIM_PATH, {"--quiet", "--listen", sock.string()}, {}, dir.path() / "out.txt");
    int fd = -1;
    for (testsupport::Deadline d(20000); fd < 0 && !d.passed(); usleep(10000)) {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ASSERT_GE(fd, 0) << "tivoxsim did not listen";
    uint64_t flooded = 0;
    long most = flood(fd, sim.pid, 1500, flooded);
    kill(sim.pid, SIGINT);
    testsupport::Deadline give_up(20000);
    while (!sim.check() && !give_up.passed())
        most = std::max(most, flood(fd, sim.pid, 50, flooded));
    close(fd);
    const std::string out = testsupport::file_text(dir.path() / "out.txt");
    EXPECT_TRUE(sim.ended) << out;
    EXPECT_EQ(sim.exit_code(), 128 + SIGINT) << out;
    EXPECT_LT(most, resident_bound_kib) << flooded << " bytes flooded";
}

}  // namespace

namespace {

// TIVOX_TRACE with TIVOX_TRACE_BYTES: both ends write their events into one
// file, one a line, the time first; the trace shows the bytes, the modem
// lines and the settings.
TEST(Trace, TivoxsimAndTheProgramTraceBothEndsOfTheLine) {
    testsupport::TempDir dir;
    auto img = image(0x200000, 200);
    testsupport::write_file("img.bin", img);
    const fs::path trace = dir.path() / "trace.txt";
    Program sim(TIVOXSIM_PATH, {"--quiet", "--", TIVOXUP2_PATH, "img.bin"},
                {{"TIVOX_TRACE", trace.string()}, {"TIVOX_TRACE_BYTES", "1"}},
                dir.path() / "out.txt");
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!sim.check() && std::chrono::steady_clock::now() < give_up) usleep(10000);
    ASSERT_EQ(sim.exit_code(), 0) << testsupport::file_text(dir.path() / "out.txt");

    std::ifstream f(trace);
    std::string line;
    std::map<std::string, unsigned long long> last_time;
    std::set<std::string> seen;
    unsigned lines = 0;
    while (std::getline(f, line)) {
        ++lines;
        std::istringstream in(line);
        unsigned long long us = 0;
        std::string prog, port, what, rest;
        ASSERT_TRUE(in >> us >> prog >> port >> what) << line;
        std::getline(in, rest);
        EXPECT_TRUE(prog == "tivoxsim" || prog == "tivoxup2") << line;
        // Each program's lines are in time order.
        EXPECT_GE(us, last_time[prog]) << line;
        last_time[prog] = us;
        seen.insert(prog + " " + what + rest);
    }
    EXPECT_GT(lines, 1000u);
    for (const char* want : {
             "tivoxup2 out  A5",                          // the first byte of the set-up
             "tivoxsim in   A5",                          // ... at the device
             "tivoxsim out  A5",                          // its echo
             "tivoxup2 set  set 115200 8N1 (divisor 1)",  // the program's line setting
             "tivoxsim set  set 115200 8N1 (divisor 1)",  // the device's
             "tivoxup2 line RTS=0",                       // the handshake: the PC's RTS
             "tivoxup2 line CTS=1",                       // ... and the device's answer
             "tivoxsim line CTS=1",
             // The link names its blocks: the set-up's short blocks, the
             // update's start message and the device's acknowledgement.
             "tivoxup2 blk  receive begins",
             "tivoxup2 blk  receive ends: done (short FA 05): ok",
             "tivoxup2 blk  send begins: done (short FA 05)",
             "tivoxup2 blk  send ends: done (short FA 05): ok",
             "tivoxup2 blk  send begins: update request (long 00 99)",
             "tivoxup2 blk  send begins: data (long 00 03)",
         })
        EXPECT_TRUE(seen.count(want)) << want;
    EXPECT_EQ(seen.count("tivoxsim blk  receive begins"), 0u);  // the device has no link
}

// The default trace, as a support person reads it: a header (program and
// version, command line, port map, mode and options), then one line for
// each block with its kind, its outcome and, for a long block, its bytes;
// no line for each byte, so that it stays within a small multiple of what
// was moved.
TEST(Trace, DefaultTraceHasAHeaderAndOneNamedLinePerBlock) {
    testsupport::TempDir dir;
    auto img = image(0x200000, 64 * 40);
    testsupport::write_file("my img.bin", img);  // a blank: the command line quotes it
    const fs::path trace = dir.path() / "trace.txt";
    Program sim(TIVOXSIM_PATH, {"--quiet", "--", TIVOXUP2_PATH, "my img.bin", "-s", "-1"},
                {{"TIVOX_TRACE", trace.string()}}, dir.path() / "out.txt");
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!sim.check() && std::chrono::steady_clock::now() < give_up) usleep(10000);
    ASSERT_EQ(sim.exit_code(), 0) << testsupport::file_text(dir.path() / "out.txt");

    std::vector<std::string> up;  // tivoxup2's lines, without time and program
    std::set<std::string> kinds;
    std::istringstream lines(testsupport::file_text(trace));
    for (std::string l; std::getline(lines, l);) {
        std::istringstream in(l);
        unsigned long long us = 0;
        std::string prog, port, what, rest;
        ASSERT_TRUE(in >> us >> prog >> port >> what) << l;
        std::getline(in, rest);
        kinds.insert(what);
        if (prog == "tivoxup2") up.push_back(port + " " + what + rest);
    }
    // Neither end writes its bytes or modem lines.
    EXPECT_EQ(kinds.count("in") + kinds.count("out") + kinds.count("line"), 0u);
    ASSERT_GE(up.size(), 9u);
    EXPECT_EQ(up[0].rfind("- --   trace starts: tivoxup2 (tivox ", 0), 0u) << up[0];
    EXPECT_EQ(up[1], "- --   command line: " + std::string(TIVOXUP2_PATH) + " 'my img.bin' -s -1");
    EXPECT_EQ(up[2], "- --   port map: COM1 to COM4 as TIVOX_PORTS names them:");
    EXPECT_EQ(up[3].rfind("- --   port map: COM1  unix:", 0), 0u) << up[3];
    EXPECT_NE(up[3].find("virtual cable to tivoxsim"), std::string::npos) << up[3];
    EXPECT_EQ(up[4], "- --   port map: COM2  -");
    EXPECT_EQ(up[6], "- --   port map: COM4  -");
    EXPECT_EQ(up[7], "- --   mode: update, software handshake, 115200 Bd, port COM1");
    unsigned data = 0, blocks = 0;
    for (const std::string& l : up) {
        if (l.rfind("link blk  ", 0) != 0) continue;
        ++blocks;
        EXPECT_EQ(l.find("begins"), std::string::npos) << l;
        if (l.rfind("link blk  send ends: data (long 00 03): ok  00 03 ", 0) == 0) ++data;
    }
    EXPECT_EQ(data, 40u);
    EXPECT_GE(blocks, 3u * 40u);
    EXPECT_LE(up.size(), blocks + 20u);
    EXPECT_LE(fs::file_size(trace), 6u * 1024u + 400u * blocks);
}

// A damaged block and ESC are named as what they are.
TEST(Trace, OutcomesAreNamed) {
    testsupport::TempDir dir;
    fs::create_directories(dir.path() / "WORK");
    const fs::path script = dir.path() / "damaged.txt";
    std::ofstream(script) << "fault damaged\n6\nwait 300\n";
    const fs::path trace = dir.path() / "trace.txt";
    plat::CableListener cable((dir.path() / "cable").string());
    ASSERT_TRUE(cable.ok()) << cable.failure();
    fs::current_path(dir.path() / "WORK");
    Program com(TIVOXCOM_PATH, {"-u"},
                {{"TIVOX_PORTS", "unix:" + (dir.path() / "cable").string()},
                 {"TIVOX_DRIVES", "C:" + dir.path().string()},
                 {"TIVOX_TRACE", trace.string()}},
                dir.path() / "out.txt");
    testsupport::ScriptPlay run =
        testsupport::play_script_file(com, cable, serve_cable(cable), script);
    EXPECT_EQ(run.played, 0) << run.err;
    EXPECT_EQ(com.exit_code(), 0) << testsupport::file_text(dir.path() / "out.txt");
    std::string text = testsupport::file_text(trace);
    for (const char* want : {"mode: UTF-8 mode, hardware handshake, 115200 Bd, port search",
                             "blk  receive ends: key event (long 00 0B): damaged block (checksum) "
                             "(result 04)  00 0B ",
                             "blk  receive ends: ESC (result 08)"})
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
}

// A key event in tivoxcom's trace: the device's block 00 0B is named where
// it ends, and the bytes of the frame lie between its marks.
TEST(Trace, TivoxcomNamesTheKeyEventAndItsAnswer) {
    testsupport::TempDir dir;
    fs::create_directories(dir.path() / "WORK" / "ALT");
    const fs::path script = dir.path() / "walk.txt";
    std::ofstream(script) << "6\n";
    const fs::path trace = dir.path() / "trace.txt";
    plat::CableListener cable((dir.path() / "cable").string());
    ASSERT_TRUE(cable.ok()) << cable.failure();
    fs::current_path(dir.path() / "WORK");
    Program com(TIVOXCOM_PATH, {},
                {{"TIVOX_PORTS", "unix:" + (dir.path() / "cable").string()},
                 {"TIVOX_DRIVES", "C:" + dir.path().string()},
                 {"TIVOX_TRACE", trace.string()},
                 {"TIVOX_TRACE_BYTES", "1"}},
                dir.path() / "out.txt");
    testsupport::ScriptPlay run =
        testsupport::play_script_file(com, cable, serve_cable(cable), script);
    EXPECT_EQ(run.played, 0) << run.err;
    EXPECT_EQ(com.exit_code(), 0) << testsupport::file_text(dir.path() / "out.txt");

    // The key event's 68 bytes come in between the marks of the block
    // before it and the mark that ends its reception, 00 0B first. (Its first
    // byte may come in with the last of the block before, while tivoxcom
    // still looks at the line between blocks.)
    std::ifstream f(trace);
    std::vector<std::string> lines;
    for (std::string l; std::getline(f, l);) lines.push_back(l);
    auto body = [](const std::string& l) {
        std::istringstream in(l);
        std::string us, prog, port, what, rest;
        in >> us >> prog >> port >> what;
        std::getline(in, rest);
        return what + rest;
    };
    std::size_t end = 0;
    while (end < lines.size() &&
           body(lines[end]).rfind("blk  receive ends: key event (long 00 0B): ok  00 0B ", 0) != 0)
        ++end;
    ASSERT_LT(end, lines.size()) << "no key event named";
    std::size_t begin = end - 1;
    while (begin > 0 && body(lines[begin]) != "blk  receive begins") --begin;
    ASSERT_EQ(body(lines[begin]), "blk  receive begins");
    ASSERT_GT(begin, 0u);
    --begin;
    while (begin > 0 && body(lines[begin]).find(" begins") == std::string::npos) --begin;
    ASSERT_LT(begin, end);
    std::vector<std::string> got;
    for (std::size_t i = begin + 1; i < end; ++i) {
        std::istringstream in(body(lines[i]));
        std::string what, hex;
        in >> what;
        if (what == "in")
            while (in >> hex) got.push_back(hex);
    }
    // The cable's stream: FF 01 m is a modem line change, FF 02 lo hi lc a
    // line setting, FF FF a data byte FF.
    std::vector<std::string> data;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i] == "FF" && i + 1 < got.size() && got[i + 1] == "FF") {
            data.push_back("FF");
            ++i;
        } else if (got[i] == "FF") {
            i += i + 1 < got.size() && got[i + 1] == "02" ? 4 : 2;
        } else {
            data.push_back(got[i]);
        }
    }
    ASSERT_GE(data.size(), 68u);
    EXPECT_EQ(data[data.size() - 68], "00");
    EXPECT_EQ(data[data.size() - 67], "0B");
    // tivoxcom answers the key event with blocks of its own.
    bool answered = false;
    for (std::size_t i = end + 1; i < lines.size() && !answered; ++i)
        answered = body(lines[i]).rfind("blk  send ends: speak (long 00 06): ok", 0) == 0;
    EXPECT_TRUE(answered) << "no spoken answer after the key event";
}

// A trace file that cannot be written is named; the update still runs.
TEST(Trace, AnUnwritableTraceIsReportedAndTheProgramGoesOn) {
    testsupport::TempDir dir;
    auto img = image(0x200000, 100);
    testsupport::write_file("img.bin", img);
    Program sim(TIVOXSIM_PATH, {"--quiet", "--", TIVOXUP2_PATH, "img.bin"},
                {{"TIVOX_TRACE", (dir.path() / "no" / "such" / "trace.txt").string()}},
                dir.path() / "out.txt");
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!sim.check() && std::chrono::steady_clock::now() < give_up) usleep(10000);
    std::string out = testsupport::file_text(dir.path() / "out.txt");
    EXPECT_EQ(sim.exit_code(), 0) << out;
    EXPECT_NE(out.find("Protokolldatei " + (dir.path() / "no" / "such" / "trace.txt").string() +
                       ": open: No such file or directory"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Update ist fertig!"), std::string::npos) << out;
}

}  // namespace

namespace {

// A program that waits for a device and is ended by a signal still leaves
// its trace: what it held is written on the way out.
TEST(Trace, ATraceSurvivesTheSignalThatEndsTheProgram) {
    testsupport::TempDir dir;
    auto img = image(0x200000, 100);
    testsupport::write_file("img.bin", img);
    plat::PtyPair silent;
    const fs::path trace = dir.path() / "trace.txt";
    Program up(TIVOXUP2_PATH, {"img.bin", "-s", "-1"},
               {{"TIVOX_PORTS", silent.slave_path()},
                {"TIVOX_TRACE", trace.string()},
                {"TIVOX_TRACE_BYTES", "1"}},
               dir.path() / "out.txt");
    // Its first attempt to connect: the set-up byte, sent to the silent line.
    uint8_t b = 0;
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (b != 0xA5 && std::chrono::steady_clock::now() < give_up)
        if (read(silent.master_fd(), &b, 1) != 1) usleep(10000);
    ASSERT_EQ(b, 0xA5);
    kill(up.pid, SIGTERM);
    while (!up.check() && std::chrono::steady_clock::now() < give_up) usleep(10000);
    ASSERT_TRUE(up.ended);
    EXPECT_TRUE(WIFSIGNALED(up.status) && WTERMSIG(up.status) == SIGTERM);
    std::string t = testsupport::file_text(trace);
    EXPECT_NE(t.find("tivoxup2 " + silent.slave_path()), std::string::npos) << t;
    EXPECT_NE(t.find("out  A5"), std::string::npos) << t;
}

}  // namespace
