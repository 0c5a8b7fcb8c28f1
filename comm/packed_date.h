// SPDX-License-Identifier: GPL-3.0-or-later
// The packed date of the file list, the information files and the file
// headers: year * 65536 + month * 256 + day, with the full year.
#pragma once

#include <cstdint>

namespace tivox {

inline constexpr uint32_t pack_date(uint32_t year, uint32_t month, uint32_t day) {
    return year * 65536u + month * 256u + day;
}
inline constexpr uint32_t date_year(uint32_t d) {
    return d >> 16;
}
inline constexpr uint32_t date_month(uint32_t d) {
    return (d >> 8) & 0xFFu;
}
inline constexpr uint32_t date_day(uint32_t d) {
    return d & 0xFFu;
}
static_assert(date_year(pack_date(2001, 2, 28)) == 2001 &&
              date_month(pack_date(2001, 2, 28)) == 2 && date_day(pack_date(2001, 2, 28)) == 28);

// A directory entry's date word: bits 15..9 year - 1980, 8..5 month, 4..0 day.
inline constexpr uint32_t pack_dos_date(uint16_t w) {
    return pack_date((w >> 9) + 1980u, (w >> 5) & 0x0Fu, w & 0x1Fu);
}

}  // namespace tivox
