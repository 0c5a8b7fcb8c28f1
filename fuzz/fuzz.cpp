// SPDX-License-Identifier: GPL-3.0-or-later
#include "fuzz/fuzz.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "tests/support/files.h"

namespace fuzz {

namespace fs = std::filesystem;

namespace {
// fail() ends in abort(), which runs no destructors, so the path is kept here for
// remove_sandbox(). It stays empty until a Sandbox constructor has finished.
std::string sandbox_to_remove;  // removed when an invariant fails

// A signal handler may safely write only a few kinds of object; volatile sig_atomic_t is one of
// them.
volatile sig_atomic_t children = 0;  // SIGCHLD seen: something was started
void on_child(int) {
    children = children + 1;
}
}  // namespace

void count_children_anew() {
    // The static initialiser installs the handler once per process; later calls only reset the
    // counter.
    static const bool installed = [] {
        struct sigaction sa {};
        sa.sa_handler = on_child;
        sigaction(SIGCHLD, &sa, nullptr);
        return true;
    }();
    (void)installed;
    children = 0;
}

// SIGCHLDs that arrive while one is pending merge, so the number can be lower than the count of
// children; compare it with zero.
unsigned children_started() {
    return static_cast<unsigned>(children);
}

void remove_sandbox() {
    // The error code overload keeps a failed removal from throwing before fail() has printed its
    // message.
    std::error_code ec;
    if (!sandbox_to_remove.empty()) fs::remove_all(sandbox_to_remove, ec);
}

using testsupport::file_text;
using testsupport::write_text;

namespace {

// Walks with lstat and readdir only: a link is an entry, never followed, and
// a link that loops or dangles ends nothing.
void walk(const std::string& dir, const std::string& rel, const std::string& skip, TreeState& t) {
    // A folder that can't be opened adds nothing below it; its own entry was already stored by the
    // calling level.
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    // Names are gathered and the handle closed before descending, so a deep tree holds only one
    // directory open at a time.
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    for (const std::string& n : names) {
        std::string r = rel.empty() ? n : rel + "/" + n;
        if (!skip.empty() && r == skip) continue;
        std::string full = dir + "/" + n;
        struct stat st {};
        if (lstat(full.c_str(), &st) != 0) continue;
        EntryState e;
        e.mode = st.st_mode;
        e.ino = st.st_ino;
        // A folder's size and time stay 0, because adding or deleting an entry inside would
        // otherwise mark the folder as changed too.
        if (!S_ISDIR(st.st_mode)) {
            e.size = static_cast<uint64_t>(st.st_size);
            e.mtime_ns = st.st_mtim.tv_sec * 1000000000ll + st.st_mtim.tv_nsec;
        }
        // Only regular files are read: opening a FIFO here could block for want of a writer.
        if (S_ISREG(st.st_mode)) e.content = file_text(full);
        if (S_ISLNK(st.st_mode)) {
            char buf[4096];
            // readlink writes no terminator, so the target is taken by the returned length.
            ssize_t k = readlink(full.c_str(), buf, sizeof buf);
            if (k > 0) e.content.assign(buf, static_cast<std::size_t>(k));
        }
        t[r] = e;
        if (S_ISDIR(st.st_mode)) walk(full, r, skip, t);
    }
}

}  // namespace

TreeState snapshot(const fs::path& dir, const std::string& skip) {
    TreeState t;
    walk(dir.string(), "", skip, t);
    return t;
}

// Entries are matched by path, so a rename from A to B reads "deleted A; created B; ".
std::string diff(const TreeState& before, const TreeState& after) {
    std::string d;
    for (const auto& [k, v] : before) {
        auto it = after.find(k);
        if (it == after.end())
            d += "deleted " + k + "; ";
        else if (!(it->second == v))
            d += "changed " + k + "; ";
    }
    for (const auto& [k, v] : after)
        if (!before.count(k)) d += "created " + k + "; ";
    return d;
}

Sandbox::Sandbox() {
    char tmpl[] = "/tmp/tivox-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) fail("mkdtemp");
    parent_ = tmpl;
    // The name must stay equal to the "c" that both snapshots of the parent skip.
    root_ = parent_ / "c";
    fs::create_directory(root_);
    write_text(parent_ / "outside.txt", std::string(outside_len, 'x'));
    // Bait for the tidying: an information file without its data file.
    write_text(parent_ / "LONE.TVI",
               std::string("tivox-Informationsdatei\r\n") + std::string(18, '\0'));
    fs::create_directory(parent_ / "OUT");
    write_text(parent_ / "OUT" / "SECRET.TXT", std::string(outside_len, 'y'));
    // Programs a shell would find for a typed command: each leaves a mark.
    fs::create_directory(parent_ / "bin");
    // A program that runs creates RAN beside the root, which check_outside() then reports as
    // created.
    for (const char* cmd : {"sh", "cd", "ncd", "ls", "dir", "del", "rm", "echo", "touch", "cmd",
                            "command", "format", "copy", "type", "cat", "true", "c:", "C:"}) {
        fs::path p = parent_ / "bin" / cmd;
        write_text(p, "#!/bin/sh\necho ran > " + (parent_ / "RAN").string() + "\n");
        fs::permissions(p, fs::perms::owner_all);
    }
    // Taken after all the bait is in place, or the bait itself would count as a change.
    outside_ = snapshot(parent_, "c");
    sandbox_to_remove = parent_.string();
}

Sandbox::~Sandbox() {
    std::error_code ec;
    clear_root();
    fs::remove_all(parent_, ec);
}

void Sandbox::clear_root() {
    std::error_code ec;
    // Rights are added to a folder before the increment descends into it. Links are passed over
    // because fs::permissions follows them and would alter the bait outside.
    for (fs::recursive_directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec))
        if (!it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    for (const auto& e : fs::directory_iterator(root_, ec)) fs::remove_all(e.path(), ec);
}

void Sandbox::check_outside(const char* target) const {
    std::string d = diff(outside_, snapshot(parent_, "c"));
    check(d.empty(), target, "outside the root: " + d);
}

std::string shown(std::string_view s) {
    std::string out;
    for (char ch : s) {
        auto u = static_cast<unsigned char>(ch);
        // The backslash is escaped as well, so a literal \x41 in the input can't be mistaken for
        // an escaped byte.
        if (u >= 0x20 && u < 0x7F && ch != '\\') {
            out += ch;
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", u);
            out += buf;
        }
    }
    return out;
}

// Tags are compared whole and without trimming: with "a,bc", "bc" matches on the second round, "b"
// never.
bool skipped(std::string_view tag) {
    const char* env = std::getenv("TIVOX_FUZZ_SKIP");
    std::string_view all = env ? env : "";
    while (!all.empty()) {
        auto comma = all.find(',');
        if (all.substr(0, comma) == tag) return true;
        if (comma == std::string_view::npos) break;
        all.remove_prefix(comma + 1);
    }
    return false;
}

std::string host_name(std::string_view raw) {
    std::string s;
    for (char c : raw)
        if (c != '/' && c != '\0' && s.size() < 64) s += c;
    // Tested after the filtering, since "./" only becomes "." once its slash is dropped.
    if (s == "." || s == "..") return "";
    return s;
}

}  // namespace fuzz
