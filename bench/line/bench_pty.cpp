// SPDX-License-Identifier: GPL-3.0-or-later
// Throughput over a pseudo-terminal against what its per-byte round trip
// allows. In the software handshake every byte either way waits for its
// echo, so a transfer cannot be faster than (bytes moved / 2) round trips.
// The round trip is measured with the writer reading in a loop as the
// programs do, the echo waiting in poll as tivoxsim does; on a shared
// machine it drifts, so it is taken right before and right after each timed
// run and that run is held against their mean. The same echo with both ends
// in poll is printed beside it.
// Each transfer runs twice: plain (timed), and with TIVOX_TRACE, whose trace
// gives the bytes moved and whose time shows what the trace costs.
// The kinds: a firmware update and a dump (tivoxup2), a file received from
// the device and the same file copied into it (tivoxcom -b, played by a
// tivoxsim script), and key events (tivoxcom).
//
//   bench_pty [--bin BUILD_DIR] [--kib N] [--keys N]
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "echo_rtt.h"

namespace {

std::string bin = TIVOX_BUILD_DIR;
std::string dir;

// Runs args (stdin from `input`, output dropped); wall seconds, or -1.
double run(std::vector<std::string> args, const std::string& input, const std::string& trace) {
    int in[2];
    if (pipe(in) != 0) return -1;
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        close(in[1]);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        if (chdir(dir.c_str()) != 0) _exit(97);
        if (!trace.empty()) setenv("TIVOX_TRACE", trace.c_str(), 1);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(98);
    }
    close(in[0]);
    if (!input.empty() && write(in[1], input.data(), input.size()) < 0) return -1;
    int st = 0;
    waitpid(pid, &st, 0);
    close(in[1]);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Bytes the program moved each way, from a trace (its own lines only), and
// the time in the device's and the programs' own waits (erasing, a delay
// before the turn, the end): the gaps of 40 ms and more between events.
long bytes_moved(const std::string& trace, const std::string& program, double& waits_s) {
    std::ifstream f(trace);
    std::string line;
    long n = 0;
    std::vector<unsigned long long> times;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        unsigned long long us = 0;
        std::string prog, port, dirn;
        in >> us >> prog >> port >> dirn;
        times.push_back(us);
        if (prog != program || (dirn != "in" && dirn != "out")) continue;
        std::string hex;
        while (in >> hex) ++n;
    }
    std::sort(times.begin(), times.end());
    waits_s = 0;
    for (std::size_t i = 1; i < times.size(); ++i)
        if (times[i] - times[i - 1] >= 40000) waits_s += (times[i] - times[i - 1]) / 1e6;
    return n;
}

struct Result {
    double seconds = -1, traced = -1, waits = 0;
    long round_trips = 0;
    double rtt_us = 0;  // the echo's round trip around the timed run
};

// The stricter limit: the writer reading in a loop. The median of three
// short measures, so that it sits close to the run it is held against and a
// moment of another process's load does not decide it.
double rtt_now() {
    double m[3];
    for (double& x : m) x = pty_echo_rtt_us(2000, true);
    std::sort(m, m + 3);
    return m[1];
}

// `prepare` runs before each of the two runs (a file the run leaves behind).
Result measure(std::vector<std::string> args, const std::string& input, const std::string& prog,
               const std::function<void()>& prepare = {}) {
    Result r;
    std::string trace = dir + "/trace.txt";
    unlink(trace.c_str());
    if (prepare) prepare();
    double before = rtt_now();
    r.seconds = run(args, input, "");
    r.rtt_us = (before + rtt_now()) / 2;
    if (prepare) prepare();
    r.traced = run(args, input, trace);
    r.round_trips = bytes_moved(trace, prog, r.waits) / 2;
    unlink(trace.c_str());
    return r;
}

// The share of the limit over the whole run, and over the time on the line
// (the run without the deliberate waits seen in its trace).
void report(const char* what, const Result& r, double per = 1) {
    if (r.seconds < 0 || r.traced < 0) {
        std::printf("%-32s  (failed)\n", what);
        return;
    }
    double limit = r.round_trips * r.rtt_us / 1e6;
    std::printf(
        "%-32s %9.1f ms  %7ld round trips of %4.1f us  limit %8.1f ms  %5.1f%%"
        "  on the line %5.1f%%  (traced %+.1f%%)\n",
        what, 1000 * r.seconds / per, static_cast<long>(r.round_trips / per), r.rtt_us,
        1000 * limit / per, 100.0 * limit / r.seconds, 100.0 * limit / (r.seconds - r.waits),
        100.0 * (r.traced / r.seconds - 1));
}

void write_image(const std::string& path, uint32_t start, uint32_t len) {
    std::ofstream f(path, std::ios::binary);
    uint32_t end = start + len;
    for (int i = 0; i < 4; ++i) f.put(static_cast<char>(start >> (8 * i)));
    for (int i = 0; i < 4; ++i) f.put(static_cast<char>(end >> (8 * i)));
    for (uint32_t a = 0; a < len; ++a) f.put(static_cast<char>((a * 2654435761u) >> 24));
}

}  // namespace

int main(int argc, char** argv) {
    unsigned kib = 128, keys = 200;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--bin" && i + 1 < argc) {
            // The runs start in a work folder: a relative build folder is
            // taken from here.
            char* real = realpath(argv[++i], nullptr);
            bin = real ? real : argv[i];
            std::free(real);
        } else if (a == "--kib" && i + 1 < argc)
            kib = static_cast<unsigned>(std::atoi(argv[++i]));
        else if (a == "--keys" && i + 1 < argc)
            keys = static_cast<unsigned>(std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "bench_pty [--bin BUILD_DIR] [--kib N] [--keys N]\n");
            return 1;
        }
    }
    char tmpl[] = "/tmp/tivox-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    dir = tmpl;
    const std::string sim = bin + "/device/tivoxsim", up2 = bin + "/updater/tivoxup2",
                      com = bin + "/comm/tivoxcom";
    // Older builds lay a pty for `--`; --pty is this build's word for it.
    bool new_sim = system((sim + " --help 2>/dev/null | grep -q -- --pty").c_str()) == 0;
    std::vector<std::string> on_pty{sim, "--quiet"};
    if (new_sim) on_pty.push_back("--pty");

    write_image(dir + "/img.bin", 0x200000, kib * 1024);
    std::printf("build %s\n", bin.c_str());
    double rtt0 = pty_echo_rtt_us(20000, true), poll0 = pty_echo_rtt_us(20000);

    auto up = on_pty;
    up.insert(up.end(), {"--", up2, "img.bin", "-s", "-1"});
    Result update = measure(up, "", "tivoxup2");
    // The dump of the internal flash (menu answer 0): 128 KiB to the PC.
    auto dump = on_pty;
    dump.insert(dump.end(), {"--", up2, "img.bin", "-Y", "-s", "-1"});
    Result dumped = measure(dump, "0", "tivoxup2");

    // Key events: the difference of two scripts, so that start and end cancel.
    auto script = [&](unsigned n) {
        std::string p = dir + "/keys" + std::to_string(n) + ".txt";
        std::ofstream f(p);
        for (unsigned i = 0; i < n; ++i) f << "36\n";  // the current entry again
        return p;
    };
    mkdir((dir + "/C").c_str(), 0700);
    setenv("TIVOX_DRIVES", ("C:" + dir + "/C").c_str(), 1);
    auto keys_run = [&](unsigned n) {
        auto k = on_pty;
        k.insert(k.end(), {"--script", script(n), "--esc-when-done", "--", com, "-s", "-1"});
        return measure(k, "", "tivoxcom");
    };
    Result few = keys_run(10), many = keys_run(10 + keys);
    Result per_key;
    per_key.seconds = many.seconds - few.seconds;
    per_key.traced = many.traced - few.traced;
    per_key.round_trips = many.round_trips - few.round_trips;
    per_key.waits = many.waits - few.waits;
    per_key.rtt_us = (few.rtt_us + many.rtt_us) / 2;
    if (few.seconds < 0 || many.seconds < 0) per_key.seconds = -1;

    // A file of the update's size, received from the device and copied back
    // into it. No zero bytes: a zero travels escaped, and so the file is the
    // same count of bytes each way.
    {
        std::ofstream f(dir + "/big.bin", std::ios::binary);
        for (uint32_t a = 0; a < kib * 1024; ++a)
            f.put(static_cast<char>(1 + (((a + 7) * 2654435761u) >> 24) % 255));
    }
    const std::string pc = dir + "/pc", received = dir + "/received";
    mkdir(pc.c_str(), 0700);
    mkdir(received.c_str(), 0700);
    setenv("TIVOX_DRIVES", ("C:" + pc).c_str(), 1);
    std::ofstream(dir + "/receive.txt") << "send big.bin as BIG.BIN\nwait 200\n";
    auto receive = on_pty;
    receive.insert(receive.end(),
                   {"--script", "receive.txt", "--esc-when-done", "--", com, "-s", "-1", "-b"});
    auto no_copy = [&] {
        unlink((pc + "/BIG.BIN").c_str());
        unlink((pc + "/BIG.BII").c_str());
    };
    Result rx = measure(receive, "", "tivoxcom", no_copy);
    // Past "..", the file; copy; yes. The file stays from the receiving,
    // without its information file.
    std::ofstream(dir + "/copy.txt") << "6\n6\ncmd+13\ncmd+245\nwait 200\n";
    auto copy = on_pty;
    copy.insert(copy.end(), {"--script", "copy.txt", "--received", received, "--esc-when-done",
                             "--", com, "-s", "-1", "-b"});
    Result tx = measure(copy, "", "tivoxcom", [&] {
        unlink((pc + "/BIG.BII").c_str());
        unlink((received + "/BIG.BIN").c_str());
        unlink((received + "/BIG.BIN.hdr").c_str());
    });
    auto same_file = [&](const std::string& path) {
        return system(("cmp -s '" + dir + "/big.bin' '" + path + "'").c_str()) == 0;
    };
    if (!same_file(pc + "/BIG.BIN")) rx.seconds = -1;
    if (!same_file(received + "/BIG.BIN")) tx.seconds = -1;

    double rtt1 = pty_echo_rtt_us(20000, true), poll1 = pty_echo_rtt_us(20000);
    std::printf(
        "pty echo round trip, the writer reading in a loop: %.1f us at the start, %.1f at the "
        "end; both in poll: %.1f us\n",
        rtt0, rtt1, (poll0 + poll1) / 2);
    std::string label = "update " + std::to_string(kib) + " KiB (sw handshake)";
    report(label.c_str(), update, 1);
    report("dump 128 KiB to the PC (sw)", dumped);
    std::string size = std::to_string(kib) + " KiB";
    report(("receive " + size + " (tivoxcom -b)").c_str(), rx);
    report(("copy " + size + " into the device").c_str(), tx);
    std::printf("key events (%u, each):\n", keys);
    report("  one key event", per_key, keys);
    std::string clean = "rm -rf '" + dir + "'";
    return system(clean.c_str()) == 0 ? 0 : 1;
}
