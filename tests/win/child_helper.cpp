// SPDX-License-Identifier: GPL-3.0-or-later
// A small program for the child runner's tests under Wine, started as
// tivoxsim starts its command:
//   child_helper args FILE ARG...  writes each ARG as the C runtime gave it,
//                                  each followed by a zero byte
//   child_helper env FILE NAME     writes the value of NAME ("(none)")
//   child_helper input FILE        writes its standard input up to its end
//   child_helper exit N            ends with status N
//   child_helper sleep [TAG]       sleeps a minute
//   child_helper parent FILE       starts "child_helper sleep FILE" through
//                                  the runner, writes its process id, sleeps
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "device/host/child.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    if (mode == "exit" && argc == 3) return std::atoi(argv[2]);
    if (mode == "sleep") {
        Sleep(60000);
        return 0;
    }
    if (argc < 3) return 2;
    std::FILE* f = std::fopen(argv[2], "wb");
    if (!f) return 3;
    if (mode == "args") {
        for (int i = 3; i < argc; ++i) std::fwrite(argv[i], 1, std::strlen(argv[i]) + 1, f);
    } else if (mode == "env" && argc == 4) {
        const char* v = std::getenv(argv[3]);
        std::fputs(v ? v : "(none)", f);
    } else if (mode == "input") {
        for (int c; (c = std::getchar()) != EOF;) std::fputc(c, f);
    } else if (mode == "parent") {
        // The file names the command too, so that it can be told from others.
        char* child[] = {argv[0], const_cast<char*>("sleep"), argv[2], nullptr};
        plat::ChildId id = -1;
        if (plat::run_child(child, "TIVOX_PORTS", "x", id) != 0) return 4;
        std::fprintf(f, "%lu", GetProcessId(reinterpret_cast<HANDLE>(id)));
        std::fclose(f);
        Sleep(60000);
        return 0;
    } else {
        return 2;
    }
    std::fclose(f);
    return 0;
}
