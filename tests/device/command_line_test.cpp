// SPDX-License-Identifier: GPL-3.0-or-later
// A command's arguments quoted into one Windows command line, by the rules
// the C runtime parses it back with (tests/win runs the same cases through
// a real child under Wine).
#include "device/host/win/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(WindowsCommandLine, EachArgumentIsQuotedAsTheRuntimeReadsItBack) {
    struct Case {
        std::string arg, quoted;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"", "\"\""},                            // an empty argument
        {"two words", "\"two words\""},          // a blank
        {"tab\there", "\"tab\there\""},          // a tab
        {"say \"hi\"", "\"say \\\"hi\\\"\""},    // quotes inside
        {"\"", "\"\\\"\""},                      // a quote alone
        {"C:\\dir\\file", "C:\\dir\\file"},      // backslashes alone stay
        {"C:\\my dir\\", "\"C:\\my dir\\\\\""},  // before the closing quote: doubled
        {"a\\\"b", "\"a\\\\\\\"b\""},            // a backslash before a quote
        {"a\\\\\"b c", "\"a\\\\\\\\\\\"b c\""},  // two before a quote
        {"trail\\\\", "trail\\\\"},              // no quotes needed: as it is
        {"Bücher.bin", "Bücher.bin"},            // UTF-8 as it is
    };
    for (const Case& c : cases)
        EXPECT_EQ(plat::quote_windows_argument(c.arg), c.quoted) << "argument [" << c.arg << "]";
}

TEST(WindowsCommandLine, TheProgramsNameHasARuleOfItsOwn) {
    EXPECT_EQ(plat::windows_command_line({"tivoxcom.exe", "-s", "-1"}), "tivoxcom.exe -s -1");
    // Quoted for its blank, its backslashes plain even before the quote.
    EXPECT_EQ(plat::windows_command_line({"C:\\Program Files\\tivox\\tivoxcom.exe", ""}),
              "\"C:\\Program Files\\tivox\\tivoxcom.exe\" \"\"");
    EXPECT_EQ(plat::windows_command_line({"up2", "a b", "c"}), "up2 \"a b\" c");
}

}  // namespace
