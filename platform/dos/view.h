// SPDX-License-Identifier: GPL-3.0-or-later
// Inside the DOS file view: its parts and the one object that holds their
// state. The public interface is dos.h; these are the pieces behind it:
//
//   FolderCache (listing.cpp)  host folders' names and their DOS names, kept
//                              in step with the host; directory searches
//   Drives      (drives.cpp)   the drive mapping (TIVOX_DRIVES), each drive's
//                              current directory, the walk of DOS paths
//   files.cpp                  the DOS API over them: files, searches,
//                              attributes, free space, date, path search
//   shell.cpp                  the built-in command interpreter
//
// The free functions of dos.h reach the state through view().
#pragma once

#ifdef _WIN32
#include "platform/dos/win_fs.h"
#else
#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#endif

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/dos/dos.h"

namespace dosview {

#ifndef _WIN32
// What the listing cache keeps of a folder's stat (win_fs.h on Windows).
using HostStat = struct stat;
using HostDev = dev_t;
using HostIno = ino_t;
#else
using HostDev = uint64_t;
using HostIno = uint64_t;
#endif

// ------------------------------------------------------------ the listing

struct Entry {
    std::string host;                 // host name (UTF-8 or whatever bytes the host has)
    std::string dos;                  // DOS name, code page 850
    bool dir = false;                 // a directory (symbolic links followed)
    bool link = false;                // the entry itself is a symbolic link
    bool gone = false;                // deleted through the view
    unsigned char type = DT_UNKNOWN;  // kind as the folder read reported it
    bool closed = false;              // not for the programs: a link out of every mapped
                                      // folder, or a file of a pseudo file system
};

// A folder's entries, with an index by DOS extension that searches for one
// extension ("*.TVD") use instead of looking at every entry. The index is
// made at the first such search and kept up as entries are appended.
struct Entries : std::vector<Entry> {
    using ExtIndex = std::unordered_map<std::string, std::vector<uint32_t>>;
    // Indices of the entries whose DOS extension is `ext` (upper case,
    // blank-padded to 3), ascending.
    const std::vector<uint32_t>& with_ext(const std::string& ext) const;
    void append(Entry e);

   private:
    mutable std::unique_ptr<ExtIndex> by_ext_;
};

// Entry numbers of a listing by one of the entries' names (host or DOS),
// looked up without a copy of any name: the index holds only numbers. It is
// made at the first lookup (a folder that is only listed never needs it).
class NameIndex {
    struct Ctx {
        const Entries* es = nullptr;
        std::string Entry::*field;
        std::string_view at(uint32_t i) const { return (*es)[i].*field; }
    };
    struct Hash {
        using is_transparent = void;
        const Ctx* c;
        std::size_t operator()(std::string_view s) const {
            return std::hash<std::string_view>{}(s);
        }
        std::size_t operator()(uint32_t i) const { return (*this)(c->at(i)); }
    };
    struct Eq {
        using is_transparent = void;
        const Ctx* c;
        bool operator()(uint32_t a, uint32_t b) const { return c->at(a) == c->at(b); }
        bool operator()(std::string_view s, uint32_t i) const { return s == c->at(i); }
        bool operator()(uint32_t i, std::string_view s) const { return s == c->at(i); }
    };

   public:
    explicit NameIndex(std::string Entry::*field)
        : ctx_(std::make_unique<Ctx>(Ctx{nullptr, field})),
          set_(0, Hash{ctx_.get()}, Eq{ctx_.get()}) {}
    // Empties the index; it is made from the live entries of `es` when needed.
    void reset(const Entries* es) {
        set_.clear();
        ctx_->es = es;
        built_ = false;
    }
    // Adds entry `i`; an entry of the same name already there stays.
    void insert(uint32_t i) {
        if (built_) set_.insert(i);
    }
    // Removes entry `i` (its name must be unchanged since it was added).
    void erase(uint32_t i) {
        if (built_) set_.erase(i);
    }
    // The entry of that name, or -1.
    long find(std::string_view name) const;
    bool contains(std::string_view name) const { return find(name) >= 0; }

   private:
    std::unique_ptr<Ctx> ctx_;
    mutable std::unordered_set<uint32_t, Hash, Eq> set_;
    mutable bool built_ = false;
};

// The names of one host folder. The entry vector is shared with the searches
// begun on it (their snapshot): entries are only ever appended to it or marked
// gone while it is shared, so a search sees what was there when it began,
// less what has been deleted since.
struct Listing {
    std::string path;
    bool root = false;  // a drive's root: no "." and ".."
    HostDev dev = 0;
    HostIno ino = 0;
    timespec mtime{};
    // Clock reading taken just before the names were last read from the host;
    // zero after the view changed the folder itself. Settled: the folder's time
    // stamp lies so far before that reading that any later change must carry
    // another one, so an unchanged stamp is proof enough of unchanged names.
    timespec verified{};
    bool settled = false;
    bool truncated = false;
    bool local = false;                // a local file system: a watch tells of every change
    std::shared_ptr<Entries> entries;  // "." and ".." first (not in a root), then by host
                                       // name, then the names created through the view
    NameIndex by_dos{&Entry::dos};
    NameIndex by_host{&Entry::host};
    std::size_t live = 0;  // entries not gone, "." and ".." aside
    uint64_t used = 0;
    // The host tells of changes to a watched folder (inotify): the listing is
    // then trusted until an event comes that is not one of the view's own
    // changes, which are expected here ("+name" created, "-name" deleted).
    // On other than local file systems the folder's time stamp must also be
    // unchanged (a change made by another host is not told).
    int watch = -1;
    bool dirty = false;
    std::unordered_multiset<std::string> expected;
};

// A directory search keeps its folder's entry vector (see Listing). A search
// is named in its record by a serial number; the most recent ones are kept,
// and a search whose snapshot has been dropped ends.
// A host file descriptor that closes itself.
class HostFd {
   public:
    explicit HostFd(int fd = -1) : fd_(fd) {}
    HostFd(HostFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    HostFd& operator=(HostFd&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~HostFd();
    int get() const { return fd_; }

   private:
    int fd_;
};

struct Search {
    uint32_t id = 0;
    HostFd dir;              // the folder, for looking at its entries by name alone;
    bool dir_tried = false;  // opened when the first entry is looked at
    std::shared_ptr<const Entries> entries;
    std::string folder;
    uint32_t end = 0;  // entries beyond this came after the search began
    uint64_t used = 0;
};

// The listings of the folders in use and the searches running over them.
class FolderCache {
   public:
    // The listing of a host folder, read again when it has changed; nullptr
    // when the folder cannot be read. The pointer holds until the next call.
    Listing* get(const std::string& path, bool root);
    // The same for a folder of the host's PATH: while the host watches it and
    // has told of no change, it is trusted without a look at the folder
    // itself (the path search looks at every PATH folder for each name).
    Listing* get_path_folder(const std::string& path);
    // The view's own changes, taken into every listing of the folder.
    void removed(const std::string& folder, const std::string& host);
    void created(const std::string& folder, const std::string& host, const std::string& dos);

    uint32_t begin_search(const Listing& l);
    Search* find_search(uint32_t id);
    void end_search(uint32_t id);

    void clear();
    // The mapped folders, canonical; links that resolve outside all of them
    // are closed. Empty: no boundary (C: is the host's root).
    void set_boundary(std::vector<std::string> roots) { roots_ = std::move(roots); }
    bool inside(const std::string& canonical_path) const;
    bool has_boundary() const { return !roots_.empty(); }
    // A new call of the view's API: the host's news of folder changes are
    // taken in at its first use of a listing (once per call, not per folder).
    void new_call() {
        news_pending_ = true;
        seen_.valid = false;
    }
    // A stat of a folder taken in this call (the drive's readiness), used in
    // place of another one of the same folder in the same call.
    void saw(const std::string& path, const HostStat& st) {
        seen_.path = path;
        seen_.st = st;
        seen_.valid = true;
    }

    FolderCache() = default;
    FolderCache(const FolderCache&) = delete;
    FolderCache& operator=(const FolderCache&) = delete;
    ~FolderCache();

   private:
    Listing* get(const std::string& path, bool root, bool trust_watch);
    void took_change(Listing& l, std::string expect);
    void drain_events();
    void drop(std::unordered_map<std::string, Listing>::iterator it);
    void watch(Listing& l, const std::string& key);

    bool stat_folder(const std::string& path, HostStat& st);

    struct Seen {
        bool valid = false;
        std::string path;
        HostStat st{};
    } seen_;
    std::vector<std::string> roots_;
    int notify_fd_ = -2;  // -2: not opened yet, -1: not available
    bool news_pending_ = true;
    std::unordered_map<int, std::vector<std::string>> keys_of_watch_;
    std::unordered_map<std::string, Listing> cache_;
    uint64_t use_clock_ = 0;
    std::vector<Search> searches_;
    uint32_t search_serial_ = 0;
};

// ------------------------------------------------------------- the drives

// The user the view works for: effective ids and supplementary groups,
// taken when the view is (re)started.
struct Identity {
#ifndef _WIN32
    uid_t uid = 0;
    gid_t gid = 0;
    bool real_is_effective = true;  // the kernel's access check uses the real ids
    std::vector<gid_t> groups;
#endif
    void load();
};

struct Drive {
    bool mapped = false;
    std::string root;              // canonical host folder, no trailing '/'
    std::vector<std::string> cwd;  // host names below root
};

// A place a DOS path leads to: a drive and the host names below its root.
struct Place {
    int drive = 0;
    std::vector<std::string> comps;
};

class Drives {
   public:
    Drives(FolderCache& cache, const Identity& id) : cache_(cache), id_(id) {}

    // Reads TIVOX_DRIVES and the host's working directory afresh.
    void load();
    // What load found wrong with the setting.
    const dos_drive_check& problem() const { return problem_; }

    Drive& operator[](int drive) { return drives_[drive]; }
    bool mapped(int drive) const {
        return drive >= 0 && drive < DOS_DRIVES && drives_[drive].mapped;
    }
    // Mapped and its folder can be read ("medium present"); asked of the
    // host once per call of the view's API.
    bool ready(int drive) const;
    void new_call() { ready_seen_.fill(0); }
    int current = 2;

    // Walks a DOS path to the host folder it names. With `last` the final
    // component is left out and returned (for files and new names).
    // Returns 0 or a DOS error code.
    int walk(std::string_view p, Place& pl, std::string* last);
    // The entry named `typed` in a folder (its host path in `folder`);
    // nullptr when it has none.
    const Entry* find_entry(const Place& pl, std::string_view typed, std::string* folder);
    // The existing entry a DOS file name names, with its host path.
    const Entry* resolve_entry(const char* name, std::string& full, int& err);
    // DOS names of the first `n` components of a drive's folder list; false
    // when one of them cannot be named (gone, or its parent unreadable).
    bool dos_components(const Drive& d, const std::vector<std::string>& comps, std::size_t n,
                        std::vector<std::string>& out);
    // A drive's current directory as a DOS path. A folder that has gone away
    // (or cannot be named any more) gives way to the deepest one above it.
    std::string current_path(int drive);

   private:
    int take_drive(std::string_view& p) const;
    bool readable_root(const std::string& root) const;

    FolderCache& cache_;
    const Identity& id_;
    std::array<Drive, DOS_DRIVES> drives_;
    mutable std::array<int8_t, DOS_DRIVES> ready_seen_{};  // 0 not asked, 1 ready, -1 not
    dos_drive_check problem_;
};

#ifndef _WIN32
// Files of pseudo file systems (proc, sys, debugfs, tracefs ...): reading
// them may block or never end, so they are closed to the programs.
bool pseudo_fs(const struct statfs& fs);

// Whether the host's write check of a file of the user's own on the mount of
// the stat `sx` (asked with mount_id_mask) is its mode bits, immutable flag
// and the mount's read-only flag alone (a local file system without a
// permission check of its own). `name` is the file's path (with `at`
// AT_FDCWD) or its name in the folder `at`.
bool plain_mount(const struct statx& sx, int at, const char* name);
#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x00004000U  // mount ids never used again (newer hosts)
#endif
constexpr unsigned mount_id_mask = STATX_MNT_ID | STATX_MNT_ID_UNIQUE;
#endif

// Host path helpers.
std::string join(const std::string& root, const std::vector<std::string>& comps,
                 std::size_t n = SIZE_MAX);
std::string host_file(const std::string& folder, const std::string& name);
std::string canonical(const std::string& p);
std::string dos_path(int drive, const std::vector<std::string>& dos_comps);

// The folders of the host's PATH, for the path search.
class PathFolders {
   public:
    const std::vector<std::string>& get();

   private:
    std::string seen_;
    bool known_ = false;
    std::vector<std::string> dirs_;
};

// --------------------------------------------------------------- the view

struct View {
    View() {
        identity.load();
        drives.load();
    }
    void reset() {
        write_budget = -1;
        cache.clear();
        identity.load();
        drives.load();
    }

    Identity identity;
    FolderCache cache;
    Drives drives{cache, identity};
    PathFolders path;
    std::string found_path;            // dos_searchpath's answer
    dos_console_fn console = nullptr;  // the interpreter's output; nullptr: con_write
    long long write_budget = -1;       // full-disk test hook; negative: off
    // The local time of the last minute converted (file times come in runs).
    time_t minute = -1;
    struct tm minute_tm {};
};

// The one view; made, and the settings read, at its first use.
View& view();

// Sets dos_errno and returns -1.
int fail(int code);

}  // namespace dosview
