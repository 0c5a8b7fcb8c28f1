// SPDX-License-Identifier: GPL-3.0-or-later
// The DOS API of the file view: files, directory searches, attributes,
// drives and current directories, free space, today's date, the path search.
#ifdef _WIN32
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unordered_map>

#include "platform/cp850.h"
#include "platform/dos/names.h"
#include "platform/dos/view.h"
#include "platform/dos/write_fault.h"

using namespace dosview;

int dos_errno = 0;

namespace dosview {

View& view() {
    static View v;
    v.cache.new_call();
    v.drives.new_call();
    return v;
}

#ifdef _WIN32
// Windows answers for the user itself: nothing to take.
void Identity::load() {}
#else
void Identity::load() {
    uid = geteuid();
    gid = getegid();
    real_is_effective = getuid() == uid && getgid() == gid;
    groups.clear();
    // As many as the process has, however many that is.
    for (int tries = 0; tries < 4; ++tries) {
        int n = getgroups(0, nullptr);
        if (n <= 0) break;
        groups.resize(static_cast<std::size_t>(n));
        n = getgroups(n, groups.data());
        if (n >= 0) {
            groups.resize(static_cast<std::size_t>(n));
            break;
        }
        groups.clear();  // the list grew meanwhile: ask again
    }
}

#endif

int fail(int code) {
    dos_errno = code;
    return -1;
}

#ifndef _WIN32
// File systems whose write check for a file's owner is the owner's mode bits
// alone (no permission hook of their own: not a network or FUSE file system,
// not an overlay, not btrfs with its read-only snapshots). An access list
// never applies to the owner, so there the mode bits, the immutable flag and
// the mount's read-only flag decide what the kernel's check decides.
bool plain_permissions(const struct statfs& fs) {
    switch (static_cast<unsigned long>(fs.f_type)) {
        case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 alike
        case XFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
            return (fs.f_flags & ST_RDONLY) == 0;
        default:
            return false;
    }
}

// Whether the mount of a stat (`sx`, asked for mount_id_mask) is plain (see
// above): asked of the host by the path `name`, or, relative to a folder
// (`at`), by the folder when the file is on the folder's mount. Kept for a
// second, so that a mount made read-only meanwhile is soon seen (the kernel
// refuses the writes at once). Hosts that have them give mount ids that are
// never used again; the older ids may be, which the second bounds as well.
bool plain_mount(const struct statx& sx, int at, const char* name) {
    const unsigned kind = sx.stx_mask & mount_id_mask;
    if (kind != STATX_MNT_ID && kind != STATX_MNT_ID_UNIQUE) return false;
    const uint64_t mnt = sx.stx_mnt_id;
    struct Known {
        unsigned kind;
        uint64_t mnt;
        bool plain;
        int64_t until;
    };
    static std::vector<Known> known;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    const int64_t ms = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
    for (const Known& k : known)
        if (k.kind == kind && k.mnt == mnt && ms < k.until) return k.plain;
    struct statfs fs;
    if (at == AT_FDCWD) {
        if (statfs(name, &fs) != 0) return false;
    } else {
        struct statx dir;
        if (statx(at, "", AT_EMPTY_PATH, mount_id_mask, &dir) != 0 ||
            (dir.stx_mask & mount_id_mask) != kind || dir.stx_mnt_id != mnt ||
            fstatfs(at, &fs) != 0)
            return false;
    }
    const bool plain = plain_permissions(fs);
    std::erase_if(
        known, [&](const Known& k) { return (k.kind == kind && k.mnt == mnt) || ms >= k.until; });
    known.push_back({kind, mnt, plain, ms + 1000});
    return plain;
}

#endif

}  // namespace dosview

namespace {

// ------------------------------------------------------------- attributes

#ifndef _WIN32
// Write permission by the mode bits, as DOS's read-only bit means: the
// owner's, the group's (the user's primary or any supplementary group) or
// the others' bit. Root is no exception, so that a file marked read-only
// stays so for root too.
bool user_may_write(const Identity& id, uid_t uid, gid_t gid, mode_t mode) {
    mode_t bit;
    if (uid == id.uid)
        bit = S_IWUSR;
    else if (gid == id.gid || std::find(id.groups.begin(), id.groups.end(), gid) != id.groups.end())
        bit = S_IWGRP;
    else
        bit = S_IWOTH;
    return (mode & bit) != 0;
}

// The write check of a regular file. The mode bits refuse what they refuse;
// what they allow, the kernel is asked about (access lists, read-only mounts,
// the immutable flag, network file systems, security modules), except for a
// file of the user's own on a plain file system whose stat tells that it is
// not immutable, where the kernel's answer is known. The kernel's check
// works with the real ids: when they are not the effective ones it is always
// asked.
bool may_write(const Identity& id, int at, const char* name, const struct statx& sx) {
    if (!user_may_write(id, sx.stx_uid, sx.stx_gid, sx.stx_mode)) return false;
    const bool known = id.real_is_effective && sx.stx_uid == id.uid &&
                       (sx.stx_attributes_mask & STATX_ATTR_IMMUTABLE) != 0 &&
                       (sx.stx_attributes & STATX_ATTR_IMMUTABLE) == 0 && plain_mount(sx, at, name);
    if (known) return true;
    return faccessat(at, name, W_OK, 0) == 0;
}

#endif

struct Info {
    uint8_t attrib = 0;
    uint64_t size = 0;  // in full; the search record caps it at 32 bits
    uint16_t date = 0;
    uint16_t time = 0;
};

void pack_time(time_t t, Info& info) {
    // Time zones change their offset only at whole minutes: one conversion
    // serves every time stamp of the same minute.
    View& v = view();
    const time_t minute = t - ((t % 60) + 60) % 60;
    if (minute != v.minute) {
        localtime_r(&minute, &v.minute_tm);
        v.minute = minute;
    }
    struct tm tm = v.minute_tm;
    tm.tm_sec = static_cast<int>(t - minute);
    int year = tm.tm_year + 1900;
    // The date word holds 1980 to 2107; other years are held at its ends.
    if (year < 1980) {
        info.date = (1 << 5) | 1;
        info.time = 0;
        return;
    }
    if (year > 2107) {
        info.date = static_cast<uint16_t>((127 << 9) | (12 << 5) | 31);
        info.time = static_cast<uint16_t>((23 << 11) | (59 << 5) | 29);
        return;
    }
    info.date = static_cast<uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    info.time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
}

#ifdef _WIN32
// Attributes, size and date of a host entry; false when it cannot be read.
// Read-only, hidden, system and archive are the entry's own attributes; a
// link is followed.
bool entry_info(const std::string& full, const Entry& e, Info& info) {
    win::Facts f;
    if (!win::facts(full, f)) return false;
    info = Info{};
    if (e.closed) {
        // Not for the programs: shown as a system entry, its target never read.
        info.attrib = FA_SYSTEM;
    } else {
        bool dangling = false;
        if (f.link) {
            win::Facts t;
            if (win::facts_followed(full, t))
                f = t;
            else
                dangling = true;
        }
        constexpr uint32_t own =
            FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
        if (dangling) {
            info.attrib = FA_SYSTEM;
        } else if (f.dir()) {
            info.attrib =
                static_cast<uint8_t>(FA_DIREC | (f.attrib & own & ~FILE_ATTRIBUTE_READONLY));
        } else {
            info.attrib = static_cast<uint8_t>((f.attrib & own) |
                                               ((f.attrib & FILE_ATTRIBUTE_ARCHIVE) ? FA_ARCH : 0));
            info.size = f.size;
        }
    }
    pack_time(static_cast<time_t>(f.mtime), info);
    return true;
}

// Opens an existing host file for dos_fopen: only a regular file is taken,
// and only one that lies within the mapped folders (a link may have been put
// in place since the folder was read). "w" modes empty the file only once it
// has passed those checks.
FILE* open_existing(const std::string& full, const std::string& fmode) {
    std::string final;
    FILE* f = win::open_existing(full, fmode, final);
    if (!f)
        return dos_errno = GetLastError() == ERROR_FILE_NOT_FOUND ? DOS_ENOENT : DOS_EACCES,
               nullptr;
    if (view().cache.has_boundary() && !final.empty() && !view().cache.inside(final)) {
        std::fclose(f);
        return dos_errno = DOS_EACCES, nullptr;
    }
    return f;
}

#else
// Attributes, size and date of a host entry; false when it cannot be read.
// `name` is taken relative to the folder `at` (or AT_FDCWD for a full path).
// One stat for an entry that is not a link; a link is followed.
bool entry_info(int at, const char* name, const Entry& e, Info& info) {
    constexpr unsigned want =
        STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_SIZE | STATX_MTIME | mount_id_mask;
    struct statx sx;
    auto get = [&](int flags) { return statx(at, name, flags, want, &sx) == 0; };
    if (e.closed) {
        // Not for the programs: shown as a system entry, its target never read.
        if (!get(AT_SYMLINK_NOFOLLOW)) return false;
        info = Info{};
        info.attrib = FA_SYSTEM;
    } else {
        int follow = 0;
        if (e.link) {
            follow = get(0);
            if (!follow && !get(AT_SYMLINK_NOFOLLOW)) return false;
        } else {
            if (!get(AT_SYMLINK_NOFOLLOW)) return false;
            // Become a link since the folder was read: what it leads to.
            if (S_ISLNK(sx.stx_mode)) {
                struct statx link = sx;
                follow = get(0);
                if (!follow) sx = link;
            }
        }
        info = Info{};
        if (S_ISDIR(sx.stx_mode)) {
            info.attrib = FA_DIREC;
        } else if (S_ISREG(sx.stx_mode)) {
            info.attrib = FA_ARCH;
            if (!may_write(view().identity, at, name, sx)) info.attrib |= FA_RDONLY;
            info.size = sx.stx_size;
        } else {
            // Devices, pipes, sockets, dangling links: not for the programs to
            // open (reading a pipe could wait for ever).
            info.attrib = FA_SYSTEM;
        }
    }
    const std::string& host_name = e.host;
    if (host_name.size() > 1 && host_name[0] == '.' && host_name != "..") info.attrib |= FA_HIDDEN;
    pack_time(static_cast<time_t>(sx.stx_mtime.tv_sec), info);
    return true;
}

bool entry_info(const std::string& full, const Entry& e, Info& info) {
    return entry_info(AT_FDCWD, full.c_str(), e, info);
}

// Whether the open file `fd` (its stat `sx`) is on a pseudo file system. A
// mount's kind never changes, so it is kept by mount where the host gives
// mount ids that are never used again.
bool pseudo_mount(int fd, const struct statx& sx) {
    static std::unordered_map<uint64_t, bool> known;
    const bool unique = (sx.stx_mask & STATX_MNT_ID_UNIQUE) != 0;
    if (unique)
        if (auto it = known.find(sx.stx_mnt_id); it != known.end()) return it->second;
    struct statfs sfs;
    const bool pseudo = fstatfs(fd, &sfs) != 0 || pseudo_fs(sfs);
    if (unique && known.size() < 4096) known.emplace(sx.stx_mnt_id, pseudo);
    return pseudo;
}

// Opens an existing host file for dos_fopen without ever waiting: the open
// does not block (a FIFO put in place meanwhile, a device), and only a
// regular file of an ordinary file system is taken. "w" modes empty the file
// only once it has passed those checks.
FILE* open_existing(const std::string& full, const std::string& fmode) {
    const bool plus = fmode.find('+') != std::string::npos;
    int flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    switch (fmode[0]) {
        case 'r':
            flags |= plus ? O_RDWR : O_RDONLY;
            break;
        case 'w':
            flags |= plus ? O_RDWR : O_WRONLY;
            break;
        default:
            flags |= (plus ? O_RDWR : O_WRONLY) | O_APPEND;
            break;
    }
    int fd = ::open(full.c_str(), flags);
    if (fd < 0) return dos_errno = errno == ENOENT ? DOS_ENOENT : DOS_EACCES, nullptr;
    struct statx sx;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_MNT_ID_UNIQUE, &sx) != 0 ||
        !S_ISREG(sx.stx_mode) || pseudo_mount(fd, sx) ||
        fcntl(fd, F_SETFL, flags & (O_APPEND)) != 0 || (fmode[0] == 'w' && ftruncate(fd, 0) != 0)) {
        ::close(fd);
        return dos_errno = DOS_EACCES, nullptr;
    }
    // The file actually opened must lie within the mapped folders (a link may
    // have been put in place since the folder was read).
    if (view().cache.has_boundary()) {
        char link[64], target[PATH_MAX];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, target, sizeof target - 1);
        if (n > 0 && !view().cache.inside(std::string(target, static_cast<std::size_t>(n)))) {
            ::close(fd);
            return dos_errno = DOS_EACCES, nullptr;
        }
    }
    FILE* f = fdopen(fd, fmode.c_str());
    if (!f) {
        ::close(fd);
        return dos_errno = DOS_EACCES, nullptr;
    }
    return f;
}

#endif

}  // namespace

// ================================================================== API

void dos_reset() {
    view().reset();
}

dos_drive_check dos_check_drives() {
    return view().drives.problem();
}

int dos_getdisk() {
    View& v = view();
    return v.drives.current;
}

int dos_setdisk(int drive) {
    View& v = view();
    if (drive >= 0 && drive < DOS_DRIVES && v.drives[drive].mapped) v.drives.current = drive;
    return DOS_DRIVES;
}

bool dos_drive_mapped(int drive) {
    View& v = view();
    return drive >= 0 && drive < DOS_DRIVES && v.drives[drive].mapped;
}

bool dos_drive_ready(int drive) {
    View& v = view();
    return v.drives.ready(drive);
}

int dos_getcurdir(int drive, char* buf, std::size_t size) {
    View& v = view();
    if (buf && size) buf[0] = 0;
    if (drive < 0 || drive >= DOS_DRIVES || !v.drives[drive].mapped) return fail(DOS_EDRIVE);
    if (!v.drives.ready(drive)) return fail(DOS_ENOTREADY);
    std::string p = v.drives.current_path(drive);
    if (!buf || p.size() + 1 > size) return fail(DOS_EINVAL);
    std::memcpy(buf, p.c_str(), p.size() + 1);
    return 0;
}

int dos_getcwd(char* buf, std::size_t size) {
    View& v = view();
    return dos_getcurdir(v.drives.current, buf, size);
}

int dos_chdir(const char* path) {
    View& v = view();
    if (!path || !*path) return fail(DOS_ENOPATH);
    Place pl;
    if (int err = v.drives.walk(path, pl, nullptr)) return fail(err);
    Drive& d = v.drives[pl.drive];
    std::vector<std::string> names;
    if (!v.drives.dos_components(d, pl.comps, pl.comps.size(), names)) return fail(DOS_ENOPATH);
    // DOS keeps a current directory only as long as its path fits.
    if (dos_path(pl.drive, names).size() + 1 > DOS_MAXDIR) return fail(DOS_ENOPATH);
    // A folder one cannot read is no place to be.
    if (!v.cache.get(join(d.root, pl.comps), pl.comps.empty())) return fail(DOS_EACCES);
    d.cwd = std::move(pl.comps);
    return 0;
}

int dos_getdfree(int drive, dos_dfree* out) {
    View& v = view();
    if (drive == -1) drive = v.drives.current;
    if (!out || drive < 0 || drive >= DOS_DRIVES || !v.drives[drive].mapped)
        return fail(DOS_EDRIVE);
    if (!v.drives.ready(drive)) return fail(DOS_ENOTREADY);
    std::string where = join(v.drives[drive].root, v.drives[drive].cwd);
#ifdef _WIN32
    uint64_t avail = 0, total = 0;
    if (!win::free_space(where, avail, total) &&
        !win::free_space(v.drives[drive].root, avail, total))
        return fail(DOS_ENOTREADY);
#else
    struct statvfs vfs;
    if (statvfs(where.c_str(), &vfs) != 0 && statvfs(v.drives[drive].root.c_str(), &vfs) != 0)
        return fail(DOS_ENOTREADY);
    uint64_t avail = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    uint64_t total = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
#endif
    // Clusters of one 512-byte sector; byte counts held at 2^31 - 1024 so that
    // neither the product nor a rounding up to kilobytes can wrap.
    constexpr uint64_t cap = 0x7FFFFC00;
    out->bytes_per_sector = 512;
    out->sectors_per_cluster = 1;
    out->avail_clusters = static_cast<uint32_t>(std::min(avail, cap) / 512);
    out->total_clusters = static_cast<uint32_t>(std::min(total, cap) / 512);
    return 0;
}

void dos_getdate(dos_date* d) {
    if (!d) return;
    time_t t = time(nullptr);
    struct tm tm {};
    localtime_r(&t, &tm);
    d->year = tm.tm_year + 1900;
    d->month = tm.tm_mon + 1;
    d->day = tm.tm_mday;
    d->dayofweek = tm.tm_wday;
}

int dos_findfirst(const char* pattern, dos_find* f, int attrib) {
    View& v = view();
    if (!f || !pattern) return fail(DOS_EINVAL);
    *f = dos_find{};
    std::string_view p = pattern;
    auto cut = p.find_last_of("\\/");
    if (cut == std::string_view::npos && p.size() >= 2 && p[1] == ':') cut = 1;
    std::string_view dir_part = cut == std::string_view::npos ? "" : p.substr(0, cut + 1);
    std::string_view name_part = cut == std::string_view::npos ? p : p.substr(cut + 1);
    if (name_part.empty()) return fail(DOS_ENOENT);
    Place pl;
    std::string dir(dir_part);
    if (dir.size() > 1 && (dir.back() == '\\' || dir.back() == '/') && dir[dir.size() - 2] != ':')
        dir.pop_back();  // "A\B\" -> "A\B"; "\" and "C:\" stay
    if (int err = v.drives.walk(dir, pl, nullptr)) return fail(err);
    std::string folder = join(v.drives[pl.drive].root, pl.comps);
    const Listing* l = v.cache.get(folder, pl.comps.empty());
    if (!l) return fail(DOS_EACCES);
    f->search = v.cache.begin_search(*l);
    f->next = 0;
    f->mask = static_cast<uint8_t>(attrib);
    auto pat = fcb_pattern(name_part);
    std::memcpy(f->pat, pat.data(), 11);
    return dos_findnext(f);
}

int dos_findnext(dos_find* f) {
    View& v = view();
    if (!f) return fail(DOS_EINVAL);
    Search* s = f->search ? v.cache.find_search(f->search) : nullptr;
    if (!s) return fail(DOS_ENOMORE);
    const Entries& es = *s->entries;
    const std::string& folder = s->folder;
    std::array<char, 11> pat;
    std::memcpy(pat.data(), f->pat, 11);
    // The volume label is never found; only the entry kinds the mask names
    // are found besides ordinary files.
    const uint8_t special = FA_HIDDEN | FA_SYSTEM | FA_DIREC;
    // A pattern with a fixed extension looks only at the entries that have it.
    const std::vector<uint32_t>* only = nullptr;
    std::vector<uint32_t>::const_iterator at;
    if (pat[8] != '?' && pat[9] != '?' && pat[10] != '?') {
        only = &es.with_ext(std::string(pat.data() + 8, 3));
        at = std::lower_bound(only->begin(), only->end(), f->next);
    }
    for (uint32_t i = f->next; i < s->end; ++i) {
        if (only) {
            if (at == only->end() || *at >= s->end) break;
            i = *at++;
        }
        const Entry& e = es[i];
        if (e.gone || !fcb_match(pat, fcb_name(e.dos))) continue;
        Info info;
#ifndef _WIN32
        if (!s->dir_tried) {
            s->dir_tried = true;
            s->dir = HostFd(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        }
#endif
        if (s->dir.get() >= 0) {
#ifndef _WIN32
            if (!entry_info(s->dir.get(), e.host.c_str(), e, info)) continue;
#endif
        } else {
            std::string full = e.host == "." ? folder
                               : e.host == ".."
                                   ? folder.substr(0, std::max<std::size_t>(1, folder.rfind('/')))
                                   : host_file(folder, e.host);
            if (!entry_info(full, e, info)) continue;
        }
        if (info.attrib & special & ~f->mask) continue;
        f->attrib = info.attrib;
        f->size = info.size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(info.size);
        f->host_size = info.size;
        f->date = info.date;
        f->time = info.time;
        std::memset(f->name, 0, sizeof f->name);
        std::memcpy(f->name, e.dos.data(), std::min<std::size_t>(e.dos.size(), 12));
        f->next = i + 1;
        return 0;
    }
    f->next = s->end;
    v.cache.end_search(f->search);  // its snapshot is no longer needed
    return fail(DOS_ENOMORE);
}

// The folders of the host's PATH, made canonical once for each value of PATH
// (their listings are cached like any other folder's).
const std::vector<std::string>& PathFolders::get() {
    const char* env = std::getenv("PATH");
    std::string_view pv = env ? env : "";
    if (known_ && pv == seen_) return dirs_;
    known_ = true;
    seen_ = pv;
    dirs_.clear();
    std::size_t i = 0;
#ifdef _WIN32
    constexpr char sep = ';';
#else
    constexpr char sep = ':';
#endif
    while (i <= pv.size()) {
        auto j = pv.find(sep, i);
        if (j == std::string_view::npos) j = pv.size();
        std::string dir(pv.substr(i, j - i));
        i = j + 1;
#ifdef _WIN32
        if (!win::absolute_path(dir)) continue;  // relative parts would follow the cwd
#else
        if (dir.empty() || dir[0] != '/') continue;  // relative parts would follow the cwd
#endif
        dir = canonical(dir);
        if (std::find(dirs_.begin(), dirs_.end(), dir) == dirs_.end()) dirs_.push_back(dir);
    }
    return dirs_;
}

const char* dos_searchpath(const char* name) {
    View& v = view();
    std::string& found = v.found_path;
    if (!name || !*name) return nullptr;
    std::string full;
    int err;
    if (const Entry* e = v.drives.resolve_entry(name, full, err)) {
        if (e->dir) return nullptr;
        const std::string dos = e->dos;  // the walk below may renew the listing
        // The DOS path of the place found.
        std::string_view p = name;
        Place pl;
        std::string last;
        v.drives.walk(p, pl, &last);
        std::vector<std::string> names;
        v.drives.dos_components(v.drives[pl.drive], pl.comps, pl.comps.size(), names);
        found = dos_path(pl.drive, names);
        if (found.back() != '\\') found += '\\';
        found += dos;
        return found.c_str();
    }
    std::string_view n = name;
    if (n.find_first_of("\\/:") != std::string_view::npos) return nullptr;
    std::string want = normal_name(n);
    if (want.empty()) return nullptr;
    for (const std::string& dir : v.path.get()) {
        const Listing* l = v.cache.get_path_folder(dir);
        if (!l) continue;
        long at = l->by_dos.find(want);
        if (at < 0 || (*l->entries)[at].dir) continue;
        found = cp850::from_utf8(host_file(dir, (*l->entries)[at].host), '_');
        return found.c_str();
    }
    return nullptr;
}

int dos_remove(const char* name) {
    View& v = view();
    std::string full;
    int err;
    const Entry* e = v.drives.resolve_entry(name, full, err);
    if (!e) return fail(err);
    Info info;
    // A link out of the mapped folders stays as it is, like what it leads to.
    if (e->dir || e->closed || !entry_info(full, *e, info) || (info.attrib & FA_DIREC))
        return fail(DOS_EACCES);
    if (info.attrib & FA_RDONLY) return fail(DOS_EACCES);
    std::string folder = full.substr(0, std::max<std::size_t>(1, full.rfind('/')));
    const std::string host = e->host;
#ifdef _WIN32
    if (!win::remove_file(full)) return fail(DOS_EACCES);
#else
    if (unlink(full.c_str()) != 0) return fail(DOS_EACCES);
#endif
    v.cache.removed(folder, host);
    return 0;
}

int dos_getattr(const char* name) {
    View& v = view();
    std::string full;
    int err;
    const Entry* e = v.drives.resolve_entry(name, full, err);
    if (!e) return fail(err);
    Info info;
    if (!entry_info(full, *e, info)) return fail(DOS_ENOENT);
    return info.attrib;
}

int dos_setattr(const char* name, uint8_t attrib) {
    View& v = view();
    std::string full;
    int err;
    const Entry* e = v.drives.resolve_entry(name, full, err);
    if (!e) return fail(err);
    if (e->closed) return fail(DOS_EACCES);  // chmod would reach through the link
#ifdef _WIN32
    win::Facts f;
    if (!win::facts_followed(full, f)) return fail(DOS_ENOENT);
    if (f.dir()) return 0;  // a folder's attribute byte means nothing here
    if (!win::set_readonly(full, (attrib & FA_RDONLY) != 0)) return fail(DOS_EACCES);
    return 0;
#else
    struct stat st;
    if (stat(full.c_str(), &st) != 0) return fail(DOS_ENOENT);
    if (S_ISDIR(st.st_mode)) return 0;  // a folder's attribute byte means nothing here
    if (!S_ISREG(st.st_mode)) return fail(DOS_EACCES);
    mode_t mode = st.st_mode & 07777;
    mode = (attrib & FA_RDONLY) ? (mode & ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH)) : (mode | S_IWUSR);
    if (chmod(full.c_str(), mode) != 0) return fail(DOS_EACCES);
    return 0;
#endif
}

FILE* dos_fopen(const char* name, const char* mode) {
    View& v = view();
    if (!name || !mode) return dos_errno = DOS_EINVAL, nullptr;
    std::string_view m = mode;
    bool write = m.find_first_of("wa+") != std::string_view::npos;
    bool create = m.find_first_of("wa") != std::string_view::npos;
    char base = m.empty() ? 'r' : m[0];
    if (base != 'r' && base != 'w' && base != 'a') return dos_errno = DOS_EINVAL, nullptr;
    std::string fmode(1, base);
    fmode += 'b';
    if (m.find('+') != std::string_view::npos) fmode += '+';

    Place pl;
    std::string last, folder;
    if (int err = v.drives.walk(name, pl, &last)) return dos_errno = err, nullptr;
    const Entry* e = v.drives.find_entry(pl, last, &folder);
    if (e) {
        std::string full = host_file(folder, e->host);
        Info info;
        if (!entry_info(full, *e, info)) return dos_errno = DOS_ENOENT, nullptr;
        if (info.attrib & (FA_DIREC | FA_SYSTEM)) return dos_errno = DOS_EACCES, nullptr;
        if (write && (info.attrib & FA_RDONLY)) return dos_errno = DOS_EACCES, nullptr;
        FILE* f = open_existing(full, fmode);
        if (!f) return nullptr;
        if (write && !(f = maybe_fault(f, fmode.c_str()))) dos_errno = DOS_EACCES;
        return f;  // size and time are read afresh at each search; the names stay
    }
    if (!create) return dos_errno = DOS_ENOENT, nullptr;
    // A new file: its host name is the DOS name in upper case.
    std::string dos = normal_name(last);
    if (dos.empty() || !valid_83(dos)) return dos_errno = DOS_EINVAL, nullptr;
    std::string full = host_file(folder, cp850::to_utf8(dos));
    const char* fdmode = fmode.c_str()[0] == 'r' ? "r+b" : fmode.c_str();
#ifdef _WIN32
    // A device name (CON, NUL, COM1.TXT ...) is never created; a new file
    // never writes over one the view shows under another name.
    if (win::reserved_name(dos)) return dos_errno = DOS_EACCES, nullptr;
    FILE* f = win::create_new(full, fdmode);
    if (!f) return dos_errno = DOS_EACCES, nullptr;
    v.cache.created(folder, cp850::to_utf8(dos), dos);
#else
    // O_EXCL: never write over a host file that the view shows under another
    // name (e.g. one of two names differing only in case).
    int fd = ::open(full.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) return dos_errno = DOS_EACCES, nullptr;
    v.cache.created(folder, cp850::to_utf8(dos), dos);
    FILE* f = fdopen(fd, fdmode);
    if (!f) {
        ::close(fd);
        return dos_errno = DOS_EACCES, nullptr;
    }
#endif
    if (!(f = maybe_fault(f, fdmode))) dos_errno = DOS_EACCES;
    return f;
}

long long dos_filesize(const char* name) {
    View& v = view();
    std::string full;
    int err;
    const Entry* e = v.drives.resolve_entry(name, full, err);
    if (!e) return fail(err);
    Info info;
    if (!entry_info(full, *e, info)) return fail(DOS_ENOENT);
    if (info.attrib & (FA_DIREC | FA_SYSTEM)) return fail(DOS_EACCES);
    return static_cast<long long>(info.size);
}

dos_file dos_open(const char* name, const char* mode) {
    return dos_file(dos_fopen(name, mode));
}

std::string dos_resolve(const char* dos_path, bool allow_new) {
    View& v = view();
    if (!dos_path) return {};
    Place pl;
    std::string last, folder;
    if (v.drives.walk(dos_path, pl, &last)) return {};
    std::string n = normal_name(last);
    if (last.empty() || n == "." || n == "..") {
        // A folder: walk the whole path.
        if (v.drives.walk(dos_path, pl, nullptr)) return {};
        return join(v.drives[pl.drive].root, pl.comps);
    }
    if (const Entry* e = v.drives.find_entry(pl, last, &folder))
        return e->closed ? std::string() : host_file(folder, e->host);
    if (!allow_new || n.empty() || !valid_83(n)) return {};
    return host_file(folder, cp850::to_utf8(n));
}
