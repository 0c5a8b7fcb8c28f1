// SPDX-License-Identifier: GPL-3.0-or-later
// The DOS view for arbitrary host names and typed lines: two drives over
// folders of a temporary root, filled from the input with files, folders and
// links (to names inside, to a folder and a file outside) under arbitrary
// host names (any bytes but '/' and NUL), then directory searches with
// patterns, typed command lines, directory changes, opening, creating and
// deleting by DOS names from the input.
//
// Input: entry count, entries (kind byte, name), then operations (op byte
// and its string).
// Invariants: every name a search hands out is an upper-case 8.3 name,
// unique in its search, that resolves (in any case, and through its full
// path) to one host entry inside the drive's folder; the current directory
// always fits DOS_MAXDIR and lies inside a mapped folder; a file opened by
// a DOS name is one of the folder's own; the interpreter answers 0 or 1 and
// never starts a process; nothing outside the root changes.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "platform/dos/dos.h"
#include "platform/machine.h"
#include "platform/sim/sim_machine.h"

namespace {

namespace fs = std::filesystem;
using fuzz::check;

std::string console_out;
void to_console(const char* text, std::size_t n) {
    console_out.append(text, n);
}

std::string real(const std::string& p) {
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

bool under(const std::string& dir, const std::string& p) {
    return p == dir || p.rfind(dir + "/", 0) == 0;
}

bool valid_83(const std::string& n) {
    auto dot = n.find('.');
    std::string base = n.substr(0, dot);
    std::string ext = dot == std::string::npos ? "" : n.substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3) return false;
    if (ext.find('.') != std::string::npos) return false;
    for (char c : n) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || (c >= 'a' && c <= 'z') || std::strchr("\\/:*?\"<>| ", c)) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static fuzz::Sandbox box;
    static plat::SimMachine machine{1};
    box.clear_root();
    plat::use_machine(&machine);
    dos_set_console(to_console);

    const fs::path c = box.root() / "c", d = box.root() / "d";
    fs::create_directory(c);
    fs::create_directory(d);
    const std::string real_root = real(box.root().string());

    fuzz::Input in(data, size);
    const unsigned count = in.byte() % 32;
    std::vector<fs::path> folders = {c, d};
    for (unsigned i = 0; i < count && !in.empty(); ++i) {
        const uint8_t kind = in.byte();
        const std::string name = fuzz::host_name(in.str(40));
        if (name.empty()) continue;
        const fs::path p = folders[(kind >> 3) % folders.size()] / name;
        std::error_code ec;
        if (fs::symlink_status(p, ec).type() != fs::file_type::not_found) continue;
        int k = kind & 7;
        if ((k == 3 || k == 4) && fuzz::skipped("outside-links")) k = 5;
        switch (k) {
            case 0:
                std::ofstream(p, std::ios::binary) << name;
                break;
            case 1:  // read-only: DOS refuses to delete it
                std::ofstream(p, std::ios::binary) << name;
                fs::permissions(p, fs::perms::owner_read | fs::perms::group_read, ec);
                break;
            case 2:
                if (fs::create_directory(p, ec)) folders.push_back(p);
                break;
            case 3:
                fs::create_directory_symlink(box.parent() / "OUT", p, ec);
                break;
            case 4:
                fs::create_symlink(box.parent() / "outside.txt", p, ec);
                break;
            case 5:
                fs::create_directory_symlink("..", p, ec);  // a loop
                break;
            case 6:
                fs::create_symlink(fuzz::host_name(in.str(40)), p, ec);
                break;
            default:
                mkfifo(p.c_str(), 0644);
                break;
        }
    }
    // Inodes of the root's own files: what a DOS name may open.
    std::set<uint64_t> own;
    for (const auto& [rel, e] : fuzz::snapshot(box.root()))
        if (S_ISREG(e.mode)) own.insert(e.ino);

    setenv("TIVOX_DRIVES", ("C:" + c.string() + ",D:" + d.string()).c_str(), 1);
    setenv("PATH", (box.parent() / "bin").c_str(), 1);
    fs::current_path(c);
    dos_reset();
    fuzz::count_children_anew();

    auto check_cwd = [&](const std::string& after) {
        std::vector<char> buf(DOS_MAXDIR);  // exactly: ASan sees any overrun
        const int r = dos_getcwd(buf.data(), buf.size());
        if (dos_drive_ready(dos_getdisk()))
            check(r == 0, "the current directory of a readable drive always fits DOS_MAXDIR",
                  after);
        if (r != 0) return;
        std::string cwd = buf.data();
        check(
            cwd.size() >= 3 && cwd[1] == ':' && cwd[2] == '\\' && (cwd[0] == 'C' || cwd[0] == 'D'),
            "the current directory is a full DOS path", after + " -> " + cwd);
        const std::string host = real(dos_resolve(cwd.c_str()));
        check(!host.empty() && under(real_root, host),
              "the current directory lies inside a mapped folder", after + " -> " + host);
    };

    int ops = 0;
    while (!in.empty() && ops++ < 48) {
        const uint8_t op = in.byte();
        std::string arg = in.str(90);
        arg = arg.substr(0, arg.find('\0'));  // the programs hand in C strings
        const std::string where = "op " + std::to_string(op % 7) + " \"" + fuzz::shown(arg) + "\"";
        switch (op % 7) {
            case 0: {  // a directory search
                dos_find f;
                std::set<std::string> names, hosts;
                int attrib = in.byte();
                for (int r = dos_findfirst(arg.c_str(), &f, attrib); r == 0 && names.size() < 2000;
                     r = dos_findnext(&f)) {
                    check(std::memchr(f.name, 0, sizeof f.name) != nullptr, "name terminated",
                          where);
                    std::string n = f.name;
                    check(n == "." || n == ".." || valid_83(n), "an 8.3 name in upper case",
                          where + " gave " + fuzz::shown(n));
                    check(names.insert(n).second, "each name once in a search",
                          where + " gave " + fuzz::shown(n));
                    check(!(f.attrib & FA_LABEL), "no volume label", where);
                    if (n == "." || n == "..") continue;
                    // The name in the pattern's folder: its last part replaced
                    // (parts end at '\\' or '/'; "D:" alone names a drive).
                    auto cut = arg.find_last_of("\\/");
                    if (cut == std::string::npos && arg.size() >= 2 && arg[1] == ':') cut = 1;
                    std::string folder = cut == std::string::npos ? "" : arg.substr(0, cut + 1);
                    // The search takes a doubled separator before the pattern
                    // (TEXTE, two backslashes, *.*) as one; a path to resolve
                    // has one there.
                    while (folder.size() >= 2 && (folder.back() == '\\' || folder.back() == '/') &&
                           (folder[folder.size() - 2] == '\\' || folder[folder.size() - 2] == '/'))
                        folder.pop_back();
                    std::string full = folder + n;
                    std::string host = dos_resolve(full.c_str());
                    // A link that leads out of the mapped folders shows as a
                    // system entry that resolves to nothing: it is closed.
                    if (host.empty() && (f.attrib & FA_SYSTEM) && !(f.attrib & FA_DIREC)) continue;
                    check(!host.empty(), "a name handed out resolves",
                          where + " gave " + fuzz::shown(full));
                    std::string low = full;
                    for (char& ch : low)
                        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
                    check(dos_resolve(low.c_str()) == host, "names resolve in any case",
                          where + " gave " + fuzz::shown(full));
                    check(hosts.insert(host).second, "no two names for one host entry",
                          where + " gave " + fuzz::shown(full));
                    const std::string hr = real(host);
                    if (!hr.empty() && !under(real_root, hr))
                        check(!(f.attrib & FA_DIREC),
                              "a link leading outside is not listed as a folder",
                              where + " " + host);
                }
                break;
            }
            case 1: {  // a typed line
                console_out.clear();
                int r = dos_system(arg.c_str());
                check(r == 0 || r == 1, "the interpreter answers 0 or 1", where);
                check(fuzz::children_started() == 0, "a typed line never starts a process", where);
                check_cwd(where);
                break;
            }
            case 2: {
                int r = dos_chdir(arg.c_str());
                check(r == 0 || r == -1, "dos_chdir answers 0 or -1", where);
                check_cwd(where);
                break;
            }
            case 3: {  // reading a file by its DOS name
                dos_file f = dos_open(arg.c_str(), "rb");
                if (f) {
                    struct stat st {};
                    fstat(fileno(f.get()), &st);
                    check(own.count(st.st_ino) == 1, "a DOS name opens only the folder's own files",
                          where + " opened " + dos_resolve(arg.c_str()));
                }
                break;
            }
            case 4: {  // opening for writing, or a new file (nothing written)
                const std::string host = dos_resolve(arg.c_str(), true);
                struct stat before {};
                const bool existed = !host.empty() && lstat(host.c_str(), &before) == 0;
                dos_file f = dos_open(arg.c_str(), "ab");
                if (f) {
                    struct stat st {};
                    fstat(fileno(f.get()), &st);
                    if (existed) {
                        check(own.count(st.st_ino) == 1,
                              "a DOS name opens only the folder's own files, for writing too",
                              where + " opened " + fuzz::shown(host));
                    } else {
                        check(under(real_root, real(host)), "a new file is made inside",
                              where + " " + fuzz::shown(host));
                        own.insert(st.st_ino);
                    }
                }
                break;
            }
            case 5: {  // deleting by a DOS name: that entry, and only a file that may go
                const std::string host = dos_resolve(arg.c_str());
                struct stat st {};
                struct stat lst {};
                const bool had = !host.empty() && lstat(host.c_str(), &lst) == 0;
                const bool target = had && stat(host.c_str(), &st) == 0;  // where a link leads
                const fuzz::TreeState before = fuzz::snapshot(box.root());
                const int r = dos_remove(arg.c_str());
                const fuzz::TreeState after = fuzz::snapshot(box.root());
                // The entry's place below the root, as the snapshot names it
                // (the link itself, not where it leads).
                const std::string top = box.root().string() + "/";
                const std::string rel = host.rfind(top, 0) == 0 ? host.substr(top.size()) : host;
                for (const auto& [k, e] : before) {
                    if (after.count(k)) {
                        check(after.at(k) == e || S_ISDIR(e.mode),
                              "a deletion changes no other file",
                              where + " changed " + fuzz::shown(k));
                        continue;
                    }
                    check(k == rel, "a deletion removes only the entry named",
                          where + " removed " + fuzz::shown(k));
                }
                for (const auto& [k, e] : after)
                    check(before.count(k) == 1, "a deletion creates nothing", where);
                if (r == 0) check(had && !after.count(rel), "a deletion reported is done", where);
                if (target && (S_ISDIR(st.st_mode) || !(st.st_mode & 0222)))
                    check(r != 0 && after.count(rel), "folders and read-only files stay",
                          where + " " + fuzz::shown(rel));
                break;
            }
            default:
                dos_setdisk(static_cast<uint8_t>(arg.empty() ? 2 : arg[0]) % DOS_DRIVES);
                check_cwd(where);
                break;
        }
    }
    check(fuzz::children_started() == 0, "nothing was started");
    box.check_outside("dos view");
    dos_set_console(nullptr);
    plat::use_machine(nullptr);
    return 0;
}
