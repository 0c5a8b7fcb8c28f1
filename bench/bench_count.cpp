// SPDX-License-Identifier: GPL-3.0-or-later
// Speed of counting a file's length on the device (info_stat, as the details
// chord and the copy command run it) on a 1 GiB file in the page cache: a
// sparse file (all zeros, every byte escaped), a text file with lines of 60
// characters and empty lines, and the worst case of a line end every third
// byte, in text and binary mode; in UTF-8 mode those, a German letter in
// UTF-8 with Linux line ends and one in Windows-1252 with CR LF (each of its
// umlauts a byte that is no UTF-8). Goal: 1 GB/s or more.
//
//   bench_count [MiB]     (default 1024; the files go into a temporary folder)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "comm/state.h"
#include "comm/transfer/info.h"
#include "platform/dos/dos.h"
#include "platform/sim/sim_machine.h"

namespace fs = std::filesystem;

namespace {

// Best of three counts, in GB/s (10^9 bytes per second).
double rate(const char* name, uint64_t size, uint64_t& nz) {
    double best = 0;
    for (int run = 0; run < 3; ++run) {
        char name1[13];
        uint16_t nhyp = 0;
        auto t0 = std::chrono::steady_clock::now();
        int stat = tivox::info_stat(name, name1, &nz, &nhyp);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (stat == 0) {
            std::fprintf(stderr, "bench_count: %s cannot be counted\n", name);
            std::exit(1);
        }
        best = std::max(best, static_cast<double>(size) / s / 1e9);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    if (mib == 0) mib = 1024;
    const uint64_t size = mib << 20;

    char tmpl[] = "/tmp/tivox-bench-count-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    fs::path dir = tmpl;
    { std::ofstream sparse(dir / "NULLEN.BIN"); }
    fs::resize_file(dir / "NULLEN.BIN", size);
    auto write = [&](const char* name, const std::string& block) {
        std::ofstream text(dir / name, std::ios::binary);
        for (uint64_t n = 0; n < size; n += block.size())
            text.write(block.data(),
                       static_cast<std::streamsize>(std::min<uint64_t>(block.size(), size - n)));
    };
    // Lines of 60 characters, an empty line after every tenth.
    std::string line(58, 'x');
    line += "\r\n";
    std::string block;
    for (int i = 0; i < 10; ++i) block += line;
    block += "\r\n";
    write("TEXT.TXT", block);
    write("KURZ.TXT", "a\r\n");
    // German prose: about one umlaut or ß in twenty characters, empty lines.
    write("BRIEF.TXT",
          "Sehr geehrte Frau M\xC3\xBCller, wir best\xC3\xA4tigen Ihnen gern den Empfang\n"
          "Ihres Schreibens vom 3. M\xC3\xA4rz und die \xC3\x9C"
          "bergabe der Unterlagen.\n\n"
          "Mit freundlichen Gr\xC3\xBC\xC3\x9F"
          "en, \xE2\x80\x9EIhr B\xC3\xBCro\xE2\x80\x9C\n\n");
    // The same kind of letter from Windows: Windows-1252 and CR LF.
    write("ANSI.TXT",
          "Sehr geehrte Frau M\xFCller, wir best\xE4tigen Ihnen gern den Empfang\r\n"
          "Ihres Schreibens vom 3. M\xE4rz und die \xDC"
          "bergabe der Unterlagen.\r\n\r\n"
          "Mit freundlichen Gr\xFC\xDF"
          "en, \x84Ihr B\xFCro\x93\r\n\r\n");

    plat::SimMachine m{1};
    plat::use_machine(&m);
    fs::current_path(dir);
    setenv("TIVOX_DRIVES", ("C:" + dir.string()).c_str(), 1);
    dos_reset();

    std::printf("counting %llu MiB files (best of 3)\n", static_cast<unsigned long long>(mib));
    struct Case {
        const char* what;
        const char* name;
        uint8_t bin, utf8 = 0;
    } cases[] = {
        {"sparse, text mode  ", "NULLEN.BIN", 0},  {"sparse, binary mode", "NULLEN.BIN", 1},
        {"text, text mode    ", "TEXT.TXT", 0},    {"text, binary mode  ", "TEXT.TXT", 1},
        {"short lines, text  ", "KURZ.TXT", 0},    {"sparse, UTF-8 mode ", "NULLEN.BIN", 0, 1},
        {"text, UTF-8 mode   ", "TEXT.TXT", 0, 1}, {"letter, UTF-8 mode ", "BRIEF.TXT", 0, 1},
        {"short lines, UTF-8 ", "KURZ.TXT", 0, 1}, {"Windows-1252, UTF-8", "ANSI.TXT", 0, 1},
    };
    for (const Case& c : cases) {
        tivox::switch_bin = c.bin;
        tivox::switch_utf8 = c.utf8;
        uint64_t nz = 0;
        double gbs = rate(c.name, size, nz);
        std::printf("  %s  %6.2f GB/s  (length on the device %llu)\n", c.what, gbs,
                    static_cast<unsigned long long>(nz));
    }
    plat::use_machine(nullptr);
    fs::current_path("/");
    fs::remove_all(dir);
    return 0;
}
