// SPDX-License-Identifier: GPL-3.0-or-later
// What tivoxsim asks of Windows: stop requests from the console, pauses,
// whether its output is a console, and the private folder of its cable.
// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on

#include "device/host/sim_host.h"

#include <atomic>
#include <csignal>
#include <string>

#include "platform/host/backend.h"
#include "platform/host/win/line.h"
#include "platform/win_text.h"

#ifndef SIGBREAK
#define SIGBREAK 21
#endif

namespace plat {

namespace {

std::atomic<int> stop_requested{0};

// Runs on a thread of its own. For Ctrl+C and Ctrl+Break tivoxsim goes on
// and ends in order; for the console closed (or the session ended) Windows
// ends the process as soon as the handler returns, so it waits there for
// the main thread to end in order, within the few seconds Windows gives.
BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
            stop_requested = SIGINT;
            return TRUE;
        case CTRL_BREAK_EVENT:
            stop_requested = SIGBREAK;
            return TRUE;
        default:
            stop_requested = SIGTERM;
            Sleep(4000);
            return TRUE;
    }
}

// The user's own SID as text, for the folder's access list.
std::wstring user_sid(DWORD& error) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        error = GetLastError();
        return {};
    }
    DWORD n = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &n);
    std::string space(n, '\0');
    std::wstring sid;
    LPWSTR text = nullptr;
    if (n && GetTokenInformation(token, TokenUser, space.data(), n, &n) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(space.data())->User.Sid, &text)) {
        sid = text;
        LocalFree(text);
    } else {
        error = GetLastError();
    }
    CloseHandle(token);
    return sid;
}

std::string failed(const char* call, DWORD err) {
    return std::string(call) + ": " + host::win_error_text(err);
}

}  // namespace

void catch_stop_requests() {
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

int stop_request() {
    return stop_requested;
}

void pause_ms(int ms) {
    host::sleep_ns(static_cast<uint64_t>(ms) * 1000000u);
}

bool output_is_terminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

// Under the user's TEMP folder, with an access list of its own rather than
// what TEMP hands down: TEMP is usually the user's private
// AppData\Local\Temp, but it may be set to a folder others can enter
// (C:\Temp), and a socket file is guarded only by its folder's list. The
// list is protected (nothing inherited) and lets in the user, SYSTEM and
// the administrators, as the user's own profile does.
bool make_private_folder(std::string& dir, std::string& failure) {
    DWORD err = 0;
    std::wstring sid = user_sid(err);
    if (sid.empty()) {
        failure = failed("OpenProcessToken", err);
        return false;
    }
    const std::wstring sddl = L"D:P(A;OICI;FA;;;" + sid + L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr)) {
        failure = failed("ConvertStringSecurityDescriptorToSecurityDescriptorW", GetLastError());
        return false;
    }
    wchar_t temp[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    if (n == 0 || n > MAX_PATH) {
        LocalFree(sd);
        failure = failed("GetTempPathW", GetLastError());
        return false;
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    // A name nobody has taken: one that exists already (someone else's
    // folder too) is never used, only another tried.
    unsigned long long seed =
        GetTickCount64() ^ (static_cast<unsigned long long>(GetCurrentProcessId()) << 20);
    static const wchar_t digits[] = L"abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::wstring name = std::wstring(temp) + L"tivoxsim-";
        for (int i = 0; i < 6; ++i) {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            name += digits[(seed >> 33) % 36];
        }
        if (CreateDirectoryW(name.c_str(), &sa)) {
            LocalFree(sd);
            dir = win::narrow(name);
            return true;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    failure = failed("CreateDirectoryW", GetLastError());
    LocalFree(sd);
    return false;
}

void remove_folder(const std::string& dir) {
    RemoveDirectoryW(win::wide(dir).c_str());
}

}  // namespace plat
