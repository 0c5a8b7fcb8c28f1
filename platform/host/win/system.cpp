// SPDX-License-Identifier: GPL-3.0-or-later
// The Windows host's clock, waiting, process name, the files the host layer
// writes itself.
// winsock2.h before the rest of Windows' headers.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on
#include <shellapi.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/host/backend.h"
#include "platform/win_text.h"

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
// Supplied for SDK headers that lack the name. A Windows that does not know the flag refuses the
// timer, and sleep_ns then takes an ordinary one.
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace plat::host {

namespace {

HANDLE as_handle(Handle h) {
    return reinterpret_cast<HANDLE>(h);
}

}  // namespace

uint64_t monotonic_ns() {
    static const unsigned long long freq = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<unsigned long long>(f.QuadPart);
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    const auto t = static_cast<unsigned long long>(c.QuadPart);
    // Whole seconds and remainder are scaled apart, since t * 1000000000 would overflow 64 bits
    // after about half an hour at 10 MHz. With freq 10000000 and t 25000003: 2000000000 +
    // 500000300 = 2500000300 ns.
    return t / freq * 1000000000ull + t % freq * 1000000000ull / freq;
}

// At least ns: a high-resolution timer where Windows has one (Sleep alone
// may wait a whole 15.6 ms tick longer than asked).
void sleep_ns(uint64_t ns) {
    static HANDLE timer = [] {
        HANDLE t = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                          TIMER_ALL_ACCESS);
        return t ? t : CreateWaitableTimerW(nullptr, TRUE, nullptr);
    }();
    // Taken before the timer is armed, so that the closing loop makes up for rounding, an early
    // wake or no timer at all.
    const uint64_t until = monotonic_ns() + ns;
    LARGE_INTEGER due;
    // Negative means relative to now, in units of 100 ns: 1500050 ns gives -15000, and the loop
    // below waits out the last 50 ns.
    due.QuadPart = -static_cast<LONGLONG>(ns / 100);
    if (ns >= 100 && timer && SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE))
        WaitForSingleObject(timer, INFINITE);
    else if (ns >= 1000000)
        Sleep(static_cast<DWORD>(ns / 1000000));
    while (monotonic_ns() < until) Sleep(0);
}

// The handles waited on are the cable's sockets.
Waited wait_input(Handle h, uint64_t ns) {
    WSAPOLLFD pf{};
    pf.fd = static_cast<SOCKET>(h);
    pf.events = POLLRDNORM;
    // Rounded up to whole milliseconds: 1 ns waits up to 1 ms, 0 only polls.
    int r = WSAPoll(&pf, 1, static_cast<INT>((ns + 999999) / 1000000));
    // A hang-up with bytes still to read counts as input, so that the caller can drain them first.
    if (r > 0 && (pf.revents & (POLLHUP | POLLERR | POLLNVAL)) && !(pf.revents & POLLRDNORM)) {
        // A closed socket answers at once; sleeping the time asked for keeps a polling caller from
        // spinning.
        sleep_ns(ns);
        return Waited::hung_up;
    }
    return r > 0 ? Waited::input : Waited::timeout;
}

const char* program_name() {
    static std::string name = [] {
        wchar_t buf[MAX_PATH];
        DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
        std::wstring p(buf, n);
        auto cut = p.find_last_of(L"\\/");
        if (cut != std::wstring::npos) p.erase(0, cut + 1);
        // A name that is only ".exe" keeps it, so the result does not become empty here.
        if (p.size() > 4 && _wcsicmp(p.c_str() + p.size() - 4, L".exe") == 0)
            p.resize(p.size() - 4);
        std::string s;
        for (wchar_t c : p) s += c < 0x80 ? static_cast<char>(c) : '_';
        return s;
    }();
    return name.c_str();
}

std::vector<std::string> command_arguments() {
    std::vector<std::string> args;
    int n = 0;
    wchar_t** w = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!w) return args;
    for (int i = 0; i < n; ++i) args.push_back(plat::win::narrow(w[i]));
    // The pointers and their strings are one block, freed by one call.
    LocalFree(w);
    return args;
}

void set_environment(const char* name, const char* value) {
    _putenv_s(name, value);
}

Handle open_append(const char* path) {
    // Append access without general write access puts each write at the file's end, wherever other
    // writers have moved it.
    HANDLE h = CreateFileW(plat::win::wide(path).c_str(), FILE_APPEND_DATA,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        errno = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : ENOENT;
        return no_handle;
    }
    return reinterpret_cast<Handle>(h);
}

bool write_all(Handle h, const uint8_t* p, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        DWORD w = 0;
        // A success that wrote nothing also ends the loop, which would otherwise never finish.
        if (!WriteFile(as_handle(h), p + done, static_cast<DWORD>(n - done), &w, nullptr) || w == 0)
            return false;
        done += w;
    }
    return true;
}

void write_now(Handle h, const uint8_t* p, std::size_t n) {
    write_all(h, p, n);
}

}  // namespace plat::host
