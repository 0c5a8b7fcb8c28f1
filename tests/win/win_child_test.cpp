// SPDX-License-Identifier: GPL-3.0-or-later
// tivoxsim's child runner on Windows, under Wine: the arguments arrive as
// they were given (the quoting), TIVOX_PORTS is set, the standard input
// pipe carries what is typed into it, the exit status comes back, and the
// command never outlives tivoxsim (the job object), even when tivoxsim is
// killed.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "device/host/child.h"

namespace {

namespace fs = std::filesystem;

// The helper, built next to this test program.
std::string helper_path() {
    wchar_t self[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    return (fs::path(std::wstring(self, n)).parent_path() / "child_helper.exe").string();
}

class WinChild : public ::testing::Test {
   protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("tivox-child-" + std::to_string(GetCurrentProcessId()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string file(const char* name) const { return (dir_ / name).string(); }
    static std::string read(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), {}};
    }
    // Runs the helper with these arguments to its end; its exit status.
    int run(std::vector<std::string> args, plat::host::Handle* input = nullptr,
            const char* byte = nullptr) {
        args.insert(args.begin(), helper_path());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        plat::ChildId id = -1;
        EXPECT_EQ(plat::run_child(argv.data(), "TIVOX_PORTS", "unix:C:\\x y\\cable", id, input), 0);
        if (input && byte) plat::type_into_child(*input, static_cast<uint8_t>(*byte));
        if (input) plat::close_input(*input);
        int code = -2;
        EXPECT_TRUE(plat::child_ended(id, code, true));
        return code;
    }
    fs::path dir_;
};

TEST_F(WinChild, ArgumentsArriveAsTheyWereGiven) {
    const std::vector<std::string> given = {
        "plain",  "",           "two words", "say \"hi\"", "\"",        "C:\\my dir\\",
        "a\\\"b", "a\\\\\"b c", "trail\\\\", "tab\there",  "Bücher.bin"};
    std::vector<std::string> args = {"args", file("args.out")};
    args.insert(args.end(), given.begin(), given.end());
    ASSERT_EQ(run(args), 0);
    std::string expected;
    for (const auto& g : given) expected += g + '\0';
    EXPECT_EQ(read(file("args.out")), expected);
}

TEST_F(WinChild, TheCommandFindsItsPortInItsEnvironment) {
    // Set in tivoxsim's own environment in another case: the given one wins.
    SetEnvironmentVariableW(L"tivox_ports", L"COM9");
    ASSERT_EQ(run({"env", file("env.out"), "TIVOX_PORTS"}), 0);
    SetEnvironmentVariableW(L"tivox_ports", nullptr);
    EXPECT_EQ(read(file("env.out")), "unix:C:\\x y\\cable");
}

TEST_F(WinChild, WhatIsTypedIntoItsInputArrivesAndItsEndEndsTheInput) {
    plat::host::Handle input = plat::host::no_handle;
    ASSERT_EQ(run({"input", file("in.out")}, &input, "\x1b"), 0);
    EXPECT_EQ(input, plat::host::no_handle);
    EXPECT_EQ(read(file("in.out")), "\x1b");
}

TEST_F(WinChild, ItsExitStatusComesBackAndAMissingProgramIsNamed) {
    EXPECT_EQ(run({"exit", "7"}), 7);
    char missing[] = "no-such-program-here.exe";
    char* argv[] = {missing, nullptr};
    plat::ChildId id = -1;
    EXPECT_EQ(plat::run_child(argv, "TIVOX_PORTS", "x", id), ENOENT);
}

TEST_F(WinChild, EndingItEndsItAtOnce) {
    std::string helper = helper_path(), sleep = "sleep";
    char* argv[] = {helper.data(), sleep.data(), nullptr};
    plat::ChildId id = -1;
    ASSERT_EQ(plat::run_child(argv, "TIVOX_PORTS", "x", id), 0);
    int code = 0;
    EXPECT_FALSE(plat::child_ended(id, code));
    plat::end_child(id, code);
    EXPECT_EQ(code, 143);
}

// A parent killed outright (no handler of its own runs) takes its command
// with it: the job's handle closes with the parent.
TEST_F(WinChild, ACommandDoesNotOutliveAKilledParent) {
    std::wstring line = L"\"" + fs::path(helper_path()).wstring() + L"\" parent \"" +
                        fs::path(file("pid.out")).wstring() + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &si, &pi));
    CloseHandle(pi.hThread);
    std::string pid;
    for (int i = 0; i < 300 && pid.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pid = read(file("pid.out"));
    }
    ASSERT_FALSE(pid.empty()) << "the parent did not start its command";
    HANDLE child = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(pid)));
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(WaitForSingleObject(child, 200), static_cast<DWORD>(WAIT_TIMEOUT));
    TerminateProcess(pi.hProcess, 9);
    WaitForSingleObject(pi.hProcess, 10000);
    CloseHandle(pi.hProcess);
    EXPECT_EQ(WaitForSingleObject(child, 10000), static_cast<DWORD>(WAIT_OBJECT_0))
        << "the command outlived its parent";
    CloseHandle(child);
}

}  // namespace
