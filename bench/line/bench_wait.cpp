// SPDX-License-Identifier: GPL-3.0-or-later
// CPU time over wall time of the programs while they wait: for a device
// (a silent pseudo-terminal as the line, with the port given and while
// searching for it), on a cable nobody listens on (the program started
// before tivoxsim), and connected to tivoxsim but idle (over a
// pseudo-terminal and over the cable). Each program runs as a user runs it,
// with a terminal as standard input.
//
//   bench_wait [--bin BUILD_DIR] [--seconds N]
//
// BUILD_DIR is a build tree (comm/tivoxcom, updater/tivoxup2,
// device/tivoxsim); by default the one this benchmark was built in, so that
// an older build can be measured beside it.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string bin = TIVOX_BUILD_DIR;
int seconds = 10;

struct Pty {
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) std::abort();
        slave = ptsname(master);
    }
    ~Pty() { close(master); }
    int master;
    std::string slave;
};

// utime + stime of a process, in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto close_paren = s.rfind(')');
    if (close_paren == std::string::npos) return -1;
    std::istringstream in(s.substr(close_paren + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

pid_t start(std::vector<std::string> args, std::vector<std::string> env, const std::string& tty) {
    pid_t pid = fork();
    if (pid == 0) {
        int in = open(tty.c_str(), O_RDWR | O_NOCTTY);
        dup2(in, 0);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        for (auto& e : env) putenv(e.data());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(98);
    }
    return pid;
}

pid_t first_child(pid_t parent) {
    std::ifstream f("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                    "/children");
    pid_t c = -1;
    f >> c;
    return c;
}

void stop(pid_t pid) {
    kill(pid, SIGTERM);
    int st;
    waitpid(pid, &st, 0);
}

// Measures `who` (the started process, or its first child) over the window.
void measure(const char* what, std::vector<std::string> args, std::vector<std::string> env,
             bool child_of_sim) {
    Pty keyboard;
    pid_t pid = start(std::move(args), std::move(env), keyboard.slave);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // start-up and connection
    pid_t who = child_of_sim ? first_child(pid) : pid;
    double c0 = cpu_seconds(who), s0 = child_of_sim ? cpu_seconds(pid) : 0;
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double c1 = cpu_seconds(who), s1 = child_of_sim ? cpu_seconds(pid) : 0;
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    stop(pid);
    if (c0 < 0 || c1 < 0) {
        std::printf("%-60s  (did not run)\n", what);
        return;
    }
    std::printf("%-60s  %5.1f%% of a core", what, 100.0 * (c1 - c0) / wall);
    if (child_of_sim) std::printf("   (tivoxsim %.1f%%)", 100.0 * (s1 - s0) / wall);
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--bin" && i + 1 < argc)
            bin = argv[++i];
        else if (a == "--seconds" && i + 1 < argc)
            seconds = std::atoi(argv[++i]);
        else {
            std::fprintf(stderr, "bench_wait [--bin BUILD_DIR] [--seconds N]\n");
            return 1;
        }
    }
    const std::string com = bin + "/comm/tivoxcom", up2 = bin + "/updater/tivoxup2",
                      sim = bin + "/device/tivoxsim";
    char dir[] = "/tmp/tivox-bench-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    const std::string image = std::string(dir) + "/img.bin",
                      script = std::string(dir) + "/none.txt";
    {
        std::ofstream f(image, std::ios::binary);
        const char head[8] = {0, 0, 0x20, 0, 0, 0x10, 0x20, 0};
        f.write(head, 8);
        f << std::string(0x1000, 'x');
        std::ofstream(script) << "# nothing: the device stays connected and idle\n";
    }
    bool has_cable = access(sim.c_str(), X_OK) == 0;
    std::printf("build %s, %d s windows\n", bin.c_str(), seconds);
    {
        Pty line;
        measure("tivoxcom -s -1, waiting for a device (pty)", {com, "-s", "-1"},
                {"TIVOX_PORTS=" + line.slave, std::string("TIVOX_DRIVES=C:") + dir}, false);
    }
    {
        Pty line;
        measure("tivoxup2 image -s -1, waiting for a device (pty)", {up2, image, "-s", "-1"},
                {"TIVOX_PORTS=" + line.slave}, false);
    }
    {
        Pty line;
        measure("tivoxcom, searching its port (pty)", {com},
                {"TIVOX_PORTS=" + line.slave, std::string("TIVOX_DRIVES=C:") + dir}, false);
    }
    // A cable whose tivoxsim has not started yet: nobody listens on the path.
    const std::string nobody = "TIVOX_PORTS=unix:" + std::string(dir) + "/nobody.sock";
    measure("tivoxcom, searching its port (cable, nobody listens)", {com},
            {nobody, std::string("TIVOX_DRIVES=C:") + dir}, false);
    measure("tivoxcom -1, waiting for a device (cable, nobody listens)", {com, "-1"},
            {nobody, std::string("TIVOX_DRIVES=C:") + dir}, false);
    measure("tivoxup2 image, searching its port (cable, nobody listens)", {up2, image}, {nobody},
            false);
    if (has_cable) {
        // Older builds lay a pty for `--`; --pty is this build's word for it.
        bool new_sim = system((sim + " --help 2>/dev/null | grep -q -- --pty").c_str()) == 0;
        std::vector<std::string> pty_args{sim, "--quiet", "--script", script};
        if (new_sim) pty_args.push_back("--pty");
        pty_args.insert(pty_args.end(), {"--", com, "-s", "-1"});
        measure("tivoxcom -s -1, connected and idle (pty)", pty_args,
                {std::string("TIVOX_DRIVES=C:") + dir}, true);
        if (new_sim)
            measure("tivoxcom, connected and idle (cable, hw handshake)",
                    {sim, "--quiet", "--script", script, "--", com},
                    {std::string("TIVOX_DRIVES=C:") + dir}, true);
    }
    unlink(image.c_str());
    unlink(script.c_str());
    rmdir(dir);
    return 0;
}
