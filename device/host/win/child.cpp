// SPDX-License-Identifier: GPL-3.0-or-later
// tivoxsim's command on Windows: CreateProcessW with the arguments quoted
// as the C runtime parses them back (command_line.h), TIVOX_PORTS added to
// a copy of tivoxsim's environment, and the process in a job object that
// ends it when tivoxsim ends, however that happens: the job's one handle is
// tivoxsim's and is never closed before tivoxsim has gone, and
// JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE ends everything in the job (the
// command and whatever it started) when the system closes that handle.
// clang-format off
#include <windows.h>
// clang-format on

#include "device/host/child.h"

#include <cerrno>
#include <cstdio>
#include <cwctype>
#include <string>
#include <vector>

#include "device/host/win/command_line.h"
#include "platform/host/win/line.h"
#include "platform/win_text.h"

namespace plat {

namespace {

HANDLE as_handle(std::intptr_t h) {
    return reinterpret_cast<HANDLE>(h);
}

// The job every command runs in, made at the first start.
HANDLE command_job() {
    static HANDLE job = [] {
        HANDLE j = CreateJobObjectW(nullptr, nullptr);
        if (!j) return j;
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits,
                                     sizeof limits)) {
            CloseHandle(j);
            return HANDLE{nullptr};
        }
        return j;
    }();
    return job;
}

// The console's modes as they were before the command started: a command
// ended from outside cannot give back what it set.
struct ConsoleModes {
    bool in_known = false, out_known = false;
    DWORD in = 0, out = 0;
} found_modes;

void note_console_modes() {
    found_modes.in_known = GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &found_modes.in) != 0;
    found_modes.out_known = GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &found_modes.out) != 0;
}

void give_back_console_modes() {
    if (found_modes.in_known) SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), found_modes.in);
    if (found_modes.out_known) SetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), found_modes.out);
}

// Windows' errors as the errno values tivoxsim reports (strerror).
int as_errno(DWORD err) {
    switch (err) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
            return EACCES;
        case ERROR_BAD_EXE_FORMAT:
        case ERROR_EXE_MACHINE_TYPE_MISMATCH:
            return ENOEXEC;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        default:
            return EINVAL;
    }
}

// tivoxsim's environment without any `name` (Windows' names ignore case),
// with name=value added: a block of UTF-16 strings, ending in an empty one.
std::wstring environment_with(const std::wstring& name, const std::wstring& value) {
    std::wstring block;
    wchar_t* env = GetEnvironmentStringsW();
    for (const wchar_t* e = env; e && *e; e += wcslen(e) + 1) {
        std::wstring_view v(e);
        // Entries such as "=C:=C:\..." (a drive's folder) start with '='.
        const std::size_t eq = v.find(L'=', 1);
        std::wstring n(v.substr(0, eq == std::wstring_view::npos ? v.size() : eq));
        bool same = n.size() == name.size();
        for (std::size_t i = 0; same && i < n.size(); ++i)
            same = std::towupper(n[i]) == std::towupper(name[i]);
        if (same) continue;
        block.append(v);
        block += L'\0';
    }
    if (env) FreeEnvironmentStringsW(env);
    block += name + L"=" + value;
    block += L'\0';
    block += L'\0';
    return block;
}

// An inheritable copy of one of tivoxsim's standard handles, for the child
// (null where tivoxsim has none).
HANDLE inheritable(DWORD which) {
    HANDLE h = GetStdHandle(which), copy = nullptr;
    if (!h || h == INVALID_HANDLE_VALUE) return nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
        return nullptr;
    return copy;
}

}  // namespace

int run_child(char** argv, const char* env_name, const char* env_value, ChildId& id,
              host::Handle* input) {
    if (!argv || !argv[0]) return EINVAL;
    HANDLE job = command_job();
    if (!job) return as_errno(GetLastError());
    std::vector<std::string> args;
    for (char** a = argv; *a; ++a) args.emplace_back(*a);
    std::wstring line = win::wide(windows_command_line(args));
    std::wstring env = environment_with(win::wide(env_name), win::wide(env_value));

    // The child's standard handles: inheritable copies of tivoxsim's (a
    // console's, a file's or a pipe's), its input the read end of a new pipe
    // when tivoxsim types into it. Only these are inherited (the handle
    // list), not the cable's sockets.
    HANDLE pipe_read = nullptr, pipe_write = nullptr;
    if (input) {
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        if (!CreatePipe(&pipe_read, &pipe_write, &sa, 0)) return as_errno(GetLastError());
        SetHandleInformation(pipe_write, HANDLE_FLAG_INHERIT, 0);
    }
    HANDLE std_in = input ? pipe_read : inheritable(STD_INPUT_HANDLE);
    HANDLE std_out = inheritable(STD_OUTPUT_HANDLE), std_err = inheritable(STD_ERROR_HANDLE);
    std::vector<HANDLE> inherited;
    for (HANDLE h : {std_in, std_out, std_err})
        if (h) inherited.push_back(h);
    auto close_ours = [&](bool keep_write) {
        for (HANDLE h : inherited) CloseHandle(h);
        if (pipe_write && !keep_write) CloseHandle(pipe_write);
    };
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = std_in;
    si.StartupInfo.hStdOutput = std_out;
    si.StartupInfo.hStdError = std_err;
    SIZE_T list_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::vector<unsigned char> list_space(list_size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_space.data());
    DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
    if (!inherited.empty() && InitializeProcThreadAttributeList(list, 1, 0, &list_size)) {
        if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                      inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
            si.lpAttributeList = list;
            flags |= EXTENDED_STARTUPINFO_PRESENT;
        }
    }
    note_console_modes();
    PROCESS_INFORMATION pi{};
    // Suspended until it is in the job, so that nothing it starts escapes.
    const BOOL made = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags,
                                     env.data(), nullptr, &si.StartupInfo, &pi);
    const DWORD made_error = GetLastError();
    if (si.lpAttributeList) DeleteProcThreadAttributeList(list);
    if (!made) {
        close_ours(false);
        return as_errno(made_error);
    }
    if (!AssignProcessToJobObject(job, pi.hProcess)) {
        int e = as_errno(GetLastError());
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, INFINITE);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        close_ours(false);
        return e;
    }
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    close_ours(true);
    id = reinterpret_cast<ChildId>(pi.hProcess);
    if (input) *input = reinterpret_cast<host::Handle>(pipe_write);
    return 0;
}

bool child_ended(ChildId id, int& exit_code, bool block) {
    HANDLE h = as_handle(id);
    DWORD w = id == -1 ? WAIT_FAILED : WaitForSingleObject(h, block ? INFINITE : 0);
    if (w == WAIT_TIMEOUT) return false;
    DWORD code = 0;
    if (w != WAIT_OBJECT_0 || !GetExitCodeProcess(h, &code)) {
        exit_code = -1;  // not our child, or already reaped
        return true;
    }
    // Reaped: the handle goes with the answer, as a pid does after waitpid.
    CloseHandle(h);
    exit_code = static_cast<int>(code);
    return true;
}

void end_child(ChildId id, int& exit_code, int /*grace_ms*/) {
    if (id == -1 || id == 0) return;
    // A console program has no request to end that it could take here and
    // tivoxsim not also (Ctrl+C reaches every program on the console): it
    // is ended at once, and the console gets back the modes it had.
    TerminateProcess(as_handle(id), 143);
    child_ended(id, exit_code, true);
    give_back_console_modes();
}

void type_into_child(host::Handle& input, uint8_t byte) {
    if (input == host::no_handle) return;
    DWORD n = 0;
    if (!WriteFile(as_handle(input), &byte, 1, &n, nullptr) || n != 1) {
        DWORD err = GetLastError();
        // The command has gone and left the pipe without a reader.
        if (err != ERROR_NO_DATA && err != ERROR_BROKEN_PIPE)
            std::fprintf(stderr, "tivoxsim: ESC: %s\n", host::win_error_text(err).c_str());
    }
    close_input(input);
}

void close_input(host::Handle& input) {
    if (input != host::no_handle) CloseHandle(as_handle(input));
    input = host::no_handle;
}

}  // namespace plat
