// SPDX-License-Identifier: GPL-3.0-or-later
// The built-in command interpreter of the DOS file view. It knows only the
// lines the programs hand it (changing directory, ncd, a drive letter) and
// never starts a host shell.
#include <cctype>
#include <deque>

#include "platform/cp850.h"
#include "platform/dos/names.h"
#include "platform/dos/view.h"
#include "platform/platform.h"

using namespace dosview;

namespace {

const char* const msg_bad_dir = "\n\rUngültiges Verzeichnis"_cp;
const char* const msg_bad_drive = "\n\rUngültige Laufwerksangabe"_cp;
const char* const msg_bad_command = "\n\rBefehl oder Dateiname nicht gefunden"_cp;

void say(std::string_view text) {
    if (dos_console_fn out = view().console)
        out(text.data(), text.size());
    else
        con_write(text.data(), text.size());
}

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

int run_cd(View& v, std::string_view arg) {
    std::string a(arg);
    if (a.empty() || (a.size() == 2 && a[1] == ':')) {
        // Alone or with a drive only: show that drive's current directory.
        int drive =
            a.empty() ? v.drives.current : std::toupper(static_cast<unsigned char>(a[0])) - 'A';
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
int run_ncd(View& v, std::string_view arg) {
    std::string want = normal_name(arg);
    if (want.empty() || want == "." || want == ".." ||
        arg.find_first_of("\\/:") != std::string_view::npos) {
        say(msg_bad_dir);
        return 0;
    }
    if (!v.drives.ready(v.drives.current)) {
        say(msg_bad_drive);
        return 0;
    }
    constexpr std::size_t max_folders = 20000;
    const Drive& d = v.drives[v.drives.current];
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
        const Listing* l = v.cache.get(join(d.root, node.comps), node.comps.empty());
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
                if (v.cache.get(join(d.root, comps), false)) {
                    v.drives[v.drives.current].cwd = std::move(comps);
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
    View& v = view();
    if (!cmdline) return 1;
    std::string_view line = trim(cmdline);
    std::string_view rest;
    if (command(line, "chdir", true, rest) || command(line, "cd", true, rest))
        return run_cd(v, rest);
    if (command(line, "ncd", false, rest)) {
        if (rest.empty()) return 1;
        return run_ncd(v, rest);
    }
    if (line.size() == 2 && line[1] == ':' && std::isalpha(static_cast<unsigned char>(line[0]))) {
        int drive = std::toupper(static_cast<unsigned char>(line[0])) - 'A';
        if (!v.drives[drive].mapped || !v.drives.ready(drive)) {
            say(msg_bad_drive);
            return 0;
        }
        v.drives.current = drive;
        return 0;
    }
    if (!line.empty()) say(msg_bad_command);
    return 1;
}

void dos_set_console(dos_console_fn fn) {
    view().console = fn;
}
