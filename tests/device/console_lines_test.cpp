// SPDX-License-Identifier: GPL-3.0-or-later
// tivoxsim's lines on a shared terminal stand on lines of their own: a line
// end before each and after it.
#include "device/console_lines.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string written(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    for (int c; (c = std::fgetc(f)) != EOF;) s += static_cast<char>(c);
    return s;
}

TEST(ConsoleLines, EachLineStandsOnALineOfItsOwn) {
    struct Case {
        std::vector<std::string> writes;
        std::string shown;
    };
    const Case cases[] = {
        {{"say \"alt\" (mode 0)\n"}, "\nsay \"alt\" (mode 0)\n"},
        {{"a\n", "b\n"}, "\na\n\nb\n"},
        {{"a\n\nb\n"}, "\na\n\n\nb\n"},                    // an empty line stays one
        {{"file ", "to the PC\n"}, "\nfile to the PC\n"},  // a line written in parts
    };
    for (const Case& c : cases) {
        std::FILE* to = std::tmpfile();
        ASSERT_NE(to, nullptr);
        std::FILE* f = vdev::line_start_stream(to);
        for (const std::string& w : c.writes) std::fputs(w.c_str(), f);
        std::fflush(f);
        EXPECT_EQ(written(to), c.shown);
        std::fclose(f);
        std::fclose(to);
    }
}

}  // namespace
