#include "fuzz/fuzz.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>

namespace fuzz {

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_all(const fs::path& p, const std::string& bytes) {
    std::ofstream f(p, std::ios::binary);
    f << bytes;
}

}  // namespace

TreeState snapshot(const fs::path& dir, const std::string& skip) {
    TreeState t;
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::string rel = fs::relative(it->path(), dir, ec).string();
        if (!skip.empty() && (rel == skip || rel.rfind(skip + "/", 0) == 0)) {
            if (it->is_directory(ec) && !it->is_symlink(ec)) it.disable_recursion_pending();
            continue;
        }
        struct stat st {};
        if (lstat(it->path().c_str(), &st) != 0) continue;
        EntryState e;
        e.mode = st.st_mode;
        e.size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
        e.mtime_ns =
            S_ISDIR(st.st_mode) ? 0 : st.st_mtim.tv_sec * 1000000000ll + st.st_mtim.tv_nsec;
        e.ino = st.st_ino;
        if (S_ISREG(st.st_mode)) e.content = read_all(it->path());
        if (S_ISLNK(st.st_mode)) e.content = fs::read_symlink(it->path(), ec).string();
        t[rel] = e;
    }
    return t;
}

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
    root_ = parent_ / "c";
    fs::create_directory(root_);
    write_all(parent_ / "outside.txt", std::string(outside_len, 'x'));
    // Bait for the tidying: an information file without its data file.
    write_all(parent_ / "LONE.TVI",
              std::string("tivox-Informationsdatei\r\n") + std::string(18, '\0'));
    fs::create_directory(parent_ / "OUT");
    write_all(parent_ / "OUT" / "SECRET.TXT", std::string(outside_len, 'y'));
    // Programs a shell would find for a typed command: each leaves a mark.
    fs::create_directory(parent_ / "bin");
    for (const char* cmd : {"sh", "cd", "ncd", "ls", "dir", "del", "rm", "echo", "touch", "cmd",
                            "command", "format", "copy", "type", "cat", "true", "c:", "C:"}) {
        fs::path p = parent_ / "bin" / cmd;
        write_all(p, "#!/bin/sh\necho ran > " + (parent_ / "RAN").string() + "\n");
        fs::permissions(p, fs::perms::owner_all);
    }
    outside_ = snapshot(parent_, "c");
}

Sandbox::~Sandbox() {
    std::error_code ec;
    clear_root();
    fs::remove_all(parent_, ec);
}

void Sandbox::clear_root() {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec))
        if (!it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    for (const auto& e : fs::directory_iterator(root_, ec)) fs::remove_all(e.path(), ec);
}

void Sandbox::check_outside(const char* target) const {
    std::string d = diff(outside_, snapshot(parent_, "c"));
    check(d.empty(), target, "outside the root: " + d);
}

std::string host_name(std::string_view raw) {
    std::string s;
    for (char c : raw)
        if (c != '/' && c != '\0' && s.size() < 64) s += c;
    if (s == "." || s == "..") return "";
    return s;
}

}  // namespace fuzz
