// SPDX-License-Identifier: GPL-3.0-or-later
// Information files: a temporary folder as C:, filled from the input with
// data files, information files (a valid header text followed by fuzz
// bytes), folders, FIFOs, read-only files and links (to a file outside the
// folder, to an outside information file, to names inside); then info_stat
// on every name of the listing and on names from the input, then
// del_lone_info_files.
//
// Input: option byte (bit 0 binary, bit 1 debug messages, bit 2 UTF-8
// mode), entry count, entries (kind byte, name, content), then DOS names to
// look at.
// Invariants: info_stat gives 0..3, its name1 fits 13 bytes and its length
// is the device's length of a file inside the folder: exactly the bytes the
// send rules of the mode give (in binary mode bytes + zero bytes, in text
// mode at most that); reading changes nothing; the tidying deletes nothing
// but lone information files in the folder, and every plainly lone one;
// nothing beside the folder changes.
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

#include "comm/remote/remote.h"
#include "comm/transfer/info.h"
#include "comm/transfer/translate.h"
#include "fuzz/fuzz.h"
#include "platform/dos/dos.h"
#include "platform/machine.h"
#include "platform/sim/sim_machine.h"

namespace {

namespace fs = std::filesystem;
using fuzz::check;

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string read_host(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

bool inside(const std::string& canon_root, const std::string& path) {
    char buf[PATH_MAX];
    if (!realpath(path.c_str(), buf)) return true;  // nothing there to read
    std::string p = buf;
    return p == canon_root || p.rfind(canon_root + "/", 0) == 0;
}

// A long host name whose short alias gets the extension TVI ("brief.tvi_alt").
bool alias_ext_tvi(const std::string& n) {
    auto dot = n.rfind('.');
    return dot != std::string::npos && lower(n.substr(dot + 1, 3)) == "tvi";
}

bool plain_83_tvi(const std::string& n) {
    if (!ends_with(n, ".TVI")) return false;
    std::string stem = n.substr(0, n.size() - 4);
    if (stem.empty() || stem.size() > 8) return false;
    return std::all_of(stem.begin(), stem.end(),
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static fuzz::Sandbox box;
    static plat::SimMachine machine{1};
    static const std::string canon_root = fs::canonical(box.root()).string();
    box.clear_root();
    plat::use_machine(&machine);
    machine.clear_console();

    fuzz::Input in(data, size);
    const uint8_t opts = in.byte();
    const unsigned count = in.byte() % 24;
    for (unsigned i = 0; i < count && !in.empty(); ++i) {
        const uint8_t kind = in.byte();
        std::string name = fuzz::host_name(in.str(24));
        static const char* const suffix[4] = {"", ".TVD", ".TVI", ".tvi"};
        name += suffix[(kind >> 3) & 3];
        if (name.empty()) continue;
        const fs::path p = box.root() / name;
        std::error_code ec;
        if (fs::symlink_status(p, ec).type() != fs::file_type::not_found) continue;
        int k = kind & 7;
        if ((k == 3 || k == 4) && fuzz::skipped("outside-links")) k = 5;
        switch (k) {
            case 0:
            case 7: {
                std::ofstream(p, std::ios::binary) << in.str(200);
                if ((kind & 7) == 7) fs::permissions(p, fs::perms::owner_read, ec);
                break;
            }
            case 1: {
                std::string body = std::string(tivox::info_kng, tivox::INFO_KNG_LEN) + in.str(200);
                std::ofstream(p, std::ios::binary) << body;
                break;
            }
            case 2:
                fs::create_directory(p, ec);
                break;
            case 3:
                fs::create_symlink("../outside.txt", p, ec);
                break;
            case 4:
                fs::create_symlink(box.parent() / "LONE.TVI", p, ec);
                break;
            case 5:
                fs::create_symlink(fuzz::host_name(in.str(24)), p, ec);
                break;
            default:
                mkfifo(p.c_str(), 0644);
                break;
        }
    }

    tivox::switch_bin = opts & 1;
    tivox::switch_debug = (opts >> 1) & 1;
    tivox::switch_utf8 = (opts >> 2) & 1;
    const tivox::XferMode mode = tivox::xfer_mode();
    setenv("TIVOX_DRIVES", ("C:" + box.root().string()).c_str(), 1);
    setenv("PATH", (box.parent() / "bin").c_str(), 1);
    fs::current_path(box.root());
    dos_reset();
    std::strcpy(tivox::new_dir, "C:\\");

    const fuzz::TreeState before = fuzz::snapshot(box.root());

    // Names to look at: the listing's, then the input's.
    std::vector<std::string> names;
    dos_find f;
    for (int r = dos_findfirst("*.*", &f, FA_HIDDEN | FA_SYSTEM | FA_ARCH); r == 0;
         r = dos_findnext(&f))
        names.push_back(f.name);
    while (!in.empty() && names.size() < 64) names.push_back(in.str(20));

    for (const std::string& name : names) {
        std::vector<char> name1(13, '\x7F');  // exactly 13: ASan sees any overrun
        uint64_t nz = 0xDEADBEEF;
        uint16_t nhyp = 0xBEEF;
        const int r = tivox::info_stat(name.c_str(), name1.data(), &nz, &nhyp);
        const std::string where = "info_stat(\"" + fuzz::shown(name) + "\") = " + std::to_string(r);
        check(r >= 0 && r <= 3, "info_stat result", where);
        check(std::find(name1.begin(), name1.end(), '\0') != name1.end(),
              "name1 is terminated within 13 bytes", where);
        if (r == 0) continue;
        const std::string host = dos_resolve(name.c_str());
        check(!host.empty(), "a file info_stat read has a host file", where);
        check(inside(canon_root, host), "info_stat reads only inside the mapped folder",
              where + " read " + host);
        const std::string bytes = read_host(host);
        const uint64_t raw = bytes.size() + std::count(bytes.begin(), bytes.end(), '\0');
        if (r != 3) {
            if (tivox::switch_bin)
                check(nz == raw, "binary length: bytes plus zero bytes",
                      where + " nz " + std::to_string(nz) + " want " + std::to_string(raw));
            else if (!tivox::switch_utf8)
                check(nz <= raw, "text length at most bytes plus zero bytes", where);
            std::size_t k = 0;
            const uint32_t sent = tivox::device_length(mode, [&]() -> int {
                return k < bytes.size() ? static_cast<uint8_t>(bytes[k++]) : -1;
            });
            check(nz == sent, "the length is what the send rules give",
                  where + " nz " + std::to_string(nz) + " sent " + std::to_string(sent));
            check(nhyp == 0, "no hypertext count unless in step", where);
        } else {
            // In step: the information file names the length and the count.
            const std::string info = read_host(dos_resolve(name1.data()));
            check(info.size() >= tivox::INFO_HEAD_LEN, "status 3 needs an information file", where);
            const auto* h = reinterpret_cast<const uint8_t*>(info.data());
            uint32_t recorded = h[25] | h[26] << 8 | h[27] << 16 | uint32_t(h[28]) << 24;
            check(nz == recorded, "status 3 gives the recorded length", where);
            check(nhyp == (h[29] | h[30] << 8), "status 3 gives the record count", where);
        }
    }
    check(fuzz::diff(before, fuzz::snapshot(box.root())).empty(), "info_stat changes nothing",
          fuzz::diff(before, fuzz::snapshot(box.root())));

    tivox::del_lone_info_files();
    const fuzz::TreeState after = fuzz::snapshot(box.root());
    std::set<std::string> lower_names;
    for (const auto& [rel, e] : before) lower_names.insert(lower(rel));
    for (const auto& [rel, e] : before) {
        const bool gone = !after.count(rel);
        if (!gone) {
            check(after.at(rel) == e, "the tidying changes no file", fuzz::shown(rel));
        } else {
            check(rel.find('/') == std::string::npos, "the tidying stays in its folder",
                  fuzz::shown(rel));
            const bool tvi = ends_with(lower(rel), ".tvi");
            if (!tvi && fuzz::skipped("alias-tvi") && alias_ext_tvi(rel)) continue;
            check(tvi, "only information files are deleted", fuzz::shown(rel));
            if (S_ISREG(e.mode))
                check(e.content.compare(0, tivox::INFO_KNG_LEN,
                                        std::string(tivox::info_kng, tivox::INFO_KNG_LEN)) == 0,
                      "only files with the header text are deleted", fuzz::shown(rel));
            // The data file's name: the same but for the last letter.
            std::string partner = rel;
            partner.back() = partner.back() == 'i' ? 'd' : 'D';
            std::error_code ec;
            check(!fs::is_regular_file(box.root() / partner, ec),
                  "an information file beside its data file stays", fuzz::shown(rel));
        }
        // Plainly lone: a unique 8.3 name, a header, no data file of any case.
        if (!gone && S_ISREG(e.mode) && (e.mode & 0222) && plain_83_tvi(rel) &&
            e.content.compare(0, tivox::INFO_KNG_LEN,
                              std::string(tivox::info_kng, tivox::INFO_KNG_LEN)) == 0) {
            std::string stem = lower(rel.substr(0, rel.size() - 1));
            const std::string low = lower(rel);
            bool unique = std::count_if(before.begin(), before.end(), [&low](const auto& kv) {
                              return lower(kv.first) == low;
                          }) == 1;
            if (unique && !lower_names.count(stem + "d"))
                fuzz::fail("a lone information file is tidied away", fuzz::shown(rel));
        }
    }
    for (const auto& [rel, e] : after)
        check(before.count(rel) == 1, "the tidying creates nothing", fuzz::shown(rel));
    box.check_outside("info files");
    plat::use_machine(nullptr);
    return 0;
}
