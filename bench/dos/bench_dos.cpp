// SPDX-License-Identifier: GPL-3.0-or-later
// Benchmarks of the DOS file view over big folders, on the real code:
//
//   tidy N     the start-up's tidying (tivox::del_lone_info_files) of a
//              folder of N lone information files
//   receive N  receiving N files: test that the pair of names is free, then
//              create both (data and information file)
//   list N     the first listing of a folder of N files with long names
//              (aliases): its time split into the view's own work (user)
//              and the host's (system), and into its two parts: the first
//              call (reading the folder, sorting it and making the DOS
//              names) and the rest (one stat per entry for its attributes,
//              size and date); the page faults of the heap growing, the
//              heap it holds afterwards and the growth of the peak resident
//              size (meaningful as the first run). Then the same listing
//              five times more with the view started anew, best of them:
//              the same work on a heap that has grown already.
//   reread N   a folder of N files with long names listed, then changed by
//              another program (one file more) and listed again: the folder
//              is read again, keeping the names handed out (best of 5), beside
//              a first listing of the same folder (the view started anew).
//
//   bench_dos [tidy N...] [receive N...] [list N...] [reread N...]
//   bench_dos                 the set of the goals: tidy 1000 4000 16000,
//                             receive 1000 4000 16000, list 100000
//
// Goals: 16,000 files tidied in under 1 s, both growing linearly; the first
// listing of 100,000 files in under 0.3 s and 40 MiB. Where the listing
// misses its goal, the figures say why. On the virtual machine these notes
// come from, a little more than half of it is the naming (the first call,
// 0.2 s for 100,000 files), the rest the stats, which every listing needs
// and which cost what the host's stat costs (1.5 us a file: 0.15 s); the
// first listing of a process also pays for its heap growing to the peak
// (11,500 page faults, 2 us each there): 0.03 to 0.1 s more than the same
// listing again. So there the listing takes 0.35 s at best and the first
// one of a process 0.4 to 0.45 s: the goal needs a host with a cheaper stat
// and page fault, or naming that costs less.

#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "comm/transfer/info.h"
#include "platform/dos/dos.h"

namespace fs = std::filesystem;

namespace {

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point t0) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

void put(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
}

// A fresh folder as C:, the view started in it.
fs::path fresh_drive(const fs::path& root, const std::string& name) {
    fs::path c = root / name;
    fs::create_directories(c);
    setenv("TIVOX_DRIVES", ("C:" + c.string()).c_str(), 1);
    if (chdir(c.c_str()) != 0) std::exit(1);
    dos_reset();
    return c;
}

void tidy(const fs::path& root, int n) {
    fs::path c = fresh_drive(root, "tidy" + std::to_string(n));
    for (int i = 0; i < n; ++i)
        put(c / ("Alte Notiz " + std::to_string(i) + ".tvi"), std::string(tivox::info_kng));
    dos_reset();
    auto t0 = clock_type::now();
    tivox::del_lone_info_files();
    double ms = ms_since(t0);
    std::size_t left = std::distance(fs::directory_iterator(c), fs::directory_iterator());
    std::printf("tidy %6d lone information files: %9.1f ms (%zu left)\n", n, ms, left);
}

void receive(const fs::path& root, int n) {
    fs::path c = fresh_drive(root, "recv" + std::to_string(n));
    auto t0 = clock_type::now();
    int made = 0;
    for (int k = 0; k < n; ++k) {
        char n1[24], n2[24];
        std::snprintf(n1, sizeof n1, "E%07d.TVD", k);
        std::snprintf(n2, sizeof n2, "E%07d.TVI", k);
        if (dos_open(n1, "rb") || dos_open(n2, "rb")) continue;
        dos_file d = dos_open(n1, "wb");
        dos_file i = dos_open(n2, "wb");
        if (d) std::fputs("Daten\r\n", d.get());
        if (i) std::fwrite(tivox::info_kng, 1, tivox::INFO_KNG_LEN, i.get());
        made += d && i;
    }
    double ms = ms_since(t0);
    std::printf("receive %6d files:              %9.1f ms (%d pairs made)\n", n, ms, made);
}

void list(const fs::path& root, int n) {
    fs::path c = fresh_drive(root, "list" + std::to_string(n));
    for (int i = 0; i < n; ++i) {
        int fd = ::open((c / ("Brief Nummer " + std::to_string(i) + ".txt")).c_str(),
                        O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
    }
    dos_reset();
    malloc_trim(0);
    const std::size_t heap0 = mallinfo2().uordblks;
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    const long rss0 = ru.ru_maxrss;
    const rusage before = ru;
    // One listing: its whole time and that of its first call (the folder
    // read and named).
    auto listing = [](std::size_t& count, double& first_ms) {
        auto t0 = clock_type::now();
        dos_find f;
        int r = dos_findfirst("*.*", &f, 0);
        first_ms = ms_since(t0);
        for (count = 0; r == 0; r = dos_findnext(&f)) ++count;
        return ms_since(t0);
    };
    std::size_t count = 0;
    double first = 0;
    const double ms = listing(count, first);
    const double mib = static_cast<double>(mallinfo2().uordblks - heap0) / (1 << 20);
    getrusage(RUSAGE_SELF, &ru);
    const double peak = static_cast<double>(ru.ru_maxrss - rss0) / 1024;
    auto cpu_ms = [](const timeval& a, const timeval& b) {
        return (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_usec - a.tv_usec) / 1e3;
    };
    std::printf(
        "first listing of %6d files:     %9.1f ms (user %.0f ms, system %.0f ms), %.1f MiB "
        "held, peak grew %.1f MiB (%zu found)\n",
        n, ms, cpu_ms(before.ru_utime, ru.ru_utime), cpu_ms(before.ru_stime, ru.ru_stime), mib,
        peak, count);
    std::printf(
        "  of it: reading and naming %.1f ms, one stat per entry %.1f ms, %ld page faults\n", first,
        ms - first, ru.ru_minflt - before.ru_minflt);
    double best = 0, best_first = 0;
    for (int k = 0; k < 5; ++k) {
        dos_reset();
        double f = 0;
        double t = listing(count, f);
        if (k == 0 || t < best) best = t, best_first = f;
    }
    std::printf(
        "  again with the view started anew (best of 5): %.1f ms: reading and naming %.1f ms, "
        "stats %.1f ms\n",
        best, best_first, best - best_first);
}

void reread(const fs::path& root, int n) {
    fs::path c = fresh_drive(root, "reread" + std::to_string(n));
    for (int i = 0; i < n; ++i) {
        int fd = ::open((c / ("Brief Nummer " + std::to_string(i) + ".txt")).c_str(),
                        O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
    }
    auto first_call = [] {
        auto t0 = clock_type::now();
        dos_find f;
        dos_findfirst("*.*", &f, 0);
        return ms_since(t0);
    };
    double again = 0, fresh = 0;
    for (int k = 0; k < 5; ++k) {
        dos_reset();
        double f = first_call();
        int fd = ::open((c / ("Neue Datei " + std::to_string(k) + ".txt")).c_str(),
                        O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
        double a = first_call();
        if (k == 0 || a < again) again = a;
        if (k == 0 || f < fresh) fresh = f;
    }
    std::printf("read again after a change, %6d files: %9.1f ms (a first reading %.1f ms)\n", n,
                again, fresh);
}

}  // namespace

int main(int argc, char** argv) {
    char tmpl[] = "/tmp/bdosXXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const fs::path root = tmpl;
    std::vector<std::pair<std::string, int>> runs;
    for (int i = 1; i + 1 < argc; i += 2) runs.emplace_back(argv[i], std::atoi(argv[i + 1]));
    if (runs.empty())
        runs = {{"tidy", 1000},    {"tidy", 4000},     {"tidy", 16000}, {"receive", 1000},
                {"receive", 4000}, {"receive", 16000}, {"list", 100000}};
    for (auto& [what, n] : runs) {
        if (what == "tidy")
            tidy(root, n);
        else if (what == "receive")
            receive(root, n);
        else if (what == "list")
            list(root, n);
        else if (what == "reread")
            reread(root, n);
        else
            std::fprintf(stderr, "bench_dos: unknown run %s\n", what.c_str());
    }
    fs::remove_all(root);
    return 0;
}
