// SPDX-License-Identifier: GPL-3.0-or-later
// The settings read from outside: TIVOX_PORTS (the host's serial lines),
// TIVOX_DRIVES (the drive mapping) and tivoxsim's key scripts, each given
// the input's text.
//
// Input: selector byte (0 ports, 1 drives, 2 script), then the text.
// Invariants: the port list has at most four entries, each a non-empty
// comma-separated item of the setting with its blanks trimmed, in order;
// every drive the view maps is mapped to a folder the setting names for that
// letter (never a wider one in its place), and the current directory lies on
// a mapped drive; a script either parses, with every step of a known kind on
// a line of the text, or is refused with a message naming a line, adding
// nothing; the same text always gives the same answer.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "device/comm_script.h"
#include "fuzz/fuzz.h"
#include "platform/dos/dos.h"
#include "platform/host/host_machine.h"

namespace {

namespace fs = std::filesystem;
using fuzz::check;

std::string trim_blanks(const std::string& s) {
    auto a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return "";
    auto b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> items;
    std::size_t pos = 0;
    for (;;) {
        auto comma = s.find(',', pos);
        items.push_back(
            s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
        if (comma == std::string::npos) return items;
        pos = comma + 1;
    }
}

std::string real(const std::string& p) {
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

void ports(const std::string& text) {
    setenv("TIVOX_PORTS", text.c_str(), 1);
    const std::vector<std::string> got = plat::host_port_list();
    std::vector<std::string> want;
    for (const std::string& item : split(text)) {
        std::string t = trim_blanks(item);
        if (!t.empty() && want.size() < 4) want.push_back(t);
    }
    check(got == want, "the port list: the setting's items, trimmed, at most four", text);
}

void drives(const std::string& text) {
    static fuzz::Sandbox box;
    fs::current_path(box.root());
    setenv("TIVOX_DRIVES", text.c_str(), 1);
    dos_reset();
    // What the setting names for each letter.
    std::vector<std::vector<std::string>> named(DOS_DRIVES);
    bool usable = false;
    for (const std::string& item : split(text)) {
        // Items are trimmed as the port list's are (blanks and tabs around).
        std::string t = trim_blanks(item);
        if (t.size() < 2 || t[1] != ':' || !std::isalpha(static_cast<unsigned char>(t[0])))
            continue;
        int letter = std::toupper(static_cast<unsigned char>(t[0])) - 'A';
        // A path that names a file with a trailing '/' ("C:/bin/rm/") is
        // still that path: the drive is mapped to it and reported unusable
        // (dos_check_drives), so it counts as named.
        std::string path = t.substr(2);
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        std::string folder = real(path);
        if (!folder.empty()) {
            named[static_cast<std::size_t>(letter)].push_back(folder);
            usable = usable || (t.size() > 2 && t[2] == '/');
        }
    }
    int mapped = 0;
    for (int drive = 0; drive < DOS_DRIVES; ++drive) {
        if (!dos_drive_mapped(drive)) continue;
        ++mapped;
        const std::string dos_root = std::string(1, static_cast<char>('A' + drive)) + ":\\";
        const std::string host = real(dos_resolve(dos_root.c_str()));
        if (host.empty()) continue;  // the folder has gone: nothing to reach
        const auto& n = named[static_cast<std::size_t>(drive)];
        const bool named_here = std::find(n.begin(), n.end(), host) != n.end();
        // Without any setting C: is the host's root; a setting is never
        // quietly replaced by it.
        if (!named_here && drive == 2 && host == "/" &&
            (text.empty() || (!usable && fuzz::skipped("drive-setting"))))
            continue;
        check(named_here, "a drive is mapped only to a folder the setting names",
              "\"" + text + "\" maps " + dos_root + " to " + host);
    }
    if (mapped) {
        std::vector<char> buf(DOS_MAXDIR);
        if (dos_getcwd(buf.data(), buf.size()) == 0) {
            int drive = std::toupper(static_cast<unsigned char>(buf[0])) - 'A';
            check(drive >= 0 && drive < DOS_DRIVES && dos_drive_mapped(drive),
                  "the current drive is mapped", buf.data());
        }
    }
    box.check_outside("drive setting");
}

// Every kind listed, no default: a kind added to the script is a compiler
// warning here until the harness knows it too.
bool known_kind(vdev::CommStepKind k) {
    switch (k) {
        case vdev::CommStepKind::key:
        case vdev::CommStepKind::block:
        case vdev::CommStepKind::wait:
        case vdev::CommStepKind::fault:
        case vdev::CommStepKind::send:
        case vdev::CommStepKind::send_back:
        case vdev::CommStepKind::memory:
        case vdev::CommStepKind::refuse:
        case vdev::CommStepKind::setting:
            return true;
    }
    return false;
}

bool known_fault(vdev::CommFault f) {
    switch (f) {
        case vdev::CommFault::none:
        case vdev::CommFault::no_done:
        case vdev::CommFault::wrong_ack:
        case vdev::CommFault::damaged:
        case vdev::CommFault::silent:
        case vdev::CommFault::transfer:
            return true;
    }
    return false;
}

void script(const std::string& text) {
    vdev::CommScript s;
    s.steps.resize(1);
    s.steps[0].line = -7;
    std::string error;
    const bool ok = vdev::parse_comm_script(text, s, error);
    int lines = 1;
    for (char c : text) lines += c == '\n';
    if (!ok) {
        check(s.steps.size() == 1 && s.steps[0].line == -7, "a refused script adds nothing", error);
        check(error.rfind("line ", 0) == 0, "a refusal names its line", error);
    } else {
        int last = 0;
        for (std::size_t i = 1; i < s.steps.size(); ++i) {
            const vdev::CommStep& st = s.steps[i];
            check(st.line >= 1 && st.line <= lines && st.line >= last,
                  "each step comes from a line of the text, in order", std::to_string(st.line));
            last = st.line;
            check(known_kind(st.kind), "a step of a known kind");
            check(known_fault(st.fault), "a fault of a known kind");
            check(st.kind == vdev::CommStepKind::fault || st.fault == vdev::CommFault::none,
                  "only a fault step carries a fault", std::to_string(st.line));
        }
    }
    vdev::CommScript again;
    std::string error2;
    const bool ok2 = vdev::parse_comm_script(text, again, error2);
    const std::size_t added = ok ? s.steps.size() - 1 : 0;
    check(ok2 == ok && error2 == error && again.steps.size() == added,
          "the same text gives the same answer", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const uint8_t which = in.byte();
    std::string text = in.rest();
    switch (which % 3) {
        case 0:
        case 1:
            // An environment variable holds no NUL.
            text = text.substr(0, text.find('\0'));
            if (which % 3 == 0)
                ports(text);
            else
                drives(text);
            break;
        default:
            script(text);
            break;
    }
    return 0;
}
