// The DOS file view over the host's file system.
//
// Each drive is a host folder; each drive keeps its current directory as a
// list of host names below that folder, and the DOS path is formed from it
// whenever it is asked for. Folder listings (host names and their DOS names)
// are cached and read again when another program changes the folder; the
// view's own creations and deletions are taken into the cached listing.
#include "platform/dos/dos.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/cp850.h"
#include "platform/dos/names.h"
#include "platform/dos/write_fault.h"
#include "platform/platform.h"

using namespace dosview;

int dos_errno = 0;

namespace {

// ---------------------------------------------------------------- folders

struct Entry {
    std::string host;                 // host name (UTF-8 or whatever bytes the host has)
    std::string dos;                  // DOS name, code page 850
    std::string form;                 // upper-case 8.3 form of the host name, "" when it has none
    bool dir = false;                 // a directory (symbolic links followed)
    bool link = false;                // the entry itself is a symbolic link
    bool gone = false;                // deleted through the view
    unsigned char type = DT_UNKNOWN;  // kind as the folder read reported it
};

using Entries = std::vector<Entry>;

// Lets the folder check look names up without copying them.
struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The names of one host folder. The entry vector is shared with the searches
// begun on it (their snapshot): entries are only ever appended to it or marked
// gone while it is shared, so a search sees what was there when it began,
// less what has been deleted since.
struct Listing {
    std::string path;
    bool root = false;  // a drive's root: no "." and ".."
    dev_t dev = 0;
    ino_t ino = 0;
    timespec mtime{};
    // Clock reading taken just before the names were last read from the host;
    // zero after the view changed the folder itself. Settled: the folder's time
    // stamp lies so far before that reading that any later change must carry
    // another one, so an unchanged stamp is proof enough of unchanged names.
    timespec verified{};
    bool settled = false;
    bool truncated = false;
    std::shared_ptr<Entries> entries;  // "." and ".." first (not in a root), then by host
                                       // name, then the names created through the view
    std::unordered_map<std::string, uint32_t> by_dos;
    std::unordered_map<std::string, uint32_t, NameHash, std::equal_to<>> by_host;
    std::unordered_map<std::string, uint32_t> forms;  // live entries per 8.3 form
    std::size_t live = 0;                             // entries not gone, "." and ".." aside
    uint64_t used = 0;
};

// A listing holds at most this many entries; a larger folder shows the first
// ones by host name.
constexpr std::size_t max_entries = 100000;
constexpr std::size_t max_cached = 128;

std::unordered_map<std::string, Listing> cache;
uint64_t use_clock = 0;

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

// The listing of a host folder, read again when it has changed.
Listing* listing(const std::string& path, bool root) {
    const std::string key = key_of(path, root);
    auto it = cache.find(key);
    if (it != cache.end()) {
        Listing& l = it->second;
        struct stat st;
        bool fresh = stat(path.c_str(), &st) == 0 && st.st_dev == l.dev && st.st_ino == l.ino &&
                     same_time(st.st_mtim, l.mtime) && (l.settled || still_the_same(l));
        if (fresh) {
            l.used = ++use_clock;
            return &l;
        }
        cache.erase(it);
    }
    if (cache.size() >= max_cached) {
        auto old = std::min_element(cache.begin(), cache.end(),
                                    [](auto& a, auto& b) { return a.second.used < b.second.used; });
        cache.erase(old);
    }
    Listing l;
    if (!read_listing(path, root, l)) return nullptr;
    l.used = ++use_clock;
    return &(cache[key] = std::move(l));
}

// After the view itself has changed a folder: the listing takes the change
// in place, so that the DOS names of the other entries stay as they are and
// the folder is not read again. Its new time stamp is taken, and its names
// are compared with the host's once more at the next use (another program
// may have changed the folder within the same tick).
void took_change(Listing& l) {
    struct stat st;
    if (stat(l.path.c_str(), &st) != 0 || st.st_dev != l.dev || st.st_ino != l.ino) {
        cache.erase(key_of(l.path, l.root));
        return;
    }
    l.mtime = st.st_mtim;
    l.verified = {};
    l.settled = false;
}

// A file deleted through the view leaves every listing of its folder.
void listing_removed(const std::string& folder, const std::string& host) {
    for (bool root : {true, false}) {
        auto it = cache.find(key_of(folder, root));
        if (it == cache.end()) continue;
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
void listing_created(const std::string& folder, const std::string& host, const std::string& dos) {
    for (bool root : {true, false}) {
        auto it = cache.find(key_of(folder, root));
        if (it == cache.end()) continue;
        Listing& l = it->second;
        if (l.forms.count(dos) || l.by_dos.count(dos) || l.by_host.count(host) || l.truncated) {
            cache.erase(it);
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

// Directory searches keep their folder's entry vector (see Listing). A
// search is named in its record by a serial number; the most recent ones are
// kept, and a search whose snapshot has been dropped ends.
struct Search {
    uint32_t id = 0;
    std::shared_ptr<const Entries> entries;
    std::string folder;
    uint32_t end = 0;  // entries beyond this came after the search began
    uint64_t used = 0;
};
constexpr std::size_t max_searches = 64;
std::vector<Search> searches;
uint32_t search_serial = 0;

uint32_t begin_search(const Listing& l) {
    if (++search_serial == 0) ++search_serial;  // 0 is "no search"
    Search s{search_serial, l.entries, l.path, static_cast<uint32_t>(l.entries->size()),
             ++use_clock};
    if (searches.size() < max_searches) {
        searches.push_back(std::move(s));
    } else {
        auto old = std::min_element(searches.begin(), searches.end(),
                                    [](auto& a, auto& b) { return a.used < b.used; });
        *old = std::move(s);
    }
    return search_serial;
}

Search* find_search(uint32_t id) {
    for (Search& s : searches)
        if (s.id == id) {
            s.used = ++use_clock;
            return &s;
        }
    return nullptr;
}

void end_search(uint32_t id) {
    auto it = std::find_if(searches.begin(), searches.end(), [&](auto& s) { return s.id == id; });
    if (it != searches.end()) searches.erase(it);
}

// ----------------------------------------------------------------- drives

struct Drive {
    bool mapped = false;
    std::string root;              // canonical host folder, no trailing '/'
    std::vector<std::string> cwd;  // host names below root
};

std::array<Drive, DOS_DRIVES> drives;
int current = 2;
bool ready = false;
dos_console_fn console = nullptr;

std::string join(const std::string& root, const std::vector<std::string>& comps,
                 std::size_t n = SIZE_MAX) {
    std::string p = root == "/" ? std::string() : root;
    n = std::min(n, comps.size());
    for (std::size_t i = 0; i < n; ++i) p += "/" + comps[i];
    return p.empty() ? "/" : p;
}

std::string canonical(const std::string& p) {
    char buf[PATH_MAX];
    if (realpath(p.c_str(), buf)) return buf;
    std::string r = p;
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return r;
}

std::vector<std::string> split_host(std::string_view p) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < p.size()) {
        auto j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        if (j > i) out.emplace_back(p.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// DOS names of the first `n` components of a drive's folder list; false when
// one of them cannot be named (gone, or its parent unreadable).
bool dos_components(const Drive& d, const std::vector<std::string>& comps, std::size_t n,
                    std::vector<std::string>& out) {
    out.clear();
    for (std::size_t i = 0; i < n; ++i) {
        const Listing* l = listing(join(d.root, comps, i), i == 0);
        if (!l) return false;
        auto it = l->by_host.find(comps[i]);
        if (it == l->by_host.end() || !(*l->entries)[it->second].dir) return false;
        out.push_back((*l->entries)[it->second].dos);
    }
    return true;
}

std::string dos_path(int drive, const std::vector<std::string>& dos_comps) {
    std::string p;
    p += static_cast<char>('A' + drive);
    p += ":\\";
    for (std::size_t i = 0; i < dos_comps.size(); ++i) {
        if (i) p += '\\';
        p += dos_comps[i];
    }
    return p;
}

// A drive's current directory as a DOS path. A folder that has gone away (or
// cannot be named any more) gives way to the deepest one above it that can.
std::string current_path(int drive) {
    Drive& d = drives[drive];
    std::vector<std::string> names;
    while (!dos_components(d, d.cwd, d.cwd.size(), names)) d.cwd.pop_back();
    return dos_path(drive, names);
}

bool drive_ready(int drive) {
    if (drive < 0 || drive >= DOS_DRIVES || !drives[drive].mapped) return false;
    DIR* dir = opendir(drives[drive].root.c_str());
    if (!dir) return false;
    closedir(dir);
    return true;
}

void init() {
    cache.clear();
    searches.clear();
    drives = {};
    const char* env = std::getenv("TIVOX_DRIVES");
    if (env && *env) {
        std::string_view s = env;
        std::size_t i = 0;
        while (i <= s.size()) {
            auto j = s.find(',', i);
            if (j == std::string_view::npos) j = s.size();
            std::string_view item = s.substr(i, j - i);
            while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
            if (item.size() >= 3 && item[1] == ':' && item[2] == '/' &&
                std::isalpha(static_cast<unsigned char>(item[0]))) {
                int letter = std::toupper(static_cast<unsigned char>(item[0])) - 'A';
                if (!drives[letter].mapped) {  // the first mapping of a letter wins
                    drives[letter].mapped = true;
                    drives[letter].root = canonical(std::string(item.substr(2)));
                }
            }
            i = j + 1;
        }
    }
    bool any = std::any_of(drives.begin(), drives.end(), [](auto& d) { return d.mapped; });
    if (!any) {
        drives[2].mapped = true;
        drives[2].root.assign(1, '/');
    }

    // Start on the drive holding the host's working directory, the deepest
    // mapping winning; else on the root of the first mapped drive.
    current = -1;
    char buf[PATH_MAX];
    std::string cwd = getcwd(buf, sizeof buf) ? buf : "";
    auto cwd_comps = split_host(cwd);
    std::size_t best_len = 0;
    for (int i = 0; i < DOS_DRIVES; ++i) {
        if (!drives[i].mapped || cwd.empty()) continue;
        auto root_comps = split_host(drives[i].root);
        if (root_comps.size() > cwd_comps.size()) continue;
        if (!std::equal(root_comps.begin(), root_comps.end(), cwd_comps.begin())) continue;
        if (current < 0 || root_comps.size() > best_len) {
            current = i;
            best_len = root_comps.size();
        }
    }
    if (current >= 0) {
        Drive& d = drives[current];
        d.cwd.assign(cwd_comps.begin() + static_cast<long>(best_len), cwd_comps.end());
        // Deeper than a DOS path can name: the deepest folder above that fits.
        std::vector<std::string> names;
        while (!d.cwd.empty() && (!dos_components(d, d.cwd, d.cwd.size(), names) ||
                                  dos_path(current, names).size() + 1 > DOS_MAXDIR))
            d.cwd.pop_back();
    } else {
        current = static_cast<int>(
            std::find_if(drives.begin(), drives.end(), [](auto& d) { return d.mapped; }) -
            drives.begin());
    }
    ready = true;
}

void ensure() {
    if (!ready) init();
}

int fail(int code) {
    dos_errno = code;
    return -1;
}

// --------------------------------------------------------------- DOS paths

struct Place {
    int drive = 0;
    std::vector<std::string> comps;  // host names below the drive's root
};

// Drive prefix of a DOS path: its number and the rest, or -1 for an
// unmapped letter.
int take_drive(std::string_view& p) {
    if (p.size() >= 2 && p[1] == ':') {
        int c = std::toupper(static_cast<unsigned char>(p[0]));
        p.remove_prefix(2);
        if (c < 'A' || c > 'Z' || !drives[c - 'A'].mapped) return -1;
        return c - 'A';
    }
    return current;
}

std::vector<std::string_view> split_dos(std::string_view p) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i <= p.size()) {
        auto j = p.find_first_of("\\/", i);
        if (j == std::string_view::npos) j = p.size();
        out.push_back(p.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// Walks a DOS path to the host folder it names. With `last` the final
// component is left out and returned (for files and new names).
// Returns 0 or a DOS error code.
int walk(std::string_view p, Place& pl, std::string* last) {
    int drive = take_drive(p);
    if (drive < 0) return DOS_EDRIVE;
    if (!drive_ready(drive)) return DOS_ENOTREADY;
    pl.drive = drive;
    const Drive& d = drives[drive];
    bool absolute = !p.empty() && (p[0] == '\\' || p[0] == '/');
    if (absolute) p.remove_prefix(1);
    pl.comps = absolute ? std::vector<std::string>{} : d.cwd;
    auto parts = split_dos(p);
    if (parts.size() == 1 && parts[0].empty() && !last) return 0;             // "C:", "\"
    if (!last && parts.back().empty() && parts.size() > 1) parts.pop_back();  // "A\"
    std::size_t n = parts.size() - (last ? 1 : 0);
    for (std::size_t i = 0; i < n; ++i) {
        std::string name = normal_name(parts[i]);
        if (name.empty()) return DOS_ENOPATH;
        if (name == ".") continue;
        if (name == "..") {
            if (pl.comps.empty()) return DOS_ENOPATH;  // a root has no parent
            pl.comps.pop_back();
            continue;
        }
        const Listing* l = listing(join(d.root, pl.comps), pl.comps.empty());
        if (!l) return DOS_ENOPATH;
        auto it = l->by_dos.find(name);
        if (it == l->by_dos.end() || !(*l->entries)[it->second].dir) return DOS_ENOPATH;
        pl.comps.push_back((*l->entries)[it->second].host);
    }
    if (last) *last = std::string(parts.back());
    return 0;
}

// The entry named `typed` in a folder; nullptr when it has none.
const Entry* find_entry(const Place& pl, std::string_view typed, std::string* folder) {
    const Drive& d = drives[pl.drive];
    *folder = join(d.root, pl.comps);
    std::string name = normal_name(typed);
    if (name.empty() || name == "." || name == "..") return nullptr;
    const Listing* l = listing(*folder, pl.comps.empty());
    if (!l) return nullptr;
    auto it = l->by_dos.find(name);
    return it == l->by_dos.end() ? nullptr : &(*l->entries)[it->second];
}

std::string host_file(const std::string& folder, const std::string& name) {
    return (folder == "/" ? std::string() : folder) + "/" + name;
}

// ------------------------------------------------------------- attributes

bool user_may_write(const struct stat& st) {
    uid_t uid = geteuid();
    mode_t bit;
    if (st.st_uid == uid) {
        bit = S_IWUSR;
    } else {
        bool in_group = st.st_gid == getegid();
        if (!in_group) {
            gid_t groups[256];
            int n = getgroups(256, groups);
            for (int i = 0; i < n; ++i) in_group = in_group || groups[i] == st.st_gid;
        }
        bit = in_group ? S_IWGRP : S_IWOTH;
    }
    return (st.st_mode & bit) != 0;
}

struct Info {
    uint8_t attrib = 0;
    uint32_t size = 0;
    uint16_t date = 0;
    uint16_t time = 0;
};

void pack_time(time_t t, Info& info) {
    struct tm tm {};
    localtime_r(&t, &tm);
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

// Attributes, size and date of a host entry; false when it cannot be read.
bool entry_info(const std::string& full, std::string_view host_name, Info& info) {
    struct stat st;
    if (stat(full.c_str(), &st) != 0 && lstat(full.c_str(), &st) != 0) return false;
    info = Info{};
    if (S_ISDIR(st.st_mode)) {
        info.attrib = FA_DIREC;
    } else if (S_ISREG(st.st_mode)) {
        info.attrib = FA_ARCH;
        if (!user_may_write(st) || access(full.c_str(), W_OK) != 0) info.attrib |= FA_RDONLY;
        info.size = st.st_size > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<uint32_t>(st.st_size);
    } else {
        // Devices, pipes, sockets, dangling links: not for the programs to
        // open (reading a pipe could wait for ever).
        info.attrib = FA_SYSTEM;
    }
    if (host_name.size() > 1 && host_name[0] == '.' && host_name != "..") info.attrib |= FA_HIDDEN;
    pack_time(st.st_mtime, info);
    return true;
}

// The existing entry a DOS file name names, with its host path.
const Entry* resolve_entry(const char* name, std::string& full, int& err) {
    Place pl;
    std::string last, folder;
    err = walk(name ? name : "", pl, &last);
    if (err) return nullptr;
    const Entry* e = find_entry(pl, last, &folder);
    if (!e) {
        err = DOS_ENOENT;
        return nullptr;
    }
    full = host_file(folder, e->host);
    return e;
}

// --------------------------------------------------------------- console

void say(std::string_view text) {
    if (console)
        console(text.data(), text.size());
    else
        con_write(text.data(), text.size());
}

}  // namespace

// ================================================================== API

void dos_reset() {
    dos_inject_write_failure(-1);
    init();
}

int dos_getdisk() {
    ensure();
    return current;
}

int dos_setdisk(int drive) {
    ensure();
    if (drive >= 0 && drive < DOS_DRIVES && drives[drive].mapped) current = drive;
    return DOS_DRIVES;
}

bool dos_drive_mapped(int drive) {
    ensure();
    return drive >= 0 && drive < DOS_DRIVES && drives[drive].mapped;
}

bool dos_drive_ready(int drive) {
    ensure();
    return drive_ready(drive);
}

int dos_getcurdir(int drive, char* buf, std::size_t size) {
    ensure();
    if (buf && size) buf[0] = 0;
    if (drive < 0 || drive >= DOS_DRIVES || !drives[drive].mapped) return fail(DOS_EDRIVE);
    if (!drive_ready(drive)) return fail(DOS_ENOTREADY);
    std::string p = current_path(drive);
    if (!buf || p.size() + 1 > size) return fail(DOS_EINVAL);
    std::memcpy(buf, p.c_str(), p.size() + 1);
    return 0;
}

int dos_getcwd(char* buf, std::size_t size) {
    ensure();
    return dos_getcurdir(current, buf, size);
}

int dos_chdir(const char* path) {
    ensure();
    if (!path || !*path) return fail(DOS_ENOPATH);
    Place pl;
    if (int err = walk(path, pl, nullptr)) return fail(err);
    Drive& d = drives[pl.drive];
    std::vector<std::string> names;
    if (!dos_components(d, pl.comps, pl.comps.size(), names)) return fail(DOS_ENOPATH);
    // DOS keeps a current directory only as long as its path fits.
    if (dos_path(pl.drive, names).size() + 1 > DOS_MAXDIR) return fail(DOS_ENOPATH);
    // A folder one cannot read is no place to be.
    if (!listing(join(d.root, pl.comps), pl.comps.empty())) return fail(DOS_EACCES);
    d.cwd = std::move(pl.comps);
    return 0;
}

int dos_getdfree(int drive, dos_dfree* out) {
    ensure();
    if (drive == -1) drive = current;
    if (!out || drive < 0 || drive >= DOS_DRIVES || !drives[drive].mapped) return fail(DOS_EDRIVE);
    if (!drive_ready(drive)) return fail(DOS_ENOTREADY);
    struct statvfs vfs;
    std::string where = join(drives[drive].root, drives[drive].cwd);
    if (statvfs(where.c_str(), &vfs) != 0 && statvfs(drives[drive].root.c_str(), &vfs) != 0)
        return fail(DOS_ENOTREADY);
    // Clusters of one 512-byte sector; byte counts held at 2^31 - 1024 so that
    // neither the product nor a rounding up to kilobytes can wrap.
    constexpr uint64_t cap = 0x7FFFFC00;
    uint64_t avail = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    uint64_t total = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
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
    ensure();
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
    if (int err = walk(dir, pl, nullptr)) return fail(err);
    std::string folder = join(drives[pl.drive].root, pl.comps);
    const Listing* l = listing(folder, pl.comps.empty());
    if (!l) return fail(DOS_EACCES);
    f->search = begin_search(*l);
    f->next = 0;
    f->mask = static_cast<uint8_t>(attrib);
    auto pat = fcb_pattern(name_part);
    std::memcpy(f->pat, pat.data(), 11);
    return dos_findnext(f);
}

int dos_findnext(dos_find* f) {
    ensure();
    if (!f) return fail(DOS_EINVAL);
    Search* s = f->search ? find_search(f->search) : nullptr;
    if (!s) return fail(DOS_ENOMORE);
    const Entries& es = *s->entries;
    const std::string& folder = s->folder;
    std::array<char, 11> pat;
    std::memcpy(pat.data(), f->pat, 11);
    // The volume label is never found; only the entry kinds the mask names
    // are found besides ordinary files.
    const uint8_t special = FA_HIDDEN | FA_SYSTEM | FA_DIREC;
    for (uint32_t i = f->next; i < s->end; ++i) {
        const Entry& e = es[i];
        if (e.gone || !fcb_match(pat, fcb_name(e.dos))) continue;
        Info info;
        std::string full = e.host == "." ? folder
                           : e.host == ".."
                               ? folder.substr(0, std::max<std::size_t>(1, folder.rfind('/')))
                               : host_file(folder, e.host);
        if (!entry_info(full, e.host, info)) continue;
        if (info.attrib & special & ~f->mask) continue;
        f->attrib = info.attrib;
        f->size = info.size;
        f->date = info.date;
        f->time = info.time;
        std::memset(f->name, 0, sizeof f->name);
        std::memcpy(f->name, e.dos.data(), std::min<std::size_t>(e.dos.size(), 12));
        f->next = i + 1;
        return 0;
    }
    f->next = s->end;
    end_search(f->search);  // its snapshot is no longer needed
    return fail(DOS_ENOMORE);
}

namespace {

// The folders of the host's PATH, made canonical once for each value of PATH
// (their listings are cached like any other folder's).
const std::vector<std::string>& path_folders() {
    static std::string seen;
    static bool known = false;
    static std::vector<std::string> dirs;
    const char* env = std::getenv("PATH");
    std::string_view pv = env ? env : "";
    if (known && pv == seen) return dirs;
    known = true;
    seen = pv;
    dirs.clear();
    std::size_t i = 0;
    while (i <= pv.size()) {
        auto j = pv.find(':', i);
        if (j == std::string_view::npos) j = pv.size();
        std::string dir(pv.substr(i, j - i));
        i = j + 1;
        if (dir.empty() || dir[0] != '/') continue;  // relative parts would follow the cwd
        dir = canonical(dir);
        if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
    }
    return dirs;
}

}  // namespace

const char* dos_searchpath(const char* name) {
    ensure();
    static std::string found;
    if (!name || !*name) return nullptr;
    std::string full;
    int err;
    if (const Entry* e = resolve_entry(name, full, err)) {
        if (e->dir) return nullptr;
        const std::string dos = e->dos;  // the walk below may renew the listing
        // The DOS path of the place found.
        std::string_view p = name;
        Place pl;
        std::string last;
        walk(p, pl, &last);
        std::vector<std::string> names;
        dos_components(drives[pl.drive], pl.comps, pl.comps.size(), names);
        found = dos_path(pl.drive, names);
        if (found.back() != '\\') found += '\\';
        found += dos;
        return found.c_str();
    }
    std::string_view n = name;
    if (n.find_first_of("\\/:") != std::string_view::npos) return nullptr;
    std::string want = normal_name(n);
    if (want.empty()) return nullptr;
    for (const std::string& dir : path_folders()) {
        const Listing* l = listing(dir, true);
        if (!l) continue;
        auto it = l->by_dos.find(want);
        if (it == l->by_dos.end() || (*l->entries)[it->second].dir) continue;
        found = cp850::from_utf8(host_file(dir, (*l->entries)[it->second].host), '_');
        return found.c_str();
    }
    return nullptr;
}

int dos_remove(const char* name) {
    ensure();
    std::string full;
    int err;
    const Entry* e = resolve_entry(name, full, err);
    if (!e) return fail(err);
    Info info;
    if (e->dir || !entry_info(full, e->host, info) || (info.attrib & FA_DIREC))
        return fail(DOS_EACCES);
    if (info.attrib & FA_RDONLY) return fail(DOS_EACCES);
    std::string folder = full.substr(0, std::max<std::size_t>(1, full.rfind('/')));
    const std::string host = e->host;
    if (unlink(full.c_str()) != 0) return fail(DOS_EACCES);
    listing_removed(folder, host);
    return 0;
}

int dos_getattr(const char* name) {
    ensure();
    std::string full;
    int err;
    const Entry* e = resolve_entry(name, full, err);
    if (!e) return fail(err);
    Info info;
    if (!entry_info(full, e->host, info)) return fail(DOS_ENOENT);
    return info.attrib;
}

int dos_setattr(const char* name, uint8_t attrib) {
    ensure();
    std::string full;
    int err;
    const Entry* e = resolve_entry(name, full, err);
    if (!e) return fail(err);
    struct stat st;
    if (stat(full.c_str(), &st) != 0) return fail(DOS_ENOENT);
    if (S_ISDIR(st.st_mode)) return 0;  // a folder's attribute byte means nothing here
    if (!S_ISREG(st.st_mode)) return fail(DOS_EACCES);
    mode_t mode = st.st_mode & 07777;
    mode = (attrib & FA_RDONLY) ? (mode & ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH)) : (mode | S_IWUSR);
    if (chmod(full.c_str(), mode) != 0) return fail(DOS_EACCES);
    return 0;
}

FILE* dos_fopen(const char* name, const char* mode) {
    ensure();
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
    if (int err = walk(name, pl, &last)) return dos_errno = err, nullptr;
    const Entry* e = find_entry(pl, last, &folder);
    if (e) {
        std::string full = host_file(folder, e->host);
        Info info;
        if (!entry_info(full, e->host, info)) return dos_errno = DOS_ENOENT, nullptr;
        if (info.attrib & (FA_DIREC | FA_SYSTEM)) return dos_errno = DOS_EACCES, nullptr;
        if (write && (info.attrib & FA_RDONLY)) return dos_errno = DOS_EACCES, nullptr;
        FILE* f = std::fopen(full.c_str(), fmode.c_str());
        if (!f) return dos_errno = errno == ENOENT ? DOS_ENOENT : DOS_EACCES, nullptr;
        if (write && !(f = maybe_fault(f, fmode.c_str()))) dos_errno = DOS_EACCES;
        return f;  // size and time are read afresh at each search; the names stay
    }
    if (!create) return dos_errno = DOS_ENOENT, nullptr;
    // A new file: its host name is the DOS name in upper case.
    std::string dos = normal_name(last);
    if (dos.empty() || !valid_83(dos)) return dos_errno = DOS_EINVAL, nullptr;
    std::string full = host_file(folder, cp850::to_utf8(dos));
    // O_EXCL: never write over a host file that the view shows under another
    // name (e.g. one of two names differing only in case).
    int fd = ::open(full.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) return dos_errno = DOS_EACCES, nullptr;
    listing_created(folder, cp850::to_utf8(dos), dos);
    const char* fdmode = fmode.c_str()[0] == 'r' ? "r+b" : fmode.c_str();
    FILE* f = fdopen(fd, fdmode);
    if (!f) {
        ::close(fd);
        return dos_errno = DOS_EACCES, nullptr;
    }
    if (!(f = maybe_fault(f, fdmode))) dos_errno = DOS_EACCES;
    return f;
}

dos_file dos_open(const char* name, const char* mode) {
    return dos_file(dos_fopen(name, mode));
}

std::string dos_resolve(const char* dos_path, bool allow_new) {
    ensure();
    if (!dos_path) return {};
    Place pl;
    std::string last, folder;
    if (walk(dos_path, pl, &last)) return {};
    std::string n = normal_name(last);
    if (last.empty() || n == "." || n == "..") {
        // A folder: walk the whole path.
        if (walk(dos_path, pl, nullptr)) return {};
        return join(drives[pl.drive].root, pl.comps);
    }
    if (const Entry* e = find_entry(pl, last, &folder)) return host_file(folder, e->host);
    if (!allow_new || n.empty() || !valid_83(n)) return {};
    return host_file(folder, cp850::to_utf8(n));
}

void dos_set_console(dos_console_fn fn) {
    console = fn;
}

// ----------------------------------------------------- command interpreter

namespace {

const char* const msg_bad_dir = "\n\rUngültiges Verzeichnis"_cp;
const char* const msg_bad_drive = "\n\rUngültige Laufwerksangabe"_cp;
const char* const msg_bad_command = "\n\rBefehl oder Dateiname nicht gefunden"_cp;

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// The word `w` at the start of `line`, case-insensitive, followed by the end,
// a blank, or (for cd) a path character as in "cd.." and "cd\".
bool command(std::string_view line, std::string_view w, bool path_follows, std::string_view& rest) {
    if (line.size() < w.size()) return false;
    for (std::size_t i = 0; i < w.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != w[i]) return false;
    std::string_view after = line.substr(w.size());
    if (!after.empty() && after[0] != ' ' && after[0] != '\t' &&
        !(path_follows && (after[0] == '.' || after[0] == '\\' || after[0] == '/')))
        return false;
    rest = trim(after);
    return true;
}

int run_cd(std::string_view arg) {
    std::string a(arg);
    if (a.empty() || (a.size() == 2 && a[1] == ':')) {
        // Alone or with a drive only: show that drive's current directory.
        int drive = a.empty() ? current : std::toupper(static_cast<unsigned char>(a[0])) - 'A';
        char buf[DOS_MAXDIR];
        if (dos_getcurdir(drive, buf, sizeof buf) != 0) {
            say(msg_bad_drive);
            return 0;
        }
        say("\n\r");
        say(buf);
        return 0;
    }
    if (dos_chdir(a.c_str()) != 0) say(msg_bad_dir);
    return 0;
}

// ncd: the first folder of that name on the current drive, breadth first
// from its root. Linked folders are not entered (a loop could never end),
// hidden ones neither (the list does not show them), nor folders whose path
// DOS could not hold; the walk stops after a bounded number of folders.
int run_ncd(std::string_view arg) {
    std::string want = normal_name(arg);
    if (want.empty() || want == "." || want == ".." ||
        arg.find_first_of("\\/:") != std::string_view::npos) {
        say(msg_bad_dir);
        return 0;
    }
    if (!drive_ready(current)) {
        say(msg_bad_drive);
        return 0;
    }
    constexpr std::size_t max_folders = 20000;
    const Drive& d = drives[current];
    struct Node {
        std::vector<std::string> comps;
        std::size_t dos_len;  // length of its DOS path without "C:\"
    };
    std::deque<Node> queue;
    queue.push_back({{}, 0});
    std::size_t visited = 0;
    while (!queue.empty() && visited < max_folders) {
        Node node = std::move(queue.front());
        queue.pop_front();
        ++visited;
        const Listing* l = listing(join(d.root, node.comps), node.comps.empty());
        if (!l) continue;
        // Copy what is needed: later listings may push this one out of the cache.
        std::vector<std::pair<std::string, std::string>> subs;
        for (const Entry& e : *l->entries)
            if (e.dir && !e.link && e.host != "." && e.host != ".." && e.host[0] != '.')
                subs.emplace_back(e.host, e.dos);
        for (auto& [host, dos] : subs) {
            std::size_t len = node.dos_len + (node.comps.empty() ? 0 : 1) + dos.size();
            if (3 + len + 1 > DOS_MAXDIR) continue;
            std::vector<std::string> comps = node.comps;
            comps.push_back(host);
            if (dos == want) {
                if (listing(join(d.root, comps), false)) {
                    drives[current].cwd = std::move(comps);
                    return 0;
                }
                continue;
            }
            queue.push_back({std::move(comps), len});
        }
    }
    say(msg_bad_dir);
    return 0;
}

}  // namespace

int dos_system(const char* cmdline) {
    ensure();
    if (!cmdline) return 1;
    std::string_view line = trim(cmdline);
    std::string_view rest;
    if (command(line, "chdir", true, rest) || command(line, "cd", true, rest)) return run_cd(rest);
    if (command(line, "ncd", false, rest)) {
        if (rest.empty()) return 1;
        return run_ncd(rest);
    }
    if (line.size() == 2 && line[1] == ':' && std::isalpha(static_cast<unsigned char>(line[0]))) {
        int drive = std::toupper(static_cast<unsigned char>(line[0])) - 'A';
        if (!drives[drive].mapped || !drive_ready(drive)) {
            say(msg_bad_drive);
            return 0;
        }
        current = drive;
        return 0;
    }
    if (!line.empty()) say(msg_bad_command);
    return 1;
}
