// SPDX-License-Identifier: GPL-3.0-or-later
// tivoxcom's announcements: the spoken sentences that describe the file list
// (an entry, its size, date and information file, the counts), and the
// console help text. They sit above the browser and the information files.
#pragma once

#include <cstdint>

namespace tivox {

int speak_fname(int16_t* d, uint8_t mode);
int speak_par(int16_t* d);
void speak_file_num();

void print_help();

}  // namespace tivox
