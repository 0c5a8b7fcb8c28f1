// SPDX-License-Identifier: GPL-3.0-or-later
// The DOS file view's host calls on Windows (see win_fs.h).
#include "platform/dos/win_fs.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <utility>

namespace dosview::win {

namespace {

constexpr int64_t epoch_diff = 116444736000000000LL;  // 1601 to 1970 in 100 ns

// Whole seconds since 1970. The division drops the fraction: 15,000,000 units of 100 ns after 1970
// give 1.
int64_t unix_seconds(const FILETIME& ft) {
    const int64_t t = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return (t - epoch_diff) / 10000000LL;
}

// Keeps the full 100 ns resolution, so two changes of a folder within one second can still carry
// different stamps. 10,000,001 units after 1970 give 1 s and 100 ns.
timespec unix_time(const FILETIME& ft) {
    const int64_t t =
        ((static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) - epoch_diff;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(t / 10000000LL);
    ts.tv_nsec = static_cast<long>((t % 10000000LL) * 100);
    return ts;
}

// Symbolic links and junctions lead elsewhere; other reparse points (cloud
// placeholders, deduplicated files) are the files they stand for.
bool link_tag(DWORD tag) {
    return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT;
}

// Owns one handle and closes it at the end of the scope. INVALID_HANDLE_VALUE, which CreateFileW
// returns on failure, is the empty state. Copies are forbidden because two owners would close the
// same handle twice.
class Handle {
   public:
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() {
        if (ok()) CloseHandle(h_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return h_; }
    // Gives the handle up to the caller; the destructor then finds the empty state and closes
    // nothing.
    HANDLE release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }

   private:
    HANDLE h_;
};

// Lets others read, write, rename or delete the file while the view has it open.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens what a link leads to, since no flag asks for the reparse point itself.
// FILE_FLAG_BACKUP_SEMANTICS is needed because CreateFileW opens a directory only with it.
HANDLE open_followed(const std::string& path, DWORD access) {
    return CreateFileW(long_path(path).c_str(), access, share_all, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

std::string final_of(HANDLE h) {
    wchar_t buf[MAX_PATH + 1];
    std::wstring big;
    DWORD n = GetFinalPathNameByHandleW(h, buf, MAX_PATH + 1, FILE_NAME_NORMALIZED);
    const wchar_t* p = buf;
    // On success n is the length without the final null, at most MAX_PATH here; a larger n is the
    // buffer size needed, so the call is repeated with a big enough buffer.
    if (n > MAX_PATH) {
        big.resize(n + 1);
        n = GetFinalPathNameByHandleW(h, big.data(), n + 1, FILE_NAME_NORMALIZED);
        p = big.data();
    }
    if (n == 0) return {};
    std::wstring_view w(p, n);
    // Must come before the shorter prefix, which a share's path also begins with: \\?\UNC\srv\data
    // becomes //srv/data, where cutting four characters would leave UNC/srv/data.
    if (w.starts_with(L"\\\\?\\UNC\\")) return view_form("\\\\" + narrow(w.substr(8)));
    if (w.starts_with(L"\\\\?\\")) w.remove_prefix(4);
    return view_form(narrow(w));
}

}  // namespace

std::string view_form(std::string p) {
    std::replace(p.begin(), p.end(), '\\', '/');
    if (p.size() == 2 && p[1] == ':') p += '/';
    while (p.size() > 3 && p.back() == '/') p.pop_back();
    return p;
}

std::wstring long_path(const std::string& path) {
    std::wstring w = wide(path);
    std::replace(w.begin(), w.end(), L'/', L'\\');
    if (w.size() > 3 && w.back() == L'\\') w.pop_back();
    if (w.starts_with(L"\\\\?\\")) return w;
    if (w.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + w.substr(2);
    if (w.size() >= 2 && w[1] == L':') {
        if (w.size() == 2) w += L'\\';
        return L"\\\\?\\" + w;
    }
    return w;  // relative: as it is
}

bool Facts::dir() const {
    return (attrib & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Describes the entry itself, not the target of a link; facts_followed does the latter. On failure
// f is left as it was.
bool facts(const std::string& path, Facts& f) {
    const std::wstring w = long_path(path);
    WIN32_FILE_ATTRIBUTE_DATA d;
    if (!GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &d)) return false;
    f = Facts{};
    f.attrib = d.dwFileAttributes;
    f.size = (static_cast<uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
    f.mtime = unix_seconds(d.ftLastWriteTime);
    // The attribute tells only that there is some reparse point. Its tag, which separates links
    // from placeholders, comes with the find data, hence the second query.
    if (f.attrib & FILE_ATTRIBUTE_REPARSE_POINT) {
        WIN32_FIND_DATAW fd;
        HANDLE h =
            FindFirstFileExW(w.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
        if (h != INVALID_HANDLE_VALUE) {
            f.link = link_tag(fd.dwReserved0);
            FindClose(h);
        }
    }
    return true;
}

bool facts_followed(const std::string& path, Facts& f) {
    Handle h(open_followed(path, FILE_READ_ATTRIBUTES));
    if (!h.ok()) return false;
    BY_HANDLE_FILE_INFORMATION i;
    if (!GetFileInformationByHandle(h.get(), &i)) return false;
    f = Facts{};
    f.attrib = i.dwFileAttributes;
    f.size = (static_cast<uint64_t>(i.nFileSizeHigh) << 32) | i.nFileSizeLow;
    f.mtime = unix_seconds(i.ftLastWriteTime);
    return true;
}

// The volume serial number and the file index take the place of a Unix device and inode, so that a
// folder replaced by another under the same path can be told apart.
bool stat_folder(const std::string& path, HostStat& st) {
    Handle h(open_followed(path, FILE_READ_ATTRIBUTES));
    if (!h.ok()) return false;
    BY_HANDLE_FILE_INFORMATION i;
    if (!GetFileInformationByHandle(h.get(), &i)) return false;
    st = HostStat{};
    st.st_dev = i.dwVolumeSerialNumber;
    st.st_ino = (static_cast<uint64_t>(i.nFileIndexHigh) << 32) | i.nFileIndexLow;
    st.st_mode = (i.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? _S_IFDIR : _S_IFREG;
    st.st_mtim = unix_time(i.ftLastWriteTime);
    return true;
}

bool list_folder(const std::string& path, std::vector<Found>& out) {
    out.clear();
    std::wstring pattern = long_path(path);
    // A drive's root already ends in a backslash after long_path.
    if (pattern.back() != L'\\') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW fd;
    // One call fetches many names at once; where the flag is not known, the
    // names come as usual.
    HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch,
                                nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_INVALID_PARAMETER)
        h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                             0);
    // A drive's root has no "." and "..", so an empty one matches nothing at all. That counts as a
    // folder read with no entries; other errors are failures.
    if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
    do {
        std::wstring_view n = fd.cFileName;
        if (n == L"." || n == L"..") continue;
        Found e;
        e.name = narrow(n);
        e.facts.attrib = fd.dwFileAttributes;
        e.facts.size = (static_cast<uint64_t>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
        e.facts.mtime = unix_seconds(fd.ftLastWriteTime);
        // dwReserved0 holds a tag only when the reparse attribute is set, so the attribute is
        // tested first.
        e.facts.link =
            (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && link_tag(fd.dwReserved0);
        out.push_back(std::move(e));
    } while (FindNextFileW(h, &fd));
    FindClose(h);
    return true;
}

std::string final_path(const std::string& path) {
    Handle h(open_followed(path, FILE_READ_ATTRIBUTES));
    if (!h.ok()) return {};
    return final_of(h.get());
}

std::string working_dir() {
    DWORD n = GetCurrentDirectoryW(0, nullptr);
    if (n == 0) return {};
    // The first call returns the size with the final null, the second the length without it; the
    // resize below drops the null.
    std::wstring w(n, L'\0');
    n = GetCurrentDirectoryW(n, w.data());
    w.resize(n);
    return view_form(narrow(w));
}

uint32_t drive_letters() {
    return GetLogicalDrives();
}

bool absolute_path(std::string_view p) {
    if (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
        (p[2] == '/' || p[2] == '\\'))
        return true;
    // A path from the root of the current drive ("\\Daten") or a share.
    return !p.empty() && (p[0] == '/' || p[0] == '\\');
}

// A device name stays reserved with an extension or blanks before the dot: "nul.txt" and "con
// .txt" are both caught, while "COM10" and "COM0" are not.
bool reserved_name(std::string_view name) {
    std::string_view base = name.substr(0, name.find('.'));
    while (!base.empty() && (base.back() == ' ' || base.back() == '.')) base.remove_suffix(1);
    std::string up;
    for (char c : base) up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL" || up == "CONIN$" ||
        up == "CONOUT$")
        return true;
    return up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '1' &&
           up[3] <= '9';
}

// The first figure is what the calling user may still use, which a quota can make smaller than the
// free space of the disk.
bool free_space(const std::string& path, uint64_t& avail, uint64_t& total) {
    std::wstring w = wide(path);
    std::replace(w.begin(), w.end(), L'/', L'\\');
    if (w.empty() || w.back() != L'\\') w += L'\\';
    ULARGE_INTEGER a, t;
    if (!GetDiskFreeSpaceExW(w.c_str(), &a, &t, nullptr)) return false;
    avail = a.QuadPart;
    total = t.QuadPart;
    return true;
}

namespace {

// Takes over the handle, also on failure. Once the descriptor exists it owns the handle, so from
// there _close is the right way to release both.
std::FILE* stream_of(HANDLE h, int flags, const char* fmode) {
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        return nullptr;
    }
    std::FILE* f = _fdopen(fd, fmode);
    if (!f) _close(fd);
    return f;
}

}  // namespace

// Opens only a file that exists. A mode starting with neither 'r' nor 'w' is taken as append. The
// resolved path goes to `final`, taken from the open handle and so belonging to the very file
// opened.
std::FILE* open_existing(const std::string& path, const std::string& fmode, std::string& final) {
    const bool plus = fmode.find('+') != std::string::npos;
    DWORD access = 0;
    int flags = 0;
    switch (fmode[0]) {
        case 'r':
            access = GENERIC_READ | (plus ? GENERIC_WRITE : 0);
            flags = plus ? _O_RDWR : _O_RDONLY;
            break;
        case 'w':
            access = GENERIC_WRITE | (plus ? GENERIC_READ : 0);
            flags = plus ? _O_RDWR : _O_WRONLY;
            break;
        default:
            access = GENERIC_WRITE | (plus ? GENERIC_READ : 0);
            flags = (plus ? _O_RDWR : _O_WRONLY) | _O_APPEND;
            break;
    }
    Handle h(CreateFileW(long_path(path).c_str(), access, share_all, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.ok()) return nullptr;
    BY_HANDLE_FILE_INFORMATION i;
    // Devices and pipes are refused here, before anything is changed.
    if (GetFileType(h.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(h.get(), &i) ||
        (i.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return nullptr;
    final = final_of(h.get());
    // Truncation waits until the checks have passed, so a refused file keeps its contents. The new
    // handle stands at offset 0, so setting the end there empties the file.
    if (fmode[0] == 'w' && !SetEndOfFile(h.get())) return nullptr;
    return stream_of(h.release(), flags, fmode.c_str());
}

// CREATE_NEW fails when the name exists, so check and creation are one step and no existing file
// is overwritten.
std::FILE* create_new(const std::string& path, const char* fmode) {
    HANDLE h = CreateFileW(long_path(path).c_str(), GENERIC_READ | GENERIC_WRITE, share_all,
                           nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    return stream_of(h, _O_RDWR, fmode);
}

bool remove_file(const std::string& path) {
    return DeleteFileW(long_path(path).c_str()) != 0;
}

bool set_readonly(const std::string& path, bool on) {
    const std::wstring w = long_path(path);
    DWORD a = GetFileAttributesW(w.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return false;
    DWORD b = on ? (a | FILE_ATTRIBUTE_READONLY) : (a & ~DWORD{FILE_ATTRIBUTE_READONLY});
    // FILE_ATTRIBUTE_NORMAL stands for "no attributes". Clearing the flag on a file that had only
    // that one leaves 0, which is replaced by it.
    if (b == 0) b = FILE_ATTRIBUTE_NORMAL;
    return b == a || SetFileAttributesW(w.c_str(), b) != 0;
}

}  // namespace dosview::win
