// SPDX-License-Identifier: GPL-3.0-or-later
// The first listing of a big folder in the DOS view on Windows (under Wine
// on a Wine drive): N files with long names (aliases), listed through
// dos_findfirst/dos_findnext as tivoxcom lists a folder; then the same
// listing five times more with the view started anew, best of them.
//
//   bench_dos_win [N [FOLDER]]   (default 100000; FOLDER: N files made there
//                                 already, by figures.sh from Linux, as Wine
//                                 makes each new file in a big folder only
//                                 after a look through all of its names)
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/dos/dos.h"

namespace fs = std::filesystem;

namespace {

using clock_type = std::chrono::steady_clock;

double listing_ms(unsigned& count) {
    dos_reset();
    const auto t0 = clock_type::now();
    dos_find f;
    count = 0;
    for (int r = dos_findfirst("C:\\*.*", &f, 0); r == 0; r = dos_findnext(&f)) ++count;
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned n =
        argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 100000;
    const bool given = argc > 2;
    const fs::path dir = given ? fs::path(argv[2])
                               : fs::temp_directory_path() /
                                     ("tivox-bench-win-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(dir);
    for (unsigned i = 0; i < n && !given; ++i) {
        const fs::path p = dir / (L"Ein langer Dateiname " + std::to_wstring(i) + L".txt");
        HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            std::fprintf(stderr, "cannot make file %u\n", i);
            return 1;
        }
        CloseHandle(h);
    }
    _putenv_s("TIVOX_DRIVES", ("C:" + dir.string()).c_str());
    unsigned count = 0;
    const double first = listing_ms(count);
    double best = 1e30;
    for (int k = 0; k < 5; ++k) {
        unsigned c = 0;
        best = std::min(best, listing_ms(c));
    }
    std::printf(
        "first listing of %u files (aliases): %.0f ms; again, view started anew: %.0f ms "
        "(best of 5); %u entries listed\n",
        n, first, best, count);
    std::error_code ec;
    if (!given) fs::remove_all(dir, ec);
    return count == n ? 0 : 1;
}
