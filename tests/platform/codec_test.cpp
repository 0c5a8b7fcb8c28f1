// SPDX-License-Identifier: GPL-3.0-or-later
// The UTF-8 step and code page 850, straight from tables: valid sequences of
// every length, and every kind of invalid one.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/cp850.h"
#include "platform/machine.h"
#include "platform/platform.h"
#include "platform/utf8.h"

namespace {

// Decodes all of s: code points, -1 for each bad sequence.
std::vector<long> decode_all(std::string_view s) {
    std::vector<long> got;
    // The loop has no increment of its own: utf8::next takes i by reference and moves it past what
    // it read, be it a character or a bad sequence.
    for (std::size_t i = 0; i < s.size();) {
        std::size_t at = i;
        got.push_back(utf8::next(s, i));
        EXPECT_GT(i, at) << "no progress";
    }
    return got;
}

TEST(Utf8, DecodesValidAndSkipsInvalidSequences) {
    constexpr long bad = utf8::invalid;
    struct Case {
        const char* what;
        // A std::string keeps its length apart from its bytes, so the NUL case can hold a zero
        // byte that would end a C string.
        std::string bytes;
        std::vector<long> expected;
    };
    // Where an error ends is part of the expectation. In E2 82 'a' the 82 could still have led to
    // a character, so the two bytes are one error; in E0 80 AF the 80 already rules the sequence
    // out, so E0 is one error and the two bytes after it are strays, three in all. Some literals
    // are split before an a or b because a hex escape would take that letter as another digit. A
    // valid example: C3 A4 is 3 * 64 + 0x24 = 0xE4.
    const Case cases[] = {
        {"ASCII", "aZ\x7f", {'a', 'Z', 0x7F}},
        {"NUL", std::string(1, '\0'), {0}},
        {"two bytes", "\xc3\xa4\xc2\x80\xdf\xbf", {0xE4, 0x80, 0x7FF}},
        {"three bytes", "\xe0\xa0\x80\xe2\x82\xac\xef\xbf\xbf", {0x800, 0x20AC, 0xFFFF}},
        {"four bytes", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", {0x10000, 0x10FFFF}},
        {"around the surrogates", "\xed\x9f\xbf\xee\x80\x80", {0xD7FF, 0xE000}},
        // Overlong forms.
        {"overlong 2", "\xc0\xaf", {bad, bad}},
        {"overlong 2 (C1)", "\xc1\xbf", {bad, bad}},
        {"overlong 3", "\xe0\x80\xaf", {bad, bad, bad}},
        {"overlong 4", "\xf0\x80\x80\xaf", {bad, bad, bad, bad}},
        // Surrogates, encoded as if they were characters.
        {"high surrogate", "\xed\xa0\x80", {bad, bad, bad}},
        {"low surrogate", "\xed\xbf\xbf", {bad, bad, bad}},
        // Above U+10FFFF, and lead bytes that never start a sequence.
        {"U+110000", "\xf4\x90\x80\x80", {bad, bad, bad, bad}},
        {"F5 lead", "\xf5\x80\x80\x80", {bad, bad, bad, bad}},
        {"FF",
         "\xff"
         "a",
         {bad, 'a'}},
        // Truncated: the lead with the continuation bytes it got is one
        // error, and the byte that broke it off stays its own character.
        {"truncated 2 at the end", "\xc3", {bad}},
        {"truncated 3",
         "\xe2\x82"
         "a",
         {bad, 'a'}},
        {"truncated 4",
         "\xf0\x9f\x98"
         "b",
         {bad, 'b'}},
        {"truncated before a lead", "\xe2\xc3\xa4", {bad, 0xE4}},
        // Stray continuation bytes.
        {"stray continuation",
         "\x80"
         "a\xbf",
         {bad, 'a', bad}},
        {"one too many", "\xc3\xa4\xa4", {0xE4, bad}},
    };
    for (const Case& c : cases) EXPECT_EQ(decode_all(c.bytes), c.expected) << c.what;
}

TEST(Utf8, EncodesEveryLengthAndDecodesBack) {
    // Most values sit on the edges where the length changes: 0x7FF is the last in two bytes, 0x800
    // the first in three, 0xFFFF the last in three and 0x10000 the first in four.
    const struct {
        char32_t u;
        const char* bytes;
    } cases[] = {{0x41, "A"},
                 {0xE4, "\xc3\xa4"},
                 {0x7FF, "\xdf\xbf"},
                 {0x800, "\xe0\xa0\x80"},
                 {0x2591, "\xe2\x96\x91"},
                 {0xFFFF, "\xef\xbf\xbf"},
                 {0x10000, "\xf0\x90\x80\x80"},
                 {0x10FFFF, "\xf4\x8f\xbf\xbf"}};
    for (const auto& c : cases) {
        std::string out;
        utf8::append(c.u, out);
        EXPECT_EQ(out, c.bytes) << std::hex << static_cast<long>(c.u);
        std::size_t i = 0;
        EXPECT_EQ(utf8::next(out, i), static_cast<long>(c.u));
        // The decoder must also use up exactly the bytes that append wrote.
        EXPECT_EQ(i, out.size());
    }
}

TEST(CodePage850, EveryByteToUtf8AndBack) {
    // The counter is an int because an eight-bit one would wrap before 256 and the loop would not
    // end.
    for (int b = 0; b < 256; ++b) {
        std::string cp(1, static_cast<char>(b));
        std::string text = cp850::to_utf8(cp);
        EXPECT_EQ(cp850::from_utf8(text), cp) << "byte " << b;
    }
    // The 128 upper bytes are 128 different characters.
    std::string all;
    for (int b = 0x80; b < 256; ++b) all.push_back(static_cast<char>(b));
    std::vector<long> points = decode_all(cp850::to_utf8(all));
    ASSERT_EQ(points.size(), 128u);
    // Sorting brings equal code points together, which adjacent_find needs, as it compares
    // neighbours only.
    std::sort(points.begin(), points.end());
    EXPECT_EQ(std::adjacent_find(points.begin(), points.end()), points.end());
}

TEST(CodePage850, ConversionsBothWays) {
    struct Case {
        const char* what;
        std::string utf8_text;
        std::string cp;
    };
    const Case cases[] = {
        {"umlauts", "Größe Äpfel über",
         "Gr\x94\xe1"
         "e \x8epfel \x81"
         "ber"},
        {"box drawing", "\xe2\x96\x91\xe2\x95\x90", "\xb0\xcd"},
        {"non-breaking space", "\xc2\xa0", "\xff"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cp850::from_utf8(c.utf8_text), c.cp) << c.what;
        EXPECT_EQ(cp850::to_utf8(c.cp), c.utf8_text) << c.what;
    }
    // No code page 850 form, or no valid UTF-8: one `missing` each.
    struct Lossy {
        const char* what;
        std::string utf8_text;
        std::string cp;
    };
    // These go one way only, as a '?' does not tell what it replaced. The count follows the
    // decoder's errors, not the bytes: the emoji is one valid character of four bytes and gives
    // one '?', the surrogate is three errors and gives three.
    const Lossy lossy[] = {
        {"euro sign", "5\xe2\x82\xac", "5?"},
        {"emoji", "\xf0\x9f\x98\x80!", "?!"},
        {"overlong slash",
         "a\xc0\xaf"
         "b",
         "a??b"},
        {"truncated", "\xc3", "?"},
        {"surrogate", "\xed\xa0\x80", "???"},
    };
    for (const Lossy& c : lossy) EXPECT_EQ(cp850::from_utf8(c.utf8_text), c.cp) << c.what;
    EXPECT_EQ(cp850::from_utf8("\xe2\x82\xac", '_'), "_");
}

TEST(CodePage850, LiteralsConvertAtCompileTimeAsAtRunTime) {
    EXPECT_EQ(std::string("Größe"_cp), cp850::from_utf8("Größe"));
    EXPECT_EQ(std::string("Übertragungsfehler 003 \n\r"_cp),
              cp850::from_utf8("Übertragungsfehler 003 \n\r"));
    static_assert(cp850::from_unicode(0x2591) == 0xB0);
    static_assert(cp850::to_unicode(0x84) == 0xE4);
    // A character without a code page 850 form is -1 here, outside the range of a byte; from_utf8
    // puts its replacement there instead.
    static_assert(cp850::from_unicode(0x20AC) == -1);
}

}  // namespace

namespace {

// A machine that only keeps what the console gets.
struct ConsoleOnly final : plat::Machine {
    uint8_t io_read(uint16_t) override { return 0xFF; }
    void io_write(uint16_t, uint8_t) override {}
    // The clock stands still, so nothing called on this machine may wait for time to pass.
    uint32_t ticks() override { return 0; }
    bool key_waiting() override { return false; }
    int key_read() override { return -1; }
    int stdin_byte() override { return -1; }
    void console(std::string_view s) override { shown.append(s); }
    void cursor(bool) override {}
    void tone(unsigned) override {}
    void delay_ms(unsigned) override {}
    std::string shown;
};

TEST(CodePage850, CheckedFormatsPrintInCodePage850) {
    ConsoleOnly m;
    plat::use_machine(&m);
    cprintf_cp("\n\rDatei %s kann nicht geöffnet werden!", "A.TXT");
    cprintf_cp(" Übertragungsfehler %03d ", 4);
    cprintf_cp("ungültige Daten!");
    std::string wide(600, 'x');  // longer than the small buffer
    cprintf_cp("%s größer", wide.c_str());
    // m is a local object, so it is taken out of use before its life ends.
    plat::use_machine(nullptr);
    // The texts of all four calls run together in shown. Each umlaut of the UTF-8 formats arrives
    // as one byte: ö as 94, Ü as 9A, ü as 81.
    EXPECT_EQ(m.shown,
              "\n\rDatei A.TXT kann nicht ge\x94"
              "ffnet werden!"
              " \x9a"
              "bertragungsfehler 004 "
              "ung\x81ltige Daten!" +
                  wide +
                  " gr\x94\xe1"
                  "er");
}

}  // namespace
