// SPDX-License-Identifier: GPL-3.0-or-later
// The DOS view on Windows (run under Wine on a Wine drive): Windows' own
// attributes, the device names, free space, wide names.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/dos/dos.h"
#include "tests/support/sim_fixture.h"

namespace {

namespace fs = std::filesystem;

class WinDos : public ::testing::Test {
   protected:
    void SetUp() override {
        root = fs::absolute(dir.path());
        _putenv_s("TIVOX_DRIVES", ("C:" + root.string()).c_str());
        dos_reset();
    }
    void TearDown() override {
        for (const auto& e : fs::directory_iterator(root))
            SetFileAttributesW(e.path().c_str(), FILE_ATTRIBUTE_NORMAL);
        _putenv_s("TIVOX_DRIVES", "");
        dos_reset();
    }
    void make(const wchar_t* name, DWORD attrib = FILE_ATTRIBUTE_ARCHIVE) {
        const fs::path p = root / name;
        HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, attrib, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD n;
        WriteFile(h, "abc", 3, &n, nullptr);
        CloseHandle(h);
        SetFileAttributesW(p.c_str(), attrib);
    }
    testsupport::TempDir dir;
    fs::path root;
};

// Read-only, hidden and system are the file's own attributes; a read-only
// file is not deleted.
TEST_F(WinDos, AttributesAreWindowsOwn) {
    make(L"PLAIN.TXT");
    make(L"HIDDEN.TXT", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
    make(L"RO.TXT", FILE_ATTRIBUTE_READONLY);
    make(L"SYS.TXT", FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
    struct Case {
        const char* name;
        int attrib;
    };
    // (Wine keeps the archive bit as it likes: it is left out here.)
    constexpr int own = FA_RDONLY | FA_HIDDEN | FA_SYSTEM | FA_DIREC;
    for (const Case& c : {Case{"C:\\PLAIN.TXT", 0}, Case{"C:\\HIDDEN.TXT", FA_HIDDEN},
                          Case{"C:\\RO.TXT", FA_RDONLY}, Case{"C:\\SYS.TXT", FA_SYSTEM}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dos_getattr(c.name) & own, c.attrib);
    }

    EXPECT_EQ(dos_remove("C:\\RO.TXT"), -1);
    EXPECT_EQ(dos_errno, DOS_EACCES);
    EXPECT_TRUE(fs::exists(root / "RO.TXT"));
    // Writable again through the view, and then it goes.
    EXPECT_EQ(dos_setattr("C:\\RO.TXT", FA_ARCH), 0);
    EXPECT_EQ(dos_getattr("C:\\RO.TXT") & FA_RDONLY, 0);
    EXPECT_EQ(dos_remove("C:\\RO.TXT"), 0);
    EXPECT_FALSE(fs::exists(root / "RO.TXT"));
}

// CON, NUL, COM1, ... with any extension name a device in every folder on
// Windows: never created, so that a name the device sends never opens one.
TEST_F(WinDos, DeviceNamesAreNeverCreated) {
    for (const char* name : {"C:\\CON", "C:\\NUL.TXT", "C:\\COM1.TVD", "C:\\LPT9", "C:\\aux.x"}) {
        SCOPED_TRACE(name);
        dos_errno = 0;
        EXPECT_EQ(dos_fopen(name, "wb"), nullptr);
        EXPECT_EQ(dos_errno, DOS_EACCES);
    }
    FILE* f = dos_fopen("C:\\CONTO.TXT", "wb");  // only the whole name counts
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_TRUE(fs::exists(root / "CONTO.TXT"));
}

// Free space from GetDiskFreeSpaceExW, held where 32 bits would overflow.
TEST_F(WinDos, FreeSpaceIsTheDrives) {
    dos_dfree d{};
    ASSERT_EQ(dos_getdfree(2, &d), 0);
    EXPECT_GT(d.avail_clusters, 0u);
    EXPECT_GE(d.total_clusters, d.avail_clusters);
    EXPECT_EQ(d.bytes_per_sector * d.sectors_per_cluster, 512u);
}

// A long name with umlauts (UTF-16 on the host) gets its stable alias, and
// the alias opens that file.
TEST_F(WinDos, WideNamesGetAliases) {
    make(L"Gr\u00f6\u00dfe der Datei.txt");
    dos_find f;
    ASSERT_EQ(dos_findfirst("C:\\*.*", &f, 0), 0);
    std::string name = f.name;
    EXPECT_EQ(name,
              "GR\x99\xe1"
              "ED~1.TXT");
    FILE* in = dos_fopen(("C:\\" + name).c_str(), "rb");
    ASSERT_NE(in, nullptr);
    char buf[4] = {};
    EXPECT_EQ(std::fread(buf, 1, 3, in), 3u);
    std::fclose(in);
    EXPECT_STREQ(buf, "abc");
}

}  // namespace
