// SPDX-License-Identifier: GPL-3.0-or-later
// Sets a file's modification time to noon, local time, of a given day.
#pragma once

#include <utime.h>

#include <ctime>
#include <filesystem>

namespace testsupport {

inline bool set_file_date(const std::filesystem::path& p, int year, int month, int day) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = 12;
    t.tm_isdst = -1;
    std::time_t s = std::mktime(&t);
    utimbuf u{s, s};
    return utime(p.string().c_str(), &u) == 0;
}

}  // namespace testsupport
