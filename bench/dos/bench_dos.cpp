// Times a start-up-like sequence of the DOS file view over a folder of 1000
// files: removing lone information files (each with a path search), reading
// the file list, opening every data file with its information file, then
// receiving and deleting files. Prints the time of each phase.
//
//   bench_dos [files] [rounds]
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/dos/dos.h"

namespace fs = std::filesystem;

namespace {

const char header[] = "tivox-Informationsdatei\r\n";

void put(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
}

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point t0) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

std::vector<std::string> list(const char* pattern, int mask) {
    std::vector<std::string> out;
    dos_find f;
    for (int r = dos_findfirst(pattern, &f, mask); r == 0; r = dos_findnext(&f))
        out.push_back(f.name);
    return out;
}

// What the start-up does with information files whose data file is gone.
int del_lone_info_files() {
    int removed = 0;
    dos_find f;
    for (int r = dos_findfirst("*.tvi", &f, FA_HIDDEN | FA_ARCH); r == 0; r = dos_findnext(&f)) {
        char head[25];
        {
            dos_file in = dos_open(f.name, "rb");
            if (!in) continue;
            if (std::fread(head, 1, 25, in.get()) != 25 || std::memcmp(head, header, 25) != 0)
                continue;
        }
        std::string data = f.name;
        data.back() = 'D';
        if (dos_searchpath(data.c_str())) continue;
        if (dos_remove(f.name) == 0) ++removed;
    }
    return removed;
}

// Opens every TVD file with its information file, as the size announcement does.
long open_pairs(const std::vector<std::string>& names) {
    long bytes = 0;
    for (const auto& n : names) {
        if (n.size() < 4 || n.compare(n.size() - 4, 4, ".TVD") != 0) continue;
        dos_file d = dos_open(n.c_str(), "rb");
        if (!d) continue;
        while (std::fgetc(d.get()) != EOF) ++bytes;
        std::string info = n;
        info.back() = 'I';
        dos_file i = dos_open(info.c_str(), "rb");
        char buf[43];
        if (i) bytes += static_cast<long>(std::fread(buf, 1, sizeof buf, i.get()));
    }
    return bytes;
}

// Receiving: test that the pair of names is free, create both.
void receive(int count, std::vector<std::string>& made) {
    for (int k = 0; k < count; ++k) {
        char n1[13], n2[13];
        std::snprintf(n1, sizeof n1, "EMPF%04d.TVD", k);
        std::snprintf(n2, sizeof n2, "EMPF%04d.TVI", k);
        if (dos_open(n1, "rb") || dos_open(n2, "rb")) continue;
        dos_file d = dos_open(n1, "wb");
        dos_file i = dos_open(n2, "wb");
        if (d) std::fputs("Daten\r\n", d.get());
        if (i) std::fwrite(header, 1, 25, i.get());
        made.push_back(n1);
        made.push_back(n2);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    char tmpl[] = "/tmp/bdosXXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const fs::path root = tmpl;

    for (int round = 0; round < rounds; ++round) {
        const fs::path c = root / ("r" + std::to_string(round));
        fs::create_directories(c);
        // Pairs with long names (aliases), lone information files, plain files.
        const int pairs = files * 4 / 10, lone = files / 10;
        for (int i = 0; i < pairs; ++i) {
            std::string base = "Brief Nummer " + std::to_string(i);
            put(c / (base + ".tvd"), "Text " + std::to_string(i) + "\r\n");
            put(c / (base + ".tvi"), std::string(header) + std::string(18, '\0'));
        }
        for (int i = 0; i < lone; ++i)
            put(c / ("Alte Notiz " + std::to_string(i) + ".tvi"), std::string(header));
        for (int i = 0; i < files - 2 * pairs - lone; ++i) {
            char n[24];
            std::snprintf(n, sizeof n, "notiz%03d.txt", i);
            put(c / n, "notiz");
        }
        setenv("TIVOX_DRIVES", ("C:" + c.string()).c_str(), 1);
        if (chdir(c.c_str()) != 0) return 1;
        dos_reset();

        auto t0 = clock_type::now();
        int removed = del_lone_info_files();
        double t_lone = ms_since(t0);

        auto t1 = clock_type::now();
        auto names = list("*.*", FA_DIREC);
        double t_list = ms_since(t1);

        auto t2 = clock_type::now();
        long bytes = open_pairs(names);
        double t_pairs = ms_since(t2);

        std::vector<std::string> made;
        auto t3 = clock_type::now();
        receive(50, made);
        double t_recv = ms_since(t3);

        auto t4 = clock_type::now();
        int deleted = 0;
        for (auto& n : made) deleted += dos_remove(n.c_str()) == 0;
        auto after = list("*.*", FA_DIREC);
        double t_del = ms_since(t4);

        auto t5 = clock_type::now();
        int found = 0;
        const int searches = 200;
        for (int i = 0; i < searches; ++i) found += dos_searchpath("NIRGENDS.TVD") != nullptr;
        double t_search = ms_since(t5);

        std::printf(
            "round %d: %d files | lone info files %.1f ms (%d removed) | list %.1f ms (%zu) | "
            "open pairs %.1f ms (%ld bytes) | receive 50 %.1f ms | delete %d + list %.1f ms (%zu) "
            "| path search %.3f ms/call%s\n",
            round, files, t_lone, removed, t_list, names.size(), t_pairs, bytes, t_recv, deleted,
            t_del, after.size(), t_search / searches, found ? " (found?)" : "");
    }
    fs::remove_all(root);
    return 0;
}
