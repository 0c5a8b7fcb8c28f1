// SPDX-License-Identifier: GPL-3.0-or-later
// The listing cache of the DOS file view: the names of host folders and
// their DOS names, read again when another program changes a folder; the
// view's own creations and deletions are taken into the cached listing.
//
// A DOS name once handed out keeps naming the same host file while that file
// and the listing of its folder exist: a program holds lists of names (the
// file list of tivoxcom) and deletes by them. So a folder read again keeps
// the names of the host files it had, and a name that comes (made through
// the view or by another program) takes its own name where free, or the next
// free alias. A first reading (the view started anew) names the folder as
// dos_names does: the same contents give the same names, though the case
// twins of a folder may then be numbered otherwise than in the listing that
// grew while the view ran.
#ifdef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "platform/dos/names.h"
#include "platform/dos/view.h"

namespace dosview {

namespace {

// A listing holds at most this many entries; a larger folder shows the first
// ones by host name.
constexpr std::size_t max_entries = 100000;
constexpr std::size_t max_cached = 128;
constexpr std::size_t max_searches = 64;

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

#ifdef _WIN32
timespec now_real() {
    FILETIME ft;
    GetSystemTimePreciseAsFileTime(&ft);
    const int64_t t =
        ((static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) - 116444736000000000LL;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(t / 10000000LL);
    ts.tv_nsec = static_cast<long>((t % 10000000LL) * 100);
    return ts;
}

bool host_stat(const std::string& path, HostStat& st) {
    return win::stat_folder(path, st);
}
#else
timespec now_real() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

bool host_stat(const std::string& path, HostStat& st) {
    return stat(path.c_str(), &st) == 0;
}
#endif

// Host time stamps come from a clock that runs in ticks, and a file system
// may keep them coarser still (whole seconds, two seconds, 10 ms), so two
// changes close together can carry the same stamp. A listing is trusted on
// its stamp alone once its names were read later than the stamp by more than
// that granularity: the tick of the clock plus the coarsest step the stamp
// itself can have (a stamp of 12.340000000 s may come from a 10 ms file
// system), or three seconds for stamps in whole seconds.
int64_t stamp_margin(const timespec& mtime) {
#ifdef _WIN32
    // The system clock's tick on Windows (15.6 ms unless a program asks for less).
    static const int64_t tick = 16'000'000;
#else
    static const int64_t tick = [] {
        timespec res{};
        if (clock_getres(CLOCK_REALTIME_COARSE, &res) != 0) return int64_t{10'000'000};
        return std::clamp<int64_t>(res.tv_sec * 1'000'000'000LL + res.tv_nsec, 1'000'000,
                                   100'000'000);
    }();
#endif
    if (mtime.tv_nsec == 0) return 3'000'000'000LL;
    int64_t step = 1;
    for (long n = mtime.tv_nsec; n % 10 == 0; n /= 10) step *= 10;
    return step + 3 * tick;
}

bool is_settled(const timespec& mtime, const timespec& verified) {
    if (verified.tv_sec == 0 && verified.tv_nsec == 0) return false;
    int64_t d = (static_cast<int64_t>(verified.tv_sec) - mtime.tv_sec) * 1'000'000'000LL +
                (verified.tv_nsec - mtime.tv_nsec);
    return d >= stamp_margin(mtime);
}

void index_entries(Listing& l) {
    const Entries& es = *l.entries;
    l.by_dos.reset(&es);
    l.by_host.reset(&es);
    l.live = 0;
    for (const Entry& e : es)
        if (!e.gone && e.host != "." && e.host != "..") ++l.live;
}

// The names `prev` (an earlier listing of the same folder) handed out stay
// with the host names still there; the others keep their fresh names where
// free, else take the next free alias. `dos` holds the fresh names of `names`.
void keep_names(const Listing& prev, const std::vector<std::string>& names,
                std::vector<std::string>& dos) {
    const std::size_t n = names.size();
    std::vector<bool> kept(n);
    bool changed = false;
    auto keep = [&](std::size_t i, const std::string& had) {
        kept[i] = true;
        if (dos[i] != had) {
            dos[i] = had;
            changed = true;
        }
    };
    // Both come sorted by host name, the listing's entries up to the first
    // one that the view created out of that order: those are merged, the rest
    // (the view's later creations) looked up.
    const Entries& es = *prev.entries;
    std::size_t j = 0;
    while (j < es.size() && (es[j].host == "." || es[j].host == "..")) ++j;
    std::size_t run_end = j;
    for (const std::string* last = nullptr; run_end < es.size(); ++run_end) {
        if (last && es[run_end].host < *last) break;
        last = &es[run_end].host;
    }
    std::unordered_map<std::string_view, const std::string*> rest;
    for (std::size_t k = run_end; k < es.size(); ++k)
        if (!es[k].gone) rest.emplace(es[k].host, &es[k].dos);
    for (std::size_t i = 0; i < n; ++i) {
        while (j < run_end && (es[j].gone || es[j].host < names[i])) ++j;
        if (j < run_end && es[j].host == names[i]) {
            keep(i, es[j].dos);
        } else if (!rest.empty()) {
            auto r = rest.find(names[i]);
            if (r != rest.end()) keep(i, *r->second);
        }
    }
    // Unchanged, the names are the fresh ones, all different.
    if (!changed) return;
    std::unordered_set<std::string_view> taken;
    taken.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        if (kept[i]) taken.insert(dos[i]);
    std::vector<std::size_t> clash;
    for (std::size_t i = 0; i < n; ++i)
        if (!kept[i] && !dos[i].empty() && !taken.insert(dos[i]).second) clash.push_back(i);
    for (std::size_t i : clash) {
        dos[i] = free_alias(names[i], [&](std::string_view a) { return taken.count(a) > 0; });
        if (!dos[i].empty()) taken.insert(dos[i]);
    }
}

// What one read of a host folder gives: the folder's own stat, the clock
// just before its names were read, and its names in the host's order, each
// with its kind as the read reports it (DT_REG, DT_DIR, DT_LNK for a link or
// junction, or DT_UNKNOWN where the read does not tell).
struct FolderRead {
    HostStat st{};
    timespec before{};
    bool local = false;  // a local file system: a watch tells of every change
    std::vector<std::string> names;
    std::vector<unsigned char> types;
};

// Makes `l` from a folder read: the names by host name (the first
// max_entries of them), "." and ".." first unless the folder is a drive's
// root, and their DOS names; with `prev`, an earlier listing of the same
// folder, the names it handed out are kept. `settle` completes each entry
// from what the host says of it (a folder, a link, closed to the programs);
// it gets the entry with its host name, DOS name and kind.
template <class Settle>
void make_listing(const std::string& path, bool root, FolderRead& r, const Listing* prev,
                  Listing& l, Settle&& settle) {
    std::vector<std::string>& names = r.names;
    std::vector<unsigned char>& types = r.types;
    {
        // By host name; the kinds follow their names.
        std::vector<uint32_t> order(names.size());
        for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(),
                  [&](uint32_t a, uint32_t b) { return names[a] < names[b]; });
        std::vector<std::string> sorted(names.size());
        std::vector<unsigned char> sorted_types(names.size());
        for (std::size_t i = 0; i < order.size(); ++i) {
            sorted[i] = std::move(names[order[i]]);
            sorted_types[i] = types[order[i]];
        }
        names = std::move(sorted);
        types = std::move(sorted_types);
    }
    const bool truncated = names.size() > max_entries;
    if (truncated) {
        names.resize(max_entries);
        types.resize(max_entries);
    }

    l = Listing{};
    l.path = path;
    l.root = root;
    l.dev = r.st.st_dev;
    l.ino = r.st.st_ino;
    l.mtime = r.st.st_mtim;
    l.verified = r.before;
    l.settled = is_settled(l.mtime, l.verified);
    l.truncated = truncated;
    l.local = r.local;
    l.entries = std::make_shared<Entries>();
    Entries& es = *l.entries;

    if (!root) {
        es.push_back({".", ".", true, false, false, DT_DIR});
        es.push_back({"..", "..", true, false, false, DT_DIR});
    }
    auto dos = dos_names(names);
    if (prev && prev->dev == l.dev && prev->ino == l.ino && prev->live > 0)
        keep_names(*prev, names, dos);
    es.reserve(es.size() + names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (dos[i].empty()) continue;
        Entry e{std::move(names[i]), std::move(dos[i]), false, false, false, types[i]};
        settle(e);
        es.push_back(std::move(e));
    }
    index_entries(l);
}

#ifdef _WIN32
// The kind of an entry as the folder read reports it.
unsigned char kind_of(const win::Facts& f) {
    return f.link ? DT_LNK : f.dir() ? DT_DIR : DT_REG;
}

// A folder's names on Windows: one read of the folder gives every name with
// its attributes, size and time, so no entry needs a look of its own except
// a symbolic link or junction, whose target decides whether it is entered.
bool read_listing(const std::string& path, bool root, Listing& l, const FolderCache& fc,
                  const Listing* prev) {
    FolderRead r;
    if (!win::stat_folder(path, r.st) || !S_ISDIR(r.st.st_mode)) return false;
    r.before = now_real();
    std::vector<win::Found> found;
    if (!win::list_folder(path, found)) return false;
    r.names.reserve(found.size());
    r.types.reserve(found.size());
    for (win::Found& f : found) {
        r.names.push_back(std::move(f.name));
        r.types.push_back(kind_of(f.facts));
    }
    found = {};
    make_listing(path, root, r, prev, l, [&](Entry& e) {
        e.dir = e.type == DT_DIR;
        e.link = e.type == DT_LNK;
        // A device name is never opened, whatever the folder holds.
        if (win::reserved_name(e.host)) {
            e.closed = true;
            e.dir = false;
        } else if (e.link) {
            // Where the link leads: out of every mapped folder it is closed
            // (neither entered nor opened); a link to nowhere is no folder.
            const std::string full = host_file(path, e.host);
            const std::string target = win::final_path(full);
            win::Facts t;
            if (target.empty() || !win::facts_followed(full, t)) {
                e.dir = false;
            } else if (!fc.inside(target)) {
                e.closed = true;
                e.dir = false;
            } else {
                e.dir = t.dir();
            }
        }
    });
    return true;
}

// Reads the folder's names again and tells whether they are still those of
// the listing; the DOS names then stay as they are.
bool still_the_same(Listing& l) {
    if (l.truncated) return false;
    const timespec before = now_real();
    std::vector<win::Found> found;
    if (!win::list_folder(l.path, found) || found.size() != l.live) return false;
    for (const win::Found& f : found) {
        long at = l.by_host.find(f.name);
        if (at < 0) return false;
        const Entry& have = (*l.entries)[at];
        if (have.type != kind_of(f.facts)) return false;
    }
    l.verified = before;
    l.settled = is_settled(l.mtime, l.verified);
    return true;
}

#else
// File systems whose every change passes through this host, so that a watch
// tells of all of them (not so on network file systems or overlays, whose
// changes may come from elsewhere).
bool local_fs(const struct statfs& fs) {
    switch (static_cast<unsigned long>(fs.f_type)) {
        case EXT4_SUPER_MAGIC:
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case F2FS_SUPER_MAGIC:
            return true;
        default:
            return false;
    }
}

// Reads a host folder into `l`. With `prev`, an earlier listing of the same
// path, the names it handed out are kept (when it is the same folder still).
bool read_listing(const std::string& path, bool root, Listing& l, const FolderCache& fc,
                  const Listing* prev) {
    FolderRead r;
    if (stat(path.c_str(), &r.st) != 0 || !S_ISDIR(r.st.st_mode)) return false;
    struct statfs sfs;
    const bool have_fs = statfs(path.c_str(), &sfs) == 0;
    const bool pseudo_folder = have_fs && pseudo_fs(sfs);
    r.local = have_fs && local_fs(sfs);
    r.before = now_real();
    DIR* d = opendir(path.c_str());
    if (!d) return false;
    while (dirent* e = readdir(d)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        r.names.emplace_back(n);
        r.types.push_back(e->d_type);
    }
    closedir(d);
    const std::string base = path == "/" ? std::string() : path;
    make_listing(path, root, r, prev, l, [&](Entry& e) {
        if (e.type == DT_REG || e.type == DT_DIR) {  // no stat needed
            e.dir = e.type == DT_DIR;
            e.closed = pseudo_folder && !e.dir;
            return;
        }
        std::string full = base + "/" + e.host;
        struct stat est;
        if (lstat(full.c_str(), &est) == 0) {
            e.link = S_ISLNK(est.st_mode);
            if (e.link && stat(full.c_str(), &est) != 0) est.st_mode = 0;
            e.dir = S_ISDIR(est.st_mode);
        }
        e.closed = pseudo_folder && !e.dir;
        if (e.link && est.st_mode != 0) {
            // Where the link leads: out of every mapped folder, or to a file of
            // a pseudo file system, it is closed (neither entered nor opened).
            char target[PATH_MAX];
            struct statfs tfs;
            if (!realpath(full.c_str(), target) || !fc.inside(target) ||
                (!e.dir && statfs(target, &tfs) == 0 && pseudo_fs(tfs))) {
                e.closed = true;
                e.dir = false;
            }
        }
    });
    return true;
}

// Reads the folder's names again (names and kinds only) and tells whether
// they are still those of the listing; the DOS names then stay as they are.
bool still_the_same(Listing& l) {
    if (l.truncated) return false;
    const timespec before = now_real();
    DIR* d = opendir(l.path.c_str());
    if (!d) return false;
    std::size_t n = 0;
    bool same = true;
    while (dirent* e = readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        long at = l.by_host.find(name);
        if (++n > l.live || at < 0) {
            same = false;
            break;
        }
        const Entry& have = (*l.entries)[at];
        if (e->d_type != DT_UNKNOWN && have.type != DT_UNKNOWN && e->d_type != have.type) {
            same = false;
            break;
        }
    }
    closedir(d);
    if (!same || n != l.live) return false;
    l.verified = before;
    l.settled = is_settled(l.mtime, l.verified);
    return true;
}

#endif

// Cache key of a folder: the same host folder may be one drive's root (no
// "." and "..") and another drive's subfolder.
std::string key_of(const std::string& path, bool root) {
    return (root ? "R" : "S") + path;
}

}  // namespace

HostFd::~HostFd() {
    if (fd_ >= 0) close(fd_);
}

FolderCache::~FolderCache() {
#ifndef _WIN32
    if (notify_fd_ >= 0) close(notify_fd_);
#endif
}

// A watch on the folder, set before its names are read, so that every change
// after the read is told. -1 when the host cannot watch it; the listing then
// relies on the folder's time stamp and a second read (see is_settled).
void FolderCache::watch(Listing& l, const std::string& key) {
#ifdef _WIN32
    // No watch on Windows: the folder's time stamp and a second read decide.
    (void)l;
    (void)key;
    notify_fd_ = -1;
#else
    if (notify_fd_ == -2) notify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notify_fd_ < 0) return;
    l.watch = inotify_add_watch(notify_fd_, l.path.c_str(),
                                IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                    IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    if (l.watch >= 0) keys_of_watch_[l.watch].push_back(key);
#endif
}

void FolderCache::drop(std::unordered_map<std::string, Listing>::iterator it) {
    if (int wd = it->second.watch; wd >= 0) {
        auto w = keys_of_watch_.find(wd);
        if (w != keys_of_watch_.end()) {
            auto& keys = w->second;
            keys.erase(std::remove(keys.begin(), keys.end(), it->first), keys.end());
            if (keys.empty()) {
#ifndef _WIN32
                inotify_rm_watch(notify_fd_, wd);
#endif
                keys_of_watch_.erase(w);
            }
        }
    }
    cache_.erase(it);
}

// Takes in the changes the host has told of since the last call. A change
// the view made itself is crossed off its listing's expectations; any other
// makes the listing dirty (read again at its next use).
void FolderCache::drain_events() {
    if (notify_fd_ < 0 || keys_of_watch_.empty()) return;
#ifndef _WIN32
    alignas(inotify_event) char buf[16384];
    for (;;) {
        ssize_t n = read(notify_fd_, buf, sizeof buf);
        if (n <= 0) return;
        // A read gives every queued event that fits: with room left for
        // another one of the longest, the queue was empty after it.
        const bool emptied =
            static_cast<std::size_t>(n) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof buf;
        for (ssize_t at = 0; at < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            if (ev->mask & IN_Q_OVERFLOW) {
                for (auto& [key, l] : cache_)
                    if (l.watch >= 0) l.dirty = true;
                continue;
            }
            auto w = keys_of_watch_.find(ev->wd);
            if (w == keys_of_watch_.end()) continue;
            std::string tag;
            if (ev->mask & (IN_CREATE | IN_MOVED_TO)) tag = "+";
            if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) tag = "-";
            if (!tag.empty() && ev->len) tag += ev->name;
            for (const std::string& key : w->second) {
                auto it = cache_.find(key);
                if (it == cache_.end()) continue;
                Listing& l = it->second;
                auto e = tag.size() > 1 ? l.expected.find(tag) : l.expected.end();
                if (e != l.expected.end())
                    l.expected.erase(e);
                else
                    l.dirty = true;
                if (ev->mask & IN_IGNORED) l.watch = -1;  // the watch is gone with the folder
            }
            if (ev->mask & IN_IGNORED) keys_of_watch_.erase(w);
        }
        if (emptied) return;
    }
#endif
}

// The listing of a host folder, read again when it has changed.
Listing* FolderCache::get(const std::string& path, bool root) {
    return get(path, root, false);
}

Listing* FolderCache::get_path_folder(const std::string& path) {
    return get(path, true, true);
}

Listing* FolderCache::get(const std::string& path, bool root, bool trust_watch) {
    if (news_pending_) {
        news_pending_ = false;
        drain_events();
    }
    const std::string key = key_of(path, root);
    auto it = cache_.find(key);
    std::unique_ptr<Listing> prev;  // the listing read again, whose names stay
    if (it != cache_.end()) {
        Listing& l = it->second;
        HostStat st;
        bool fresh = (trust_watch && l.watch >= 0 && !l.dirty) ||
                     (stat_folder(path, st) && st.st_dev == l.dev && st.st_ino == l.ino &&
                      (l.watch >= 0 && l.local
                           ? !l.dirty
                           : same_time(st.st_mtim, l.mtime) &&
                                 (l.watch >= 0 ? !l.dirty : l.settled || still_the_same(l))));
        if (fresh) {
            l.used = ++use_clock_;
            return &l;
        }
        // Its names go on to the new reading (drop still finds the watch:
        // a moved int stays as it was).
        prev = std::make_unique<Listing>(std::move(l));
        drop(it);
    }
    if (cache_.size() >= max_cached) {
        auto old = std::min_element(cache_.begin(), cache_.end(),
                                    [](auto& a, auto& b) { return a.second.used < b.second.used; });
        drop(old);
    }
    Listing& l = cache_[key];
    l.path = path;
    watch(l, key);
    const int wd = l.watch;
    if (!read_listing(path, root, l, *this, prev.get())) {
        drop(cache_.find(key));
        return nullptr;
    }
    l.watch = wd;
    l.used = ++use_clock_;
    return &l;
}

bool FolderCache::stat_folder(const std::string& path, HostStat& st) {
    if (seen_.valid && seen_.path == path) {
        st = seen_.st;
        return true;
    }
    return host_stat(path, st);
}

// After the view itself has changed a folder: the listing takes the change
// in place, so that the DOS names of the other entries stay as they are and
// the folder is not read again. Its new time stamp is taken. A watched folder
// expects the host to tell of the change; any other change told is another
// program's; on a local file system the watch alone tells of changes, so the
// time stamp is not asked for. An unwatched one has its names compared with the host's once
// more at the next use (another program may have changed the folder within
// the same tick).
void FolderCache::took_change(Listing& l, std::string expect) {
    seen_.valid = false;
    if (l.watch >= 0 && l.local) {
        // The watch tells of every change here: the time stamp is not needed.
        if (l.expected.size() >= 4096) l.dirty = true;
        l.mtime = {};  // not known: should the watch go, the folder is read again
        l.expected.insert(std::move(expect));
        return;
    }
    HostStat st;
    if (!host_stat(l.path, st) || st.st_dev != l.dev || st.st_ino != l.ino) {
        l.dirty = true;
        l.mtime = {};  // read again at the next use
        return;
    }
    l.mtime = st.st_mtim;
    if (l.watch >= 0) {
        // Changes the host never tells of (some network file systems) must not
        // pile up: past a bound, the folder is read again.
        if (l.expected.size() >= 4096) l.dirty = true;
        l.expected.insert(std::move(expect));
        return;
    }
    l.verified = {};
    l.settled = false;
}

// A file deleted through the view leaves every listing of its folder.
void FolderCache::removed(const std::string& folder, const std::string& host) {
    for (bool root : {true, false}) {
        auto it = cache_.find(key_of(folder, root));
        if (it == cache_.end()) continue;
        Listing& l = it->second;
        long h = l.by_host.find(host);
        if (h >= 0) {
            auto at = static_cast<uint32_t>(h);
            Entry& e = (*l.entries)[at];
            l.by_dos.erase(at);
            l.by_host.erase(at);
            e.gone = true;  // also in the snapshots of running searches
            --l.live;
            // Many deleted: drop them (a new vector when searches still hold the old one).
            if (l.entries->size() > 64 && l.live * 2 < l.entries->size()) {
                auto kept = std::make_shared<Entries>();
                for (const Entry& k : *l.entries)
                    if (!k.gone) kept->push_back(k);
                l.entries = std::move(kept);
                index_entries(l);
            }
        }
        took_change(l, "-" + host);
    }
}

// A file created through the view under its upper-case 8.3 name joins every
// listing of its folder with that name, or, where another entry has it
// already, the next free alias; the other entries keep theirs (also the case
// twins of the new name). A listing that cannot take it in place (it shows
// only part of the folder, or it already had the host name, so it was out of
// date) is read again at its next use, keeping the names it handed out.
void FolderCache::created(const std::string& folder, const std::string& host,
                          const std::string& dos) {
    for (bool root : {true, false}) {
        auto it = cache_.find(key_of(folder, root));
        if (it == cache_.end()) continue;
        Listing& l = it->second;
        std::string name = dos;
        if (!l.truncated && !l.by_host.contains(host) && l.by_dos.contains(name))
            name = free_alias(host, [&](std::string_view a) { return l.by_dos.contains(a); });
        if (l.truncated || l.by_host.contains(host) || name.empty()) {
            l.dirty = true;
            l.mtime = {};
            seen_.valid = false;
            continue;
        }
        auto i = static_cast<uint32_t>(l.entries->size());
        l.entries->append({host, std::move(name), false, false, false, DT_REG});
        l.by_dos.insert(i);
        l.by_host.insert(i);
        ++l.live;
        took_change(l, "+" + host);
    }
}

uint32_t FolderCache::begin_search(const Listing& l) {
    if (++search_serial_ == 0) ++search_serial_;  // 0 is "no search"
    Search s{search_serial_, HostFd(), false,
             l.entries,      l.path,   static_cast<uint32_t>(l.entries->size()),
             ++use_clock_};
    if (searches_.size() < max_searches) {
        searches_.push_back(std::move(s));
    } else {
        auto old = std::min_element(searches_.begin(), searches_.end(),
                                    [](auto& a, auto& b) { return a.used < b.used; });
        *old = std::move(s);
    }
    return search_serial_;
}

Search* FolderCache::find_search(uint32_t id) {
    for (Search& s : searches_)
        if (s.id == id) {
            s.used = ++use_clock_;
            return &s;
        }
    return nullptr;
}

void FolderCache::end_search(uint32_t id) {
    auto it = std::find_if(searches_.begin(), searches_.end(), [&](auto& s) { return s.id == id; });
    if (it != searches_.end()) searches_.erase(it);
}

bool FolderCache::inside(const std::string& p) const {
    if (roots_.empty()) return true;
    for (const std::string& r : roots_) {
        if (r == "/") return true;
        if (p.size() >= r.size() && p.compare(0, r.size(), r) == 0 &&
            (p.size() == r.size() || p[r.size()] == '/' || r.back() == '/'))
            return true;
    }
    return false;
}

#ifndef _WIN32
bool pseudo_fs(const struct statfs& fs) {
    switch (static_cast<unsigned long>(fs.f_type)) {
        case PROC_SUPER_MAGIC:
        case SYSFS_MAGIC:
        case DEBUGFS_MAGIC:
        case TRACEFS_MAGIC:
        case SECURITYFS_MAGIC:
        case CGROUP_SUPER_MAGIC:
        case CGROUP2_SUPER_MAGIC:
        case BPF_FS_MAGIC:
        case PSTOREFS_MAGIC:
        case EFIVARFS_MAGIC:
        case DEVPTS_SUPER_MAGIC:
        case 0x62656570:  // configfs
        case 0x65735543:  // fusectl
            return true;
        default:
            return false;
    }
}
#endif

void FolderCache::clear() {
    while (!cache_.empty()) drop(cache_.begin());
    searches_.clear();
}

long NameIndex::find(std::string_view name) const {
    if (!built_) {
        const Entries& es = *ctx_->es;
        set_.reserve(es.size());
        for (uint32_t i = 0; i < es.size(); ++i)
            if (!es[i].gone) set_.insert(i);
        built_ = true;
    }
    auto it = set_.find(name);
    return it == set_.end() ? -1 : static_cast<long>(*it);
}

const std::vector<uint32_t>& Entries::with_ext(const std::string& ext) const {
    if (!by_ext_) {
        by_ext_ = std::make_unique<ExtIndex>();
        for (uint32_t i = 0; i < size(); ++i) {
            auto f = fcb_name((*this)[i].dos);
            (*by_ext_)[std::string(f.data() + 8, 3)].push_back(i);
        }
    }
    static const std::vector<uint32_t> none;
    auto it = by_ext_->find(ext);
    return it == by_ext_->end() ? none : it->second;
}

void Entries::append(Entry e) {
    if (by_ext_) {
        auto f = fcb_name(e.dos);
        (*by_ext_)[std::string(f.data() + 8, 3)].push_back(static_cast<uint32_t>(size()));
    }
    push_back(std::move(e));
}

}  // namespace dosview
