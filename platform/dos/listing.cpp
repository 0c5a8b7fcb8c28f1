// The listing cache of the DOS file view: the names of host folders and
// their DOS names, read again when another program changes a folder; the
// view's own creations and deletions are taken into the cached listing.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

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

timespec now_real() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

// Host time stamps come from a clock that runs in ticks, and a file system
// may keep them coarser still (whole seconds, two seconds, 10 ms), so two
// changes close together can carry the same stamp. A listing is trusted on
// its stamp alone once its names were read later than the stamp by more than
// that granularity: the tick of the clock plus the coarsest step the stamp
// itself can have (a stamp of 12.340000000 s may come from a 10 ms file
// system), or three seconds for stamps in whole seconds.
int64_t stamp_margin(const timespec& mtime) {
    static const int64_t tick = [] {
        timespec res{};
        if (clock_getres(CLOCK_REALTIME_COARSE, &res) != 0) return int64_t{10'000'000};
        return std::clamp<int64_t>(res.tv_sec * 1'000'000'000LL + res.tv_nsec, 1'000'000,
                                   100'000'000);
    }();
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
    l.by_dos.clear();
    l.by_host.clear();
    l.forms.clear();
    l.live = 0;
    const Entries& es = *l.entries;
    for (uint32_t i = 0; i < es.size(); ++i) {
        const Entry& e = es[i];
        if (e.gone) continue;
        l.by_dos.emplace(e.dos, i);
        l.by_host.emplace(e.host, i);
        if (e.host == "." || e.host == "..") continue;
        ++l.live;
        if (!e.form.empty()) ++l.forms[e.form];
    }
}

bool read_listing(const std::string& path, bool root, Listing& l) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    const timespec before = now_real();
    DIR* d = opendir(path.c_str());
    if (!d) return false;
    std::vector<std::pair<std::string, unsigned char>> found;  // name, d_type
    while (dirent* e = readdir(d)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        found.emplace_back(n, e->d_type);
    }
    closedir(d);
    std::sort(found.begin(), found.end());
    const bool truncated = found.size() > max_entries;
    if (truncated) found.resize(max_entries);
    std::vector<std::string> names;
    names.reserve(found.size());
    for (auto& f : found) names.push_back(f.first);

    l = Listing{};
    l.path = path;
    l.root = root;
    l.dev = st.st_dev;
    l.ino = st.st_ino;
    l.mtime = st.st_mtim;
    l.verified = before;
    l.settled = is_settled(l.mtime, l.verified);
    l.truncated = truncated;
    l.entries = std::make_shared<Entries>();
    Entries& es = *l.entries;

    if (!root) {
        es.push_back({".", ".", "", true, false, false, DT_DIR});
        es.push_back({"..", "..", "", true, false, false, DT_DIR});
    }
    auto dos = dos_names(names);
    std::string base = path == "/" ? std::string() : path;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (dos[i].empty()) continue;
        unsigned char type = found[i].second;
        Entry e{names[i], dos[i], direct_form(names[i]), false, false, false, type};
        if (type == DT_REG || type == DT_DIR) {  // no stat needed
            e.dir = type == DT_DIR;
            es.push_back(std::move(e));
            continue;
        }
        std::string full = base + "/" + names[i];
        struct stat est;
        if (lstat(full.c_str(), &est) == 0) {
            e.link = S_ISLNK(est.st_mode);
            if (e.link && stat(full.c_str(), &est) != 0) est.st_mode = 0;
            e.dir = S_ISDIR(est.st_mode);
        }
        es.push_back(std::move(e));
    }
    index_entries(l);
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
        auto it = l.by_host.find(name);
        if (++n > l.live || it == l.by_host.end()) {
            same = false;
            break;
        }
        const Entry& have = (*l.entries)[it->second];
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

// Cache key of a folder: the same host folder may be one drive's root (no
// "." and "..") and another drive's subfolder.
std::string key_of(const std::string& path, bool root) {
    return (root ? "R" : "S") + path;
}

}  // namespace

// The listing of a host folder, read again when it has changed.
Listing* FolderCache::get(const std::string& path, bool root) {
    const std::string key = key_of(path, root);
    auto it = cache_.find(key);
    if (it != cache_.end()) {
        Listing& l = it->second;
        struct stat st;
        bool fresh = stat(path.c_str(), &st) == 0 && st.st_dev == l.dev && st.st_ino == l.ino &&
                     same_time(st.st_mtim, l.mtime) && (l.settled || still_the_same(l));
        if (fresh) {
            l.used = ++use_clock_;
            return &l;
        }
        cache_.erase(it);
    }
    if (cache_.size() >= max_cached) {
        auto old = std::min_element(cache_.begin(), cache_.end(),
                                    [](auto& a, auto& b) { return a.second.used < b.second.used; });
        cache_.erase(old);
    }
    Listing l;
    if (!read_listing(path, root, l)) return nullptr;
    l.used = ++use_clock_;
    return &(cache_[key] = std::move(l));
}

// After the view itself has changed a folder: the listing takes the change
// in place, so that the DOS names of the other entries stay as they are and
// the folder is not read again. Its new time stamp is taken, and its names
// are compared with the host's once more at the next use (another program
// may have changed the folder within the same tick).
void FolderCache::took_change(Listing& l) {
    struct stat st;
    if (stat(l.path.c_str(), &st) != 0 || st.st_dev != l.dev || st.st_ino != l.ino) {
        cache_.erase(key_of(l.path, l.root));
        return;
    }
    l.mtime = st.st_mtim;
    l.verified = {};
    l.settled = false;
}

// A file deleted through the view leaves every listing of its folder.
void FolderCache::removed(const std::string& folder, const std::string& host) {
    for (bool root : {true, false}) {
        auto it = cache_.find(key_of(folder, root));
        if (it == cache_.end()) continue;
        Listing& l = it->second;
        auto h = l.by_host.find(host);
        if (h != l.by_host.end()) {
            Entry& e = (*l.entries)[h->second];
            e.gone = true;  // also in the snapshots of running searches
            l.by_dos.erase(e.dos);
            if (!e.form.empty() && --l.forms[e.form] == 0) l.forms.erase(e.form);
            --l.live;
            l.by_host.erase(h);
            // Many deleted: drop them (a new vector when searches still hold the old one).
            if (l.entries->size() > 64 && l.live * 2 < l.entries->size()) {
                auto kept = std::make_shared<Entries>();
                for (const Entry& k : *l.entries)
                    if (!k.gone) kept->push_back(k);
                l.entries = std::move(kept);
                index_entries(l);
            }
        }
        took_change(l);
    }
}

// A file created through the view under its upper-case 8.3 name joins every
// listing of its folder with that name. Only when another host name of the
// folder has the same 8.3 form (names that differ only in case, which all
// have aliases) do the names have to be worked out afresh.
void FolderCache::created(const std::string& folder, const std::string& host,
                          const std::string& dos) {
    for (bool root : {true, false}) {
        auto it = cache_.find(key_of(folder, root));
        if (it == cache_.end()) continue;
        Listing& l = it->second;
        if (l.forms.count(dos) || l.by_dos.count(dos) || l.by_host.count(host) || l.truncated) {
            cache_.erase(it);
            continue;
        }
        auto i = static_cast<uint32_t>(l.entries->size());
        l.entries->push_back({host, dos, dos, false, false, false, DT_REG});
        l.by_dos.emplace(dos, i);
        l.by_host.emplace(host, i);
        ++l.forms[dos];
        ++l.live;
        took_change(l);
    }
}

uint32_t FolderCache::begin_search(const Listing& l) {
    if (++search_serial_ == 0) ++search_serial_;  // 0 is "no search"
    Search s{search_serial_, l.entries, l.path, static_cast<uint32_t>(l.entries->size()),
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

void FolderCache::clear() {
    cache_.clear();
    searches_.clear();
}

}  // namespace dosview
