// SPDX-License-Identifier: GPL-3.0-or-later
// The bare echo limit of a line under Wine: N single bytes written to COM1,
// each echoed by the far end before the next goes, through the calls the
// Windows line backend makes (WriteFile, ReadFile with the time-outs that
// make it return at once). Prints the mean round trip in microseconds.
// With "queue", the echo is waited for as the backend waits for it: the
// driver's queue asked (ClearCommError) until it holds a byte, then a read
// of what it holds; without, plain reads of one byte until one comes.
//
//   echo_rtt_win [N] [queue]      (default 20000)
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    const long n = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 20000;
    const bool queue = argc > 2 && std::strcmp(argv[2], "queue") == 0;
    HANDLE h = CreateFileW(L"\\\\.\\COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "COM1: %lu\n", GetLastError());
        return 1;
    }
    COMMTIMEOUTS t{MAXDWORD, 0, 0, 0, 5000};
    SetCommTimeouts(h, &t);
    const auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < n; ++i) {
        const char b = static_cast<char>(i);
        DWORD w = 0;
        if (!WriteFile(h, &b, 1, &w, nullptr) || w != 1) return 1;
        char r;
        DWORD got = 0;
        if (queue) {
            DWORD errors = 0;
            COMSTAT st{};
            do {
                if (!ClearCommError(h, &errors, &st)) return 1;
            } while (st.cbInQue == 0);
        }
        do {
            if (!ReadFile(h, &r, 1, &got, nullptr)) return 1;
        } while (got == 0);
    }
    const double us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%.2f\n", us / static_cast<double>(n));
    CloseHandle(h);
    return 0;
}
