// SPDX-License-Identifier: GPL-3.0-or-later
// The DOS file view's host calls on Windows. The view works on host paths
// in UTF-8 with '/' between the names ("C:/Users/anna/Briefe"), as on the
// other hosts; these helpers turn them into the wide paths of the Win32 file
// API and give back what the view asks of an entry in one piece.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win_text.h"

namespace dosview {

// What the view keeps of a folder's stat to see whether it changed: the
// volume and file index stand for st_dev and st_ino.
struct HostStat {
    uint64_t st_dev = 0;
    uint64_t st_ino = 0;
    unsigned st_mode = 0;  // S_IFDIR or S_IFREG (or 0)
    timespec st_mtim{};
};

// The kinds a folder read reports (as struct dirent's d_type does).
enum : unsigned char { DT_UNKNOWN = 0, DT_DIR = 4, DT_REG = 8, DT_LNK = 10 };

namespace win {

using plat::win::narrow;
using plat::win::wide;
// A host path as a wide path the file API takes at any length ("\\?\C:\...").
std::wstring long_path(const std::string& path);

// An entry as the host has it. Symbolic links and junctions are `link`.
struct Facts {
    uint32_t attrib = 0;  // FILE_ATTRIBUTE_*
    uint64_t size = 0;
    int64_t mtime = 0;  // seconds since 1970
    bool link = false;
    bool dir() const;
};
// About the entry itself (a link is not followed).
bool facts(const std::string& path, Facts& f);
// About what the entry is, a link followed: false when it leads nowhere.
bool facts_followed(const std::string& path, Facts& f);
// The folder's stat (followed), for the listing cache.
bool stat_folder(const std::string& path, HostStat& st);

struct Found {
    std::string name;
    Facts facts;
};
// The names of a folder with what the folder read tells of each; false when
// the folder cannot be read.
bool list_folder(const std::string& path, std::vector<Found>& out);

// The host path an entry leads to, links followed, in the view's form;
// empty when it leads nowhere.
std::string final_path(const std::string& path);
// The working directory in the view's form.
std::string working_dir();
// The drive letters Windows has (bit 0 = A:).
uint32_t drive_letters();
// An absolute Windows path ("D:\Daten", "D:/Daten", "\\server\share"), or one
// from the root of the current drive ("\Daten", "/Daten").
bool absolute_path(std::string_view p);
// Back slashes to forward ones; "C:" becomes "C:/".
std::string view_form(std::string p);

// CON, PRN, AUX, NUL, COM1..9, LPT1..9 (with any extension, trailing blanks
// or dots): Windows opens a device for these names in every folder.
bool reserved_name(std::string_view name);

bool free_space(const std::string& path, uint64_t& avail, uint64_t& total);
// An existing regular file, opened without following a link out of sight
// and without waiting; null when it is no regular file or cannot be opened.
// `final` receives the path of what was opened.
std::FILE* open_existing(const std::string& path, const std::string& fmode, std::string& final);
// A new file; null when the name exists already.
std::FILE* create_new(const std::string& path, const char* fmode);
bool remove_file(const std::string& path);
bool set_readonly(const std::string& path, bool on);

}  // namespace win
}  // namespace dosview
