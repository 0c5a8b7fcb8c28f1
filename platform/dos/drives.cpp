// SPDX-License-Identifier: GPL-3.0-or-later
// The drives of the DOS file view: the mapping of drive letters to host
// folders (TIVOX_DRIVES), each drive's current directory as a list of host
// names below its folder, and the walk from a DOS path to a host folder.
#ifdef _WIN32
#include <sys/stat.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>

#include "platform/dos/names.h"
#include "platform/dos/view.h"
#include "platform/settings.h"

namespace dosview {

// A root that ends in '/' ("/", and on Windows "C:/") gets no second one.
std::string join(const std::string& root, const std::vector<std::string>& comps, std::size_t n) {
    std::string p = !root.empty() && root.back() == '/' ? root.substr(0, root.size() - 1) : root;
    n = std::min(n, comps.size());
    for (std::size_t i = 0; i < n; ++i) p += "/" + comps[i];
    return n == 0 || p.empty() ? root : p;
}

std::string host_file(const std::string& folder, const std::string& name) {
    return (!folder.empty() && folder.back() == '/' ? folder.substr(0, folder.size() - 1)
                                                    : folder) +
           "/" + name;
}

#ifdef _WIN32
std::string canonical(const std::string& p) {
    std::string r = win::final_path(p);
    return r.empty() ? win::view_form(p) : r;
}
#else
std::string canonical(const std::string& p) {
    char buf[PATH_MAX];
    if (realpath(p.c_str(), buf)) return buf;
    std::string r = p;
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return r;
}
#endif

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

namespace {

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

}  // namespace

bool Drives::dos_components(const Drive& d, const std::vector<std::string>& comps, std::size_t n,
                            std::vector<std::string>& out) {
    out.clear();
    for (std::size_t i = 0; i < n; ++i) {
        const Listing* l = cache_.get(join(d.root, comps, i), i == 0);
        if (!l) return false;
        long at = l->by_host.find(comps[i]);
        if (at < 0 || !(*l->entries)[at].dir) return false;
        out.push_back((*l->entries)[at].dos);
    }
    return true;
}

std::string Drives::current_path(int drive) {
    Drive& d = drives_[drive];
    std::vector<std::string> names;
    while (!dos_components(d, d.cwd, d.cwd.size(), names)) d.cwd.pop_back();
    return dos_path(drive, names);
}

bool Drives::ready(int drive) const {
    if (!mapped(drive)) return false;
    int8_t& seen = ready_seen_[drive];
    if (seen == 0) seen = readable_root(drives_[drive].root) ? 1 : -1;
    return seen > 0;
}

// A drive's folder can be read and entered. For a folder of the user's own on
// a plain mount (see plain_mount) the owner's mode bits are the host's answer
// and the stat serves the listing's check in the same call; otherwise the
// host is asked (access lists, capabilities, network file systems, real ids
// that are not the effective ones).
#ifdef _WIN32
// On Windows: the folder can be opened and is one (a drive without a medium
// cannot be opened).
bool Drives::readable_root(const std::string& root) const {
    HostStat st;
    if (!win::stat_folder(root, st) || !S_ISDIR(st.st_mode)) return false;
    cache_.saw(root, st);
    return true;
}
#else
bool Drives::readable_root(const std::string& root) const {
    struct statx sx;
    if (statx(AT_FDCWD, root.c_str(), 0, STATX_BASIC_STATS | mount_id_mask, &sx) != 0) return false;
    const bool known = S_ISDIR(sx.stx_mode) && id_.real_is_effective && sx.stx_uid == id_.uid &&
                       (sx.stx_mode & (S_IRUSR | S_IXUSR)) == (S_IRUSR | S_IXUSR) &&
                       (sx.stx_mask & STATX_BASIC_STATS) == STATX_BASIC_STATS &&
                       plain_mount(sx, AT_FDCWD, root.c_str());
    if (!known) return access(root.c_str(), R_OK | X_OK) == 0;
    struct stat st {};
    st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st.st_ino = sx.stx_ino;
    st.st_mode = sx.stx_mode;
    st.st_mtim.tv_sec = sx.stx_mtime.tv_sec;
    st.st_mtim.tv_nsec = sx.stx_mtime.tv_nsec;
    cache_.saw(root, st);
    return true;
}
#endif

void Drives::load() {
    drives_ = {};
    new_call();
    problem_ = {};
    const char* env = std::getenv("TIVOX_DRIVES");
    const bool given = env && *env;
    if (given) {
        auto report = [&](std::string message, std::string entry) {
            if (problem_.ok) problem_ = {false, std::move(message), std::move(entry)};
        };
        for (const std::string& entry : plat::split_list(env)) {
            std::string_view item = entry;
#ifdef _WIN32
            // On Windows the folder is a Windows path: D:E:\Daten, D:E:/Daten.
            if (item.size() < 3 || item[1] != ':' || !win::absolute_path(item.substr(2)) ||
                !std::isalpha(static_cast<unsigned char>(item[0]))) {
#else
            if (item.size() < 3 || item[1] != ':' || item[2] != '/' ||
                !std::isalpha(static_cast<unsigned char>(item[0]))) {
#endif
                report("TIVOX_DRIVES: Eintrag „" + std::string(item) +
                           "“ ist ungültig (erwartet: Laufwerksbuchstabe, Doppelpunkt, "
                           "absoluter Pfad, etwa C:/home/anna)",
                       std::string(item));
                continue;
            }
            int letter = std::toupper(static_cast<unsigned char>(item[0])) - 'A';
            if (drives_[letter].mapped) continue;  // the first mapping of a letter wins
            std::string folder(item.substr(2));
            drives_[letter].mapped = true;
            drives_[letter].root = canonical(folder);
            std::string drive = std::string(1, static_cast<char>('A' + letter)) + ":";
#ifdef _WIN32
            HostStat st;
            if (!win::stat_folder(folder, st))
#else
            struct stat st;
            if (stat(folder.c_str(), &st) != 0)
#endif
                report("TIVOX_DRIVES: Der Ordner „" + folder + "“ für Laufwerk " + drive +
                           " existiert nicht",
                       folder);
            else if (!S_ISDIR(st.st_mode))
                report("TIVOX_DRIVES: „" + folder + "“ für Laufwerk " + drive + " ist kein Ordner",
                       folder);
        }
    }
    bool any = std::any_of(drives_.begin(), drives_.end(), [](auto& d) { return d.mapped; });
    if (!any && given && problem_.ok)
        problem_ = {false,
                    "TIVOX_DRIVES nennt kein Laufwerk: „" + std::string(env) +
                        "“ (erwartet etwa C:/home/anna,D:/media/stick)",
                    std::string(env)};
    if (!any && !given) {
#ifdef _WIN32
        // No setting: the drive letters are Windows' own (C: is C:\).
        const uint32_t letters = win::drive_letters();
        for (int i = 0; i < DOS_DRIVES; ++i)
            if (letters & (1u << i)) {
                drives_[i].mapped = true;
                drives_[i].root = std::string(1, static_cast<char>('A' + i)) + ":/";
                any = true;
            }
#else
        // No setting: C: is the host's root.
        drives_[2].mapped = true;
        drives_[2].root.assign(1, '/');
        any = true;
#endif
    }
    // Links that lead out of every mapped folder are closed to the programs;
    // with the host's root as C: there is nothing outside.
    std::vector<std::string> roots;
    if (given)
        for (const Drive& d : drives_)
            if (d.mapped) roots.push_back(d.root);
    cache_.set_boundary(std::move(roots));
    if (!any) {
        current = 2;  // no drive at all: every call fails with an invalid drive
        return;
    }

    // Start on the drive holding the host's working directory, the deepest
    // mapping winning; else on the root of the first mapped drive.
    current = -1;
#ifdef _WIN32
    std::string cwd = win::working_dir();
#else
    char buf[PATH_MAX];
    std::string cwd = getcwd(buf, sizeof buf) ? buf : "";
#endif
    auto cwd_comps = split_host(cwd);
    std::size_t best_len = 0;
    for (int i = 0; i < DOS_DRIVES; ++i) {
        if (!drives_[i].mapped || cwd.empty()) continue;
        auto root_comps = split_host(drives_[i].root);
        if (root_comps.size() > cwd_comps.size()) continue;
        if (!std::equal(root_comps.begin(), root_comps.end(), cwd_comps.begin())) continue;
        if (current < 0 || root_comps.size() > best_len) {
            current = i;
            best_len = root_comps.size();
        }
    }
    if (current >= 0) {
        Drive& d = drives_[current];
        d.cwd.assign(cwd_comps.begin() + static_cast<long>(best_len), cwd_comps.end());
        // Deeper than a DOS path can name: the deepest folder above that fits.
        std::vector<std::string> names;
        while (!d.cwd.empty() && (!dos_components(d, d.cwd, d.cwd.size(), names) ||
                                  dos_path(current, names).size() + 1 > DOS_MAXDIR))
            d.cwd.pop_back();
    } else {
        current = static_cast<int>(
            std::find_if(drives_.begin(), drives_.end(), [](auto& d) { return d.mapped; }) -
            drives_.begin());
    }
}

// Drive prefix of a DOS path: its number and the rest, or -1 for an
// unmapped letter.
int Drives::take_drive(std::string_view& p) const {
    if (p.size() >= 2 && p[1] == ':') {
        int c = std::toupper(static_cast<unsigned char>(p[0]));
        p.remove_prefix(2);
        if (c < 'A' || c > 'Z' || !drives_[c - 'A'].mapped) return -1;
        return c - 'A';
    }
    return mapped(current) ? current : -1;
}

int Drives::walk(std::string_view p, Place& pl, std::string* last) {
    int drive = take_drive(p);
    if (drive < 0) return DOS_EDRIVE;
    if (!ready(drive)) return DOS_ENOTREADY;
    pl.drive = drive;
    const Drive& d = drives_[drive];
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
        const Listing* l = cache_.get(join(d.root, pl.comps), pl.comps.empty());
        if (!l) return DOS_ENOPATH;
        long at = l->by_dos.find(name);
        if (at < 0 || !(*l->entries)[at].dir) return DOS_ENOPATH;
        pl.comps.push_back((*l->entries)[at].host);
    }
    if (last) *last = std::string(parts.back());
    return 0;
}

const Entry* Drives::find_entry(const Place& pl, std::string_view typed, std::string* folder) {
    const Drive& d = drives_[pl.drive];
    *folder = join(d.root, pl.comps);
    std::string name = normal_name(typed);
    if (name.empty() || name == "." || name == "..") return nullptr;
    const Listing* l = cache_.get(*folder, pl.comps.empty());
    if (!l) return nullptr;
    long at = l->by_dos.find(name);
    return at < 0 ? nullptr : &(*l->entries)[at];
}

const Entry* Drives::resolve_entry(const char* name, std::string& full, int& err) {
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

}  // namespace dosview
