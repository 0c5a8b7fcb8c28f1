// SPDX-License-Identifier: GPL-3.0-or-later
// Host files named by the user (the updater's image and dump file) on
// Windows: UTF-8 names opened through the wide file API, only a file on a
// disk read, a symbolic link never written through.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "platform/win_text.h"

namespace plat {

namespace {

using win::wide;

// Finds out what a user's path names and, where that is allowed, turns it into a C stream. The two
// opens first refuse names by their text or attributes, then call CreateFileW, classify the handle
// with describe() and pass it to attach(), which wraps it in a C descriptor and then a FILE. Each
// layer takes over the one below, so closing the stream closes them all. The share mode lets other
// programs read, write or delete the file meanwhile.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

int errno_of(DWORD e) {
    switch (e) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return EACCES;
        case ERROR_DISK_FULL:
            return ENOSPC;
        default:
            return EIO;
    }
}

void describe(HostFile& h, HANDLE f) {
    BY_HANDLE_FILE_INFORMATION i;
    // The type is asked first because GetFileInformationByHandle serves disk entries, not consoles
    // or pipes.
    const DWORD type = GetFileType(f);
    if (type == FILE_TYPE_CHAR) {
        h.kind = FileKind::device;
        return;
    }
    if (type == FILE_TYPE_PIPE) {
        h.kind = FileKind::fifo;
        return;
    }
    if (!GetFileInformationByHandle(f, &i)) {
        h.kind = FileKind::other;
        return;
    }
    h.kind = (i.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? FileKind::folder : FileKind::regular;
    // The size comes in two 32-bit halves, widened before the shift: high 1 and low 5 give
    // 4294967301.
    h.size = (static_cast<uint64_t>(i.nFileSizeHigh) << 32) | i.nFileSizeLow;
    h.links = i.nNumberOfLinks;
}

void attach(HostFile& h, HANDLE f, int flags, const char* mode) {
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(f), flags | _O_BINARY);
    // Until _open_osfhandle succeeds the handle must be closed here; after that _close() closes it
    // too, so the second failure path must not call CloseHandle.
    if (fd < 0) {
        CloseHandle(f);
        errno = EMFILE;
        return;
    }
    h.stream = _fdopen(fd, mode);
    if (!h.stream) {
        int e = errno;
        _close(fd);
        errno = e;
    }
}

// The names Windows opens as devices in every folder.
bool device_name(std::string_view path) {
    // Only the last part of the path counts, without extension or trailing spaces and in capitals:
    // "C:\tmp\com1 .txt" becomes "com1 .txt", "com1 ", "com1" and then "COM1", a device. The colon
    // cuts too, so "C:nul" is caught.
    auto cut = path.find_last_of("/\\:");
    std::string_view base = cut == std::string_view::npos ? path : path.substr(cut + 1);
    base = base.substr(0, base.find('.'));
    while (!base.empty() && (base.back() == ' ')) base.remove_suffix(1);
    std::string up;
    for (char c : base) up += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL" || up == "CONIN$" ||
        up == "CONOUT$")
        return true;
    // COM1 matches; COM0 and COM10 do not.
    return up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '1' &&
           up[3] <= '9';
}

}  // namespace

HostFile open_host_file_read(const char* path) {
    HostFile h;
    if (device_name(path) || std::string_view(path).starts_with("\\\\.\\")) {
        h.kind = FileKind::device;
        return h;
    }
    const std::wstring w = wide(path);
    DWORD attr = GetFileAttributesW(w.c_str());
    // The failure value has all bits set and would pass the folder test, so it is ruled out first.
    // Folders are caught here because CreateFileW refuses them without FILE_FLAG_BACKUP_SEMANTICS.
    if (attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY)) {
        h.kind = FileKind::folder;
        return h;
    }
    HANDLE f = CreateFileW(w.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        errno = errno_of(GetLastError());
        return h;
    }
    describe(h, f);
    if (h.kind != FileKind::regular) {
        CloseHandle(f);
        return h;
    }
    attach(h, f, _O_RDONLY, "rb");
    return h;
}

HostFile open_host_file_write(const char* path) {
    HostFile h;
    if (device_name(path) || std::string_view(path).starts_with("\\\\.\\")) {
        h.kind = FileKind::device;
        errno = EACCES;
        return h;
    }
    const std::wstring w = wide(path);
    // A symbolic link of that name is not written through.
    DWORD attr = GetFileAttributesW(w.c_str());
    if (attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_REPARSE_POINT)) {
        h.kind = FileKind::link;
        errno = ELOOP;
        return h;
    }
    // OPEN_ALWAYS creates a missing file and leaves an existing one's contents alone. Should a
    // link appear after the test above, FILE_FLAG_OPEN_REPARSE_POINT opens the link itself, not
    // its target.
    HANDLE f = CreateFileW(w.c_str(), GENERIC_WRITE, share_all, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        errno = errno_of(GetLastError());
        return h;
    }
    describe(h, f);
    attach(h, f, _O_WRONLY, "wb");
    return h;
}

int64_t host_file_size(std::FILE* f) {
    if (!f) return -1;
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
    LARGE_INTEGER size;
    if (h == INVALID_HANDLE_VALUE || !GetFileSizeEx(h, &size)) return -1;
    return size.QuadPart;
}

bool empty_host_file(std::FILE* f) {
    // Flushed before the cut, or bytes still in the buffer would land in the emptied file later.
    if (!f || std::fflush(f) != 0) return false;
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
    LARGE_INTEGER zero{};
    // SetEndOfFile cuts at the file pointer, so the pointer goes to 0 first.
    if (h == INVALID_HANDLE_VALUE || !SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) ||
        !SetEndOfFile(h)) {
        errno = EIO;
        return false;
    }
    std::rewind(f);
    return true;
}

bool host_entry_exists(const char* path) {
    return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string host_working_folder() {
    // The first call returns the length with the terminator, the second without it: for "C:\tmp"
    // 7, then 6, and the resize drops the spare character.
    DWORD n = GetCurrentDirectoryW(0, nullptr);
    if (n == 0) return {};
    std::wstring w(n, L'\0');
    n = GetCurrentDirectoryW(n, w.data());
    w.resize(n);
    return win::narrow(w);
}

namespace {

// The volume and file index of an entry, links followed.
bool file_id(const char* path, uint64_t& volume, uint64_t& index) {
    // FILE_FLAG_BACKUP_SEMANTICS is what lets a folder be opened.
    HANDLE h = CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION i;
    const bool ok = GetFileInformationByHandle(h, &i) != 0;
    CloseHandle(h);
    volume = i.dwVolumeSerialNumber;
    index = (static_cast<uint64_t>(i.nFileIndexHigh) << 32) | i.nFileIndexLow;
    return ok;
}

}  // namespace

bool same_host_entry(const char* a, const char* b) {
    uint64_t va = 0, ia = 0, vb = 0, ib = 0;
    // A file index is unique only within its volume, so both must agree. A path that cannot be
    // opened equals nothing, not even itself.
    return file_id(a, va, ia) && file_id(b, vb, ib) && va == vb && ia == ib;
}

}  // namespace plat
