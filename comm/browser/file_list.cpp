// SPDX-License-Identifier: GPL-3.0-or-later
// The file list: the entries of the current directory that match s_p,
// directories first, each group in alphabetical order without regard to case.
#include "comm/browser/file_list.h"

#include <cstring>

#include "comm/packed_date.h"
#include "comm/speech/speech.h"
#include "platform/dos/dos.h"

namespace tivox {

FILE_LIST_STRUCT flist[FLIST_SIZE];
int16_t flist_cnt = 0;

void set_all_pattern() {
    std::memset(s_p, 0, sizeof s_p);
    std::memcpy(s_p, "*.*", 4);
}

int compare_names(int16_t i, int16_t j) {
    // Only indices inside the array are ever looked at.
    if (i < 0 || i >= FLIST_SIZE || j < 0 || j >= FLIST_SIZE) return 0;
    const FILE_LIST_STRUCT& a = flist[i];
    const FILE_LIST_STRUCT& b = flist[j];
    bool da = (a.attr & FA_DIREC) != 0;
    bool db = (b.attr & FA_DIREC) != 0;
    if (da != db) return da ? 2 : 1;
    for (unsigned k = 0; k < sizeof a.name; ++k) {
        uint8_t x = low_case(a.name[k]);
        uint8_t y = low_case(b.name[k]);
        if (x != y) return x < y ? 2 : 1;
        if (x == 0) return 0;
    }
    return 0;
}

void get_flist() {
    flist_cnt = 0;

    // The pattern as a string of its own, however s_p was filled.
    char pattern[SP_SIZE + 1] = {};
    std::memcpy(pattern, s_p, SP_SIZE);

    dos_find f;
    if (dos_findfirst(pattern, &f, FA_DIREC) != 0) return;
    int16_t n = 0;
    do {
        if (std::strcmp(f.name, ".") == 0) continue;
        FILE_LIST_STRUCT& e = flist[n];
        std::memcpy(e.name, f.name, sizeof e.name);
        e.name[sizeof e.name - 1] = 0;
        e.attr = f.attrib;
        e.mark = 0;
        e.size = f.size;
        e.date = pack_dos_date(f.date);
        ++n;
    } while (n < FLIST_READ && dos_findnext(&f) == 0);
    flist_cnt = n;

    // Exchange sort; names of one directory never compare equal.
    for (int16_t i = 0; i + 1 < flist_cnt; ++i) {
        for (int16_t j = static_cast<int16_t>(i + 1); j < flist_cnt; ++j) {
            if (compare_names(i, j) == 1) {
                FILE_LIST_STRUCT t = flist[i];
                flist[i] = flist[j];
                flist[j] = t;
            }
        }
    }
}

void insert_flist(FILE_LIST_STRUCT f) {
    if (flist_cnt < 0 || flist_cnt >= FLIST_SIZE) return;
    flist[flist_cnt] = f;
    int16_t i = 0;
    while (i < flist_cnt && compare_names(i, flist_cnt) != 1) ++i;
    if (i < flist_cnt) {
        for (int16_t k = flist_cnt; k > i; --k) flist[k] = flist[k - 1];
        flist[i] = f;
    }
    ++flist_cnt;
}

int16_t get_file_num(int16_t* v, int16_t* d) {
    *v = 0;
    *d = 0;
    for (int16_t i = 0; i < flist_cnt && i < FLIST_SIZE; ++i) {
        if (flist[i].attr & FA_DIREC) {
            if (flist[i].name[0] != '.') ++*v;
        } else {
            ++*d;
        }
    }
    return *d;
}

uint32_t get_date() {
    dos_date t;
    dos_getdate(&t);
    return pack_date(static_cast<uint32_t>(t.year), static_cast<uint32_t>(t.month),
                     static_cast<uint32_t>(t.day));
}

}  // namespace tivox
