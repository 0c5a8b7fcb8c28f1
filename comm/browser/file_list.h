// SPDX-License-Identifier: GPL-3.0-or-later
// tivoxcom's PC file browser: the sorted list of the current directory, the
// search pattern, drive and directory changes and the marks of files.
#pragma once

#include <cstdint>

#include "comm/state.h"

namespace tivox {

// One entry of the file list.
struct FILE_LIST_STRUCT {
    uint8_t name[13];  // 8.3 name, upper case, code page 850, zero-terminated
    uint8_t attr;      // attribute byte of the directory search (FA_DIREC: a directory)
    uint8_t mark;      // 1 = marked
    uint32_t size;     // bytes
    uint32_t date;     // year * 65536 + month * 256 + day
};

inline constexpr int16_t FLIST_SIZE = 1000;  // entries in flist
inline constexpr int16_t FLIST_READ = 999;   // at most this many are read from a directory

extern FILE_LIST_STRUCT flist[FLIST_SIZE];
extern int16_t flist_cnt;  // entries 0 .. flist_cnt - 1 are valid and sorted

// The list.
void get_flist();
void insert_flist(FILE_LIST_STRUCT f);
int compare_names(int16_t i, int16_t j);  // 2: i before j, 1: i after j, 0: equal
int16_t get_file_num(int16_t* v, int16_t* d);
uint32_t get_date();

// Sets s_p back to "*.*".
void set_all_pattern();

// Directories, drives and marks.
void change_directory();
void change_disk();
int jump_dir(int16_t ind);
int mark_edit(int16_t ind, uint8_t typ);
int16_t mark_all();
int16_t is_marked();

}  // namespace tivox
