// SPDX-License-Identifier: GPL-3.0-or-later
// Reading and tidying information files.
#include "comm/transfer/info.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "comm/packed_date.h"
#include "comm/speech/speech.h"
#include "comm/state.h"
#include "comm/transfer/translate.h"
#include "link/link.h"
#include "platform/cp850.h"
#include "platform/dos/dos.h"
#include "platform/platform.h"

namespace tivox {

namespace {

constexpr unsigned NAME_SIZE = 13;  // 8.3 name and its terminator

// The count reads the file in pieces of PIECE bytes and looks at the PC
// keyboard after every KEY_PIECES of them (every 4 MiB).
constexpr std::size_t PIECE = 1u << 20;
constexpr unsigned KEY_PIECES = 4;
uint8_t piece[PIECE];

// True when ESC was typed; other keys are dropped, as the block waits do.
bool esc_typed() {
    while (kbhit()) {
        int c = getch();
        if (c == KEY_ESC) return true;
        if (c == KEY_EXTENDED) getch();  // an extended key: its scan code too
    }
    return false;
}

// Counts the length on the device of the file `f` from its start into `len`.
// False when ESC ended the count (brk is set, as the block waits set it) or
// the file could not be read to its end.
bool count_on_device(FILE* f, uint64_t& len) {
    DeviceCount count(xfer_mode());
    time_out(0);
    for (unsigned n = 1;; ++n) {
        std::size_t got = std::fread(piece, 1, PIECE, f);
        count.feed(piece, got);
        if (got < PIECE) {
            if (std::ferror(f)) return false;
            break;
        }
        // A long count says "bitte warten!" every 4000 ms.
        if (time_out(4000)) {
            speak_txt("bitte warten!", reading::words);
            time_out(0);
        }
        // (ESC during the request's waits has set brk already.)
        if (brk || (n % KEY_PIECES == 0 && esc_typed())) {
            brk = 1;
            return false;
        }
    }
    len = count.total();
    return true;
}

}  // namespace

int info_stat(const char* name, char* name1, uint64_t* nz, uint16_t* nhyp) {
    // INFO_IN_STEP once the name is a TVD name, until a check lowers it.
    int stat = INFO_NO_FILE;
    *nz = 0;
    *nhyp = 0;

    // name1: the name, or for X.TVD the name X.TVI. At most 12 characters
    // are taken, so that the terminator always fits the 13 bytes.
    unsigned k = 0;
    for (; k < NAME_SIZE - 1 && name[k]; ++k) {
        name1[k] = name[k];
        if (k >= 3 && name1[k - 3] == '.' && name1[k - 2] == 'T' && name1[k - 1] == 'V' &&
            name1[k] == 'D') {
            stat = INFO_IN_STEP;
            name1[k] = 'I';
            ++k;
            break;
        }
    }
    name1[k] = 0;

    dos_file data = dos_open(name, "rb");
    if (!data) return INFO_NO_FILE;

    // Length on the device, by the same rules as the bytes sent: a line
    // end CR LF is one byte there, two line ends one 0x0B, a 0x00 goes
    // escaped as two.
    uint64_t len = 0;
    if (!count_on_device(data.get(), len)) return INFO_NO_FILE;
    *nz = len;
    if (stat == INFO_NO_FILE) return INFO_PLAIN;

    dos_file info = dos_open(name1, "rb");
    if (!info) return INFO_PLAIN;
    uint8_t head[INFO_HEAD_LEN];
    if (std::fread(head, 1, sizeof head, info.get()) != sizeof head) return INFO_PLAIN;
    if (std::memcmp(head, info_kng, INFO_KNG_LEN) != 0) return INFO_PLAIN;

    // The position-mark records: the whole 5-byte records after the
    // hypertext records, counted from the file's size.
    uint16_t nh = info_records(head);
    uint64_t nm = 0;
    uint64_t marks_at = info_marks_at(nh);
    const int64_t size = plat::host_file_size(info.get());
    if (size >= 0 && static_cast<uint64_t>(size) > marks_at)
        nm = (static_cast<uint64_t>(size) - marks_at) / MARK_RECORD_LEN;

    uint32_t recorded = info_length(head);
    if (len + 2 * nm != recorded) {
        stat = INFO_STALE;
    } else {
        *nhyp = nh;
        *nz = len + 2 * nm;
    }
    return stat;
}

uint32_t fdate(const char* fname) {
    dos_find f;
    if (dos_findfirst("*.*", &f, FA_ARCH) != 0) return 0;
    do {
        bool equal = true;
        for (unsigned k = 0; k < NAME_SIZE; ++k) {
            uint8_t a = low_case(static_cast<uint8_t>(f.name[k]));
            uint8_t b = low_case(static_cast<uint8_t>(fname[k]));
            if (a != b) {
                equal = false;
                break;
            }
            if (a == 0) break;
        }
        if (equal) {
            return pack_dos_date(f.date);
        }
    } while (dos_findnext(&f) == 0);
    return 0;
}

namespace {

// True when `name` starts with the header text of an information file.
bool has_info_header(const char* name) {
    dos_file f = dos_open(name, "rb");
    if (!f) return false;
    uint8_t head[INFO_KNG_LEN];
    if (std::fread(head, 1, sizeof head, f.get()) != sizeof head) return false;
    return std::memcmp(head, info_kng, INFO_KNG_LEN) == 0;
}

// Information files to delete, gathered before the first deletion so that
// the search never runs over a folder that changes under it.
constexpr unsigned LONE_BATCH = 256;
char lone[LONE_BATCH][NAME_SIZE];

// True when the host file `host` of a *.TVI entry really is named so: a long
// host name whose short alias happens to end in .TVI ("brief.tvi_alt", a
// user's backup) is not an information file and is never tidied away.
bool is_info_file_name(const std::string& host) {
    auto slash = host.rfind('/');
    std::string base = host.substr(slash == std::string::npos ? 0 : slash + 1);
    auto dot = base.rfind('.');
    if (dot == std::string::npos || base.size() - dot != 4) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(base[dot + 1]) == 't' && lower(base[dot + 2]) == 'v' &&
           lower(base[dot + 3]) == 'i';
}

// True when the host folder holds an entry named as the data file of the
// information file `host` (X.tvi -> X.tvd or X.TVD), whatever it is: a data
// file the view keeps closed (a link that leads out of the mapped folders)
// still owns its information file.
bool host_partner_present(std::string host) {
    for (char d : {'d', 'D'}) {
        host.back() = d;
        if (plat::host_entry_exists(host.c_str())) return true;
    }
    return false;
}

}  // namespace

int del_lone_info_files() {
    for (;;) {
        unsigned n = 0;
        dos_find f;
        if (dos_findfirst("*.tvi", &f, FA_HIDDEN | FA_ARCH) != 0) return 0;
        do {
            char name[NAME_SIZE] = {};
            std::memcpy(name, f.name, NAME_SIZE - 1);
            std::size_t len = std::strlen(name);
            const std::string host = dos_resolve(name);
            if (len == 0 || !is_info_file_name(host) || !has_info_header(name)) continue;
            // X.TVI belongs with X.TVD.
            char data[NAME_SIZE];
            std::memcpy(data, name, NAME_SIZE);
            data[len - 1] = 'D';
            // The DOS view gives X.TVD and X.TVI the same alias number, so
            // the pair is found under its aliases too.
            if (dos_searchpath(data) || host_partner_present(host)) continue;
            std::memcpy(lone[n++], name, NAME_SIZE);
        } while (n < LONE_BATCH && dos_findnext(&f) == 0);

        unsigned deleted = 0;
        for (unsigned i = 0; i < n; ++i) {
            if (switch_debug) cprintf_cp("^%s gelöscht!\n\r", lone[i]);
            if (dos_remove(lone[i]) == 0) ++deleted;
        }
        // A full batch may have left more behind; search again while the
        // deletions make progress.
        if (n < LONE_BATCH || deleted == 0) return 0;
    }
}

}  // namespace tivox
