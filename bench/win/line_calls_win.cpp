// SPDX-License-Identifier: GPL-3.0-or-later
// What the calls of the Windows line cost, one by one, on a port (COM1 by
// default; figures.sh maps it onto a pseudo-terminal under Wine): the CTS
// read of the hardware handshake (GetCommModemStatus), the queue question
// (ClearCommError), a read that finds nothing (ReadFile, no wait), and
// WinLine::cts() and rx_ready() as the UART model calls them. Prints one
// line per call: its mean in microseconds, and whether it succeeds there.
//
//   line_calls_win [PORT] [N]      (default COM1, 20000)
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/host/win/line.h"

namespace {

template <class F>
void time_call(const char* what, long n, F call) {
    bool ok = true;
    const auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < n; ++i) ok = call() && ok;
    const double us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%-36s %8.2f us%s\n", what, us / static_cast<double>(n), ok ? "" : "  (fails)");
}

}  // namespace

int main(int argc, char** argv) {
    const std::string port = argc > 1 ? argv[1] : "COM1";
    const long n = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 20000;
    {
        plat::host::WinPort p;
        if (!p.open(port)) {
            std::fprintf(stderr, "%s: %s: %lu\n", port.c_str(), p.failed_call, p.error);
            return 1;
        }
        HANDLE h = static_cast<HANDLE>(p.handle);
        std::printf("%s, %s modem lines, %ld calls each:\n", port.c_str(),
                    p.modem_lines ? "with" : "without", n);
        time_call("GetCommModemStatus", n, [&] {
            DWORD st = 0;
            return GetCommModemStatus(h, &st) != 0;
        });
        time_call("ClearCommError", n, [&] {
            DWORD e = 0;
            COMSTAT st{};
            return ClearCommError(h, &e, &st) != 0;
        });
        time_call("ReadFile (nothing there, no wait)", n, [&] {
            char b;
            DWORD got = 0;
            return ReadFile(h, &b, 1, &got, nullptr) != 0;
        });
        time_call("QueryPerformanceCounter (for scale)", n, [&] {
            LARGE_INTEGER c;
            return QueryPerformanceCounter(&c) != 0;
        });
        p.close();
    }
    // The backend as the UART model drives it: the modem status register
    // read (CTS) and the line status register read (data ready) of one
    // polled byte. Only the first reads after a byte, which the handshake
    // makes: the quiet wait that follows does not count here.
    plat::host::WinLine line(port, plat::LineSettings{}, plat::MCR_DTR | plat::MCR_RTS);
    line.rx_ready();  // opens the line
    time_call("WinLine::cts() after a byte", n, [&] {
        line.tx_put(0);  // a byte sent: the quiet run starts anew
        line.cts();
        return true;
    });
    time_call("WinLine::tx_put() (for scale)", n, [&] {
        line.tx_put(0);
        return true;
    });
    return 0;
}
