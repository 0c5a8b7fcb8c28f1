// SPDX-License-Identifier: GPL-3.0-or-later
// The character translation: every byte value each way in each mode, the
// code tables against the system's own code page 850 and Windows-1252
// converters, the line-end look-ahead, escapes and position marks; UTF-8
// mode's characters, close forms, Windows-1252 bytes and byte-order mark.
#include "comm/transfer/translate.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "comm/state.h"
#include "platform/utf8.h"
#include "tests/transfer/send_rules.h"

using namespace tivox;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr XferMode modes[] = {XferMode::text, XferMode::ansi, XferMode::binary};
constexpr XferMode all_modes[] = {XferMode::text, XferMode::ansi, XferMode::binary, XferMode::utf8};

// One byte through iconv, or nothing when the target has no such character.
std::optional<uint8_t> convert(const char* from, const char* to, uint8_t b) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    char in[1] = {static_cast<char>(b)};
    char out[8] = {};
    char* ip = in;
    char* op = out;
    size_t il = 1, ol = sizeof out;
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1) || sizeof out - ol != 1) return std::nullopt;
    return static_cast<uint8_t>(out[0]);
}

// Text through iconv (a converter kept open for a long loop); nothing when
// the target lacks a character of it.
class Iconv {
   public:
    Iconv(const char* from, const char* to) : cd_(iconv_open(to, from)) {}
    ~Iconv() {
        if (ok()) iconv_close(cd_);
    }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    std::optional<std::string> operator()(const std::string& s) {
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        std::string in = s;
        char out[64] = {};
        char* ip = in.data();
        char* op = out;
        size_t il = in.size(), ol = sizeof out;
        if (iconv(cd_, &ip, &il, &op, &ol) == static_cast<size_t>(-1)) return std::nullopt;
        return std::string(out, sizeof out - ol);
    }

   private:
    iconv_t cd_;
};

struct Received {
    Bytes pc;
    std::vector<std::pair<uint32_t, uint8_t>> marks;  // position, code
    uint32_t position = 0;
};

Received receive(XferMode mode, const Bytes& dev) {
    DeviceToPc d(mode);
    Received r;
    for (uint8_t b : dev) {
        auto o = d.put(b);
        r.pc.insert(r.pc.end(), o.pc, o.pc + o.n);
        if (o.mark) r.marks.emplace_back(o.at, o.code);
    }
    r.position = d.position();
    return r;
}

Bytes send(XferMode mode, const Bytes& pc) {
    size_t i = 0;
    bool asked_after_end = false;
    PcToDevice e(mode, [&]() -> int {
        if (i < pc.size()) return pc[i++];
        if (i++ > pc.size()) asked_after_end = true;
        return -1;
    });
    Bytes dev;
    uint8_t b[2];
    for (int n; (n = e.next(b)) != 0;) dev.insert(dev.end(), b, b + n);
    EXPECT_FALSE(asked_after_end) << "the file was read again after its end";
    return dev;
}

Bytes bytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

Bytes bytes(const std::string& s);

const char* name(XferMode m) {
    switch (m) {
        case XferMode::text:
            return "text";
        case XferMode::ansi:
            return "ansi";
        case XferMode::binary:
            return "binary";
        case XferMode::utf8:
            return "utf8";
    }
    return "?";
}

// The length device_length counts for `pc`.
uint32_t counted(XferMode mode, const Bytes& pc) {
    return device_length(mode,
                         [&, i = size_t{0}]() mutable { return i < pc.size() ? pc[i++] : -1; });
}
// The length DeviceCount counts for `pc` handed over in one piece.
uint64_t scanned(XferMode mode, const Bytes& pc) {
    DeviceCount c(mode);
    c.feed(pc.data(), pc.size());
    return c.total();
}

}  // namespace

TEST(CodeTables, AnsascIsTheStandardMappingButForTheListedSigns) {
    std::set<uint8_t> blanks = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB9, 0xBA, 0xBB, 0xBC, 0xBF,
                                0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC8, 0xC9, 0xCA, 0xCB,
                                0xCC, 0xCD, 0xCE, 0xD9, 0xDA, 0xDB, 0xDC, 0xDF, 0xFE};
    ASSERT_EQ(blanks.size(), 29u);
    ASSERT_TRUE(convert("CP850", "WINDOWS-1252", 0x84).has_value()) << "iconv lacks CP850";
    for (int b = 0x80; b <= 0xFF; ++b) {
        uint8_t got = ansasc[b - 0x80];
        auto want = convert("CP850", "WINDOWS-1252", static_cast<uint8_t>(b));
        if (blanks.count(static_cast<uint8_t>(b))) {
            EXPECT_EQ(got, 0x20) << std::hex << b;
            EXPECT_FALSE(want.has_value()) << std::hex << b;  // no such sign in Windows-1252
        } else if (b == 0xD5) {
            EXPECT_EQ(got, 0x69);  // dotless i -> i
        } else if (b == 0xF2) {
            EXPECT_EQ(got, 0x5F);  // double low line -> low line
        } else {
            ASSERT_TRUE(want.has_value()) << std::hex << b;
            EXPECT_EQ(got, *want) << std::hex << b;
        }
    }
}

TEST(CodeTables, AscansIsTheStandardMappingWithSubstitutes) {
    // Windows-1252 signs that code page 850 lacks, and what is sent instead.
    const std::pair<uint8_t, uint8_t> substitutes[] = {
        {0x80, 0xCF}, {0x81, 0x20}, {0x8D, 0x20}, {0x8F, 0x20}, {0x90, 0x20}, {0x9D, 0x20},
        {0x82, 0x22}, {0x84, 0x22}, {0x91, 0x22}, {0x92, 0x22}, {0x93, 0x22}, {0x94, 0x22},
        {0x85, 0x2E}, {0x86, 0xC5}, {0x87, 0xCE}, {0x88, 0x5E}, {0x89, 0x25}, {0x8A, 0x53},
        {0x8B, 0x3C}, {0x8C, 0x99}, {0x8E, 0x5A}, {0x95, 0xFA}, {0x96, 0x2D}, {0x97, 0x2D},
        {0x98, 0x7E}, {0x99, 0xA9}, {0x9A, 0x73}, {0x9B, 0x3E}, {0x9C, 0x94}, {0x9E, 0x7A},
        {0x9F, 0x98},
    };
    ASSERT_EQ(std::size(substitutes), 31u);
    std::set<uint8_t> substituted;
    for (auto [w, c] : substitutes) {
        substituted.insert(w);
        EXPECT_EQ(ascans[w - 0x80], c) << std::hex << int(w);
        EXPECT_FALSE(convert("WINDOWS-1252", "CP850", w).has_value()) << std::hex << int(w);
    }
    for (int b = 0x80; b <= 0xFF; ++b) {
        if (substituted.count(static_cast<uint8_t>(b))) continue;
        auto want = convert("WINDOWS-1252", "CP850", static_cast<uint8_t>(b));
        ASSERT_TRUE(want.has_value()) << std::hex << b;
        EXPECT_EQ(ascans[b - 0x80], *want) << std::hex << b;
    }
}

TEST(CodeTables, EuroSignComesBackAsCurrencySign) {
    // The tables are not inverse for the substituted signs.
    Bytes dev = send(XferMode::ansi, {0x80});
    EXPECT_EQ(dev, Bytes{0xCF});
    EXPECT_EQ(receive(XferMode::ansi, dev).pc, Bytes{0xA4});
}

TEST(DeviceToPc, EveryByteInEveryMode) {
    Iconv to_utf8("CP850", "UTF-8");
    ASSERT_TRUE(to_utf8.ok()) << "iconv lacks CP850";
    for (XferMode m : all_modes) {
        for (int v = 0; v < 256; ++v) {
            auto b = static_cast<uint8_t>(v);
            Bytes want;
            if (b == 0x00)
                want = {};  // the escape byte writes nothing
            else if (b == 0x0D && m == XferMode::utf8)
                want = {0x0A};
            else if (b == 0x0B && m == XferMode::utf8)
                want = {0x0A, 0x0A};
            else if (b == 0x0D && m != XferMode::binary)
                want = {0x0D, 0x0A};
            else if (b == 0x0B && m != XferMode::binary)
                want = {0x0D, 0x0A, 0x0D, 0x0A};
            else if (b >= 0x80 && m == XferMode::utf8)
                want = bytes(to_utf8(std::string(1, static_cast<char>(b))).value_or("?"));
            else if (b >= 0x80 && m == XferMode::ansi)
                want = {ansasc[b - 0x80]};
            else
                want = {b};
            Received r = receive(m, {'a', b});
            want.insert(want.begin(), 'a');
            EXPECT_EQ(r.pc, want) << name(m) << " " << v;
            EXPECT_TRUE(r.marks.empty());
            EXPECT_EQ(r.position, 2u);
        }
    }
}

TEST(DeviceToPc, EveryByteAfterTheEscape) {
    for (XferMode m : all_modes) {
        for (int v = 0; v < 256; ++v) {
            auto b = static_cast<uint8_t>(v);
            Received r = receive(m, {'a', 0x00, b, 'z'});
            if (b == 0x01) {
                // One data byte 0x00, never translated.
                EXPECT_EQ(r.pc, (Bytes{'a', 0x00, 'z'})) << name(m);
                EXPECT_TRUE(r.marks.empty());
            } else if (b == 0x00) {
                // The second 0x00 is the escape byte: 'z' is a mark.
                EXPECT_EQ(r.pc, (Bytes{'a'})) << name(m);
                ASSERT_EQ(r.marks.size(), 1u);
                EXPECT_EQ(r.marks[0], std::make_pair(2u, uint8_t{'z'}));
            } else {
                EXPECT_EQ(r.pc, (Bytes{'a', 'z'})) << name(m) << " " << v;
                ASSERT_EQ(r.marks.size(), 1u) << name(m) << " " << v;
                EXPECT_EQ(r.marks[0], std::make_pair(1u, b));
            }
        }
    }
}

TEST(DeviceToPc, PositionsOfMarksAndLineEnds) {
    struct Case {
        const char* what;
        XferMode mode;
        Bytes dev;
        Bytes pc;
        std::vector<std::pair<uint32_t, uint8_t>> marks;
        uint32_t position;
    } cases[] = {
        {"mark at the start", XferMode::text, {0, 7, 'a'}, {'a'}, {{0, 7}}, 3},
        {"mark at the end", XferMode::text, {'a', 0, 7}, {'a'}, {{1, 7}}, 3},
        {"two line ends count one place",
         XferMode::text,
         {0x0D, 0x0D, 0, 7},
         {0x0D, 0x0A, 0x0D, 0x0A},
         {{1, 7}},
         3},
        {"three: the second counts nothing",
         XferMode::text,
         {0x0D, 0x0D, 0x0D},
         {0x0D, 0x0A, 0x0D, 0x0A, 0x0D, 0x0A},
         {},
         2},
        {"four: the second and fourth",
         XferMode::ansi,
         {0x0D, 0x0D, 0x0D, 0x0D},
         Bytes{0x0D, 0x0A, 0x0D, 0x0A, 0x0D, 0x0A, 0x0D, 0x0A},
         {},
         2},
        {"a mark between line ends breaks them",
         XferMode::text,
         {0x0D, 0, 7, 0x0D},
         {0x0D, 0x0A, 0x0D, 0x0A},
         {{1, 7}},
         4},
        {"binary: every byte counts",
         XferMode::binary,
         {0x0D, 0x0D, 0, 7},
         {0x0D, 0x0D},
         {{2, 7}},
         4},
        {"a 0x0B is one place",
         XferMode::text,
         {0x0B, 0, 9},
         {0x0D, 0x0A, 0x0D, 0x0A},
         {{1, 9}},
         3},
        {"escape as the last byte writes nothing", XferMode::text, {'a', 0}, {'a'}, {}, 2},
        {"mark code 0x0D is no line end",
         XferMode::text,
         {0x0D, 0, 0x0D, 0x0D},
         {0x0D, 0x0A, 0x0D, 0x0A},
         {{1, 0x0D}},
         4},
        // UTF-8 mode counts places as text mode does; a character of two or
        // three bytes on the PC is one place.
        {"utf8: two line ends count one place",
         XferMode::utf8,
         {0x0D, 0x0D, 0, 7},
         {0x0A, 0x0A},
         {{1, 7}},
         3},
        {"utf8: a 0x0B is one place", XferMode::utf8, {0x0B, 0, 9}, {0x0A, 0x0A}, {{1, 9}}, 3},
        {"utf8: an umlaut and a box corner are one place each",
         XferMode::utf8,
         {0x84, 0xC9, 0, 7},
         {0xC3, 0xA4, 0xE2, 0x95, 0x94},
         {{2, 7}},
         4},
    };
    for (const auto& c : cases) {
        Received r = receive(c.mode, c.dev);
        EXPECT_EQ(r.pc, c.pc) << c.what;
        EXPECT_EQ(r.marks, c.marks) << c.what;
        EXPECT_EQ(r.position, c.position) << c.what;
    }
}

// UTF-8 mode: a byte of 0x80 or above alone (no valid UTF-8) is the
// Windows-1252 character it names, sent as code page 850 or, where that has
// none, as a close form or '?'.
Bytes utf8_lone_byte(uint8_t b) {
    const std::pair<uint8_t, const char*> close[] = {
        {0x80, "EUR"}, {0x82, "'"},  {0x84, "\""}, {0x85, "..."}, {0x8B, "<"}, {0x91, "'"},
        {0x92, "'"},   {0x93, "\""}, {0x94, "\""}, {0x96, "-"},   {0x97, "-"}, {0x9B, ">"},
    };
    for (auto [w, plain] : close)
        if (w == b) return bytes(plain);
    auto c = convert("WINDOWS-1252", "CP850", b);
    return c ? Bytes{*c} : Bytes{'?'};
}

TEST(PcToDevice, EveryByteInEveryMode) {
    for (XferMode m : all_modes) {
        for (int v = 0; v < 256; ++v) {
            auto b = static_cast<uint8_t>(v);
            Bytes want;
            if (b == 0x00)
                want = {0x00, 0x01};
            else if (b == 0x0A && m == XferMode::utf8)
                want = {0x0D};  // a Linux line end
            else if (b >= 0x80 && m == XferMode::utf8)
                want = utf8_lone_byte(b);
            else if (b >= 0x80 && m == XferMode::ansi)
                want = {ascans[b - 0x80]};
            else
                want = {b};  // also 0x0D before 'x', 0x0A alone and 0x1A
            want.push_back('x');
            EXPECT_EQ(send(m, {b, 'x'}), want) << name(m) << " " << v;
            EXPECT_EQ(counted(m, {b, 'x'}), want.size()) << name(m) << " " << v;
            EXPECT_EQ(scanned(m, {b, 'x'}), want.size()) << name(m) << " " << v;
        }
    }
}

TEST(PcToDevice, LineEndLookAhead) {
    struct Case {
        std::string pc;
        Bytes text;  // also ANSI mode
    } cases[] = {
        {"\r\n\r\n", {0x0B}},
        {"\r\n\r\nx", {0x0B, 'x'}},
        {"\r\n\rx", {0x0D, 0x0D, 'x'}},
        {"\r\n\r", {0x0D, 0x0D}},
        {"\r\n", {0x0D}},  // a final line end sends one 0x0D
        {"a\r\n", {'a', 0x0D}},
        {"\r", {0x0D}},
        {"\rx", {0x0D, 'x'}},
        {"\r\r\n", {0x0D, 0x0D}},
        {"\r\n\r\n\r\n", {0x0B, 0x0D}},
        {"\r\n\r\n\r\n\r\n", {0x0B, 0x0B}},
        {"\r\n\r\r\n", {0x0D, 0x0D, 0x0D}},
        {std::string("\r\0", 2), {0x0D, 0x00, 0x01}},
        {std::string("\r\n\0", 3), {0x0D, 0x00, 0x01}},
        {std::string("\r\n\r\0", 4), {0x0D, 0x0D, 0x00, 0x01}},
        {"\n\r", {0x0A, 0x0D}},
        {"\x1A\r\n\x1A", {0x1A, 0x0D, 0x1A}},  // no end-of-file mark
    };
    for (const auto& c : cases) {
        Bytes pc = bytes(c.pc);
        EXPECT_EQ(send(XferMode::text, pc), c.text) << testing::PrintToString(pc);
        EXPECT_EQ(send(XferMode::ansi, pc), c.text) << testing::PrintToString(pc);
        Bytes bin;
        for (uint8_t b : pc) {
            bin.push_back(b);
            if (b == 0) bin.push_back(0x01);
        }
        EXPECT_EQ(send(XferMode::binary, pc), bin) << testing::PrintToString(pc);
        EXPECT_EQ(
            device_length(XferMode::text,
                          [&, i = size_t{0}]() mutable { return i < pc.size() ? pc[i++] : -1; }),
            c.text.size());
    }
}

TEST(Translation, DeviceFilesComeBackAsTheyLeft) {
    // A letter in the device's form: umlauts, line ends, an empty line, a
    // zero byte. What the PC stores goes back to the device unchanged.
    const Bytes letter = {'L',  'i', 'e', 'b',  'e',  ' ', 0x8E, 'n',  'n',  'e', ',',
                          0x0B, 'G', 'r', 0x81, 0xE1, 'e', 0x0D, 0x00, 0x01, '!', 0x0D};
    for (XferMode m : all_modes) {
        Received r = receive(m, letter);
        EXPECT_EQ(send(m, r.pc), letter) << name(m);
        EXPECT_EQ(r.position, letter.size()) << name(m);
    }
    // In ANSI mode the umlauts are Windows-1252 on the PC.
    Received r = receive(XferMode::ansi, letter);
    EXPECT_EQ(r.pc[6], 0xC4);
    // Two device line ends come back as one 0x0B, in one place; a line end
    // before an empty line is not told apart from three line ends.
    EXPECT_EQ(send(XferMode::text, receive(XferMode::text, {0x0D, 0x0D}).pc), Bytes{0x0B});
    EXPECT_EQ(send(XferMode::text, receive(XferMode::text, {0x0D, 0x0B}).pc), (Bytes{0x0B, 0x0D}));
}

TEST(Translation, ModeFromTheSwitches) {
    struct Case {
        uint8_t bin, ansi;
        XferMode mode;
        uint8_t utf8;
    } cases[] = {
        {0, 0, XferMode::text, 0},   {0, 1, XferMode::ansi, 0},
        {1, 0, XferMode::binary, 0}, {1, 1, XferMode::binary, 0},   // -b and -w together: binary
        {0, 0, XferMode::utf8, 1},   {1, 0, XferMode::binary, 1}};  // -b and -u together: binary
    for (auto c : cases) {
        switch_bin = c.bin;
        switch_ansi = c.ansi;
        switch_utf8 = c.utf8;
        EXPECT_EQ(xfer_mode(), c.mode) << int(c.bin) << int(c.ansi) << int(c.utf8);
    }
    switch_bin = switch_ansi = switch_utf8 = 0;
}

// The piecewise count agrees with the bytes PcToDevice gives, wherever the
// pieces are cut: random files rich in 0x00, 0x0D and 0x0A, fed in random
// pieces, and sizes around the eight-byte steps of the zero count.
TEST(Translation, PiecewiseCountAgreesWithTheBytesSent) {
    std::mt19937 rng(20261222);
    // Bytes and pieces of UTF-8: whole characters (of two, three and four
    // bytes, a close form, one that code page 850 lacks, the byte-order
    // mark), their lead and continuation bytes alone, and bytes that never
    // belong to UTF-8.
    const std::string alphabet[] = {
        std::string(1, '\0'),
        "\r",
        "\n",
        "\r",
        "\n",
        "a",
        "\x0B",
        "\x80",
        "\xFF",
        "\xC3\xA4",
        "\xE2\x82\xAC",
        "\xE2\x80\x9E",
        "\xF0\x9F\x98\x80",
        "\xEF\xBB\xBF",
        "\xC3",
        "\xE2\x82",
        "\xF0\x9F",
        "\xA4",
        "\xBF",
        "\xC0\x80",
        "\xED\xA0\x80",
        "\t",
    };
    for (int round = 0; round < 400; ++round) {
        // Every tenth file long and nearly all zeros (the zero count sums
        // eight-byte lanes in steps of 255 words).
        bool zeros = round % 10 == 0;
        std::size_t size = zeros ? 20000 + rng() % 9000 : rng() % 2100;
        Bytes pc;
        while (pc.size() < size) {
            if (zeros && rng() % 64) {
                pc.push_back(0x00);
                continue;
            }
            // Only the first half of the alphabet in the old modes' half
            // of the rounds, as before; all of it otherwise.
            std::size_t k = rng() % (round % 2 ? std::size(alphabet) : 9);
            pc.insert(pc.end(), alphabet[k].begin(), alphabet[k].end());
        }
        for (XferMode m : all_modes) {
            DeviceCount count(m);
            for (std::size_t at = 0; at < pc.size();) {
                std::size_t n = std::min<std::size_t>(pc.size() - at, rng() % 5 ? rng() % 4 : 600);
                count.feed(pc.data() + at, n);
                at += n;
            }
            EXPECT_EQ(count.total(), send(m, pc).size()) << name(m) << " round " << round;
            EXPECT_EQ(counted(m, pc), send(m, pc).size()) << name(m) << " round " << round;
        }
    }
}

// Beyond 32 bits the count goes on: 2 GiB + 1 MiB of zeros are twice that on
// the device, in every mode.
TEST(Translation, CountsBeyond32Bits) {
    const Bytes zeros(1u << 20, 0x00);
    const uint64_t pieces = 2049;
    for (XferMode m : all_modes) {
        DeviceCount z(m);
        for (uint64_t i = 0; i < pieces; ++i) z.feed(zeros.data(), zeros.size());
        EXPECT_EQ(z.total(), 2 * pieces * zeros.size()) << name(m);
    }
}

namespace {

// UTF-8 text as bytes; `u8` literals are char8_t in C++20.
Bytes u8b(std::u8string_view s) {
    return Bytes(s.begin(), s.end());
}

// The characters code page 850 lacks that have a close form.
const std::pair<char32_t, const char*> close_forms[] = {
    {0x2010, "-"},  {0x2011, "-"},  {0x2012, "-"}, {0x2013, "-"}, {0x2014, "-"},   {0x2015, "-"},
    {0x2018, "'"},  {0x2019, "'"},  {0x201A, "'"}, {0x201B, "'"}, {0x201C, "\""},  {0x201D, "\""},
    {0x201E, "\""}, {0x201F, "\""}, {0x2039, "<"}, {0x203A, ">"}, {0x2026, "..."}, {0x20AC, "EUR"},
};

std::string utf8_of(char32_t u) {
    std::string s;
    utf8::append(u, s);
    return s;
}

}  // namespace

// Every character of code page 850 goes to the device as its byte and comes
// back in the same UTF-8 form, box drawing included.
TEST(Utf8Mode, EveryCodePage850CharacterGoesAsItsByteAndComesBack) {
    Iconv to_utf8("CP850", "UTF-8");
    ASSERT_TRUE(to_utf8.ok());
    for (int b = 0x80; b <= 0xFF; ++b) {
        std::string form = to_utf8(std::string(1, static_cast<char>(b))).value();
        EXPECT_EQ(send(XferMode::utf8, bytes(form)), Bytes{static_cast<uint8_t>(b)})
            << std::hex << b;
        EXPECT_EQ(receive(XferMode::utf8, {static_cast<uint8_t>(b)}).pc, bytes(form))
            << std::hex << b;
    }
}

// Any other character: its close form, else '?', one per character;
// checked for every code point of the basic plane and a spread of the
// others against iconv's code page 850.
TEST(Utf8Mode, CharactersCodePage850LacksGoAsACloseFormOrAQuestionMark) {
    Iconv to_cp850("UTF-8", "CP850");
    ASSERT_TRUE(to_cp850.ok());
    std::map<char32_t, std::string> close(std::begin(close_forms), std::end(close_forms));
    for (char32_t u = 0x80; u <= 0x10FFFF; u += u < 0x10000 ? 1 : 97) {
        if (u >= 0xD800 && u <= 0xDFFF) continue;  // no characters
        std::string form = utf8_of(u);
        Bytes want;
        // (iconv passes over some characters silently: no byte is none.)
        if (auto c = to_cp850(form); c && c->size() == 1) {
            want = bytes(*c);
            EXPECT_TRUE(!close.count(u))
                << std::hex << static_cast<unsigned>(u) << " has a byte of its own";
        } else if (close.count(u)) {
            want = bytes(close[u]);
        } else {
            want = {'?'};
        }
        // After an 'x', so that U+FEFF is no byte-order mark.
        want.insert(want.begin(), 'x');
        Bytes pc = bytes("x" + form);
        ASSERT_EQ(send(XferMode::utf8, pc), want) << std::hex << static_cast<unsigned>(u);
        ASSERT_EQ(scanned(XferMode::utf8, pc), want.size()) << std::hex << static_cast<unsigned>(u);
    }
}

// A byte that is no part of valid UTF-8 is the Windows-1252 character it
// names: a Windows file keeps its umlauts and quotation marks. Broken
// sequences give each of their bytes so, and the byte that broke them is
// looked at anew.
TEST(Utf8Mode, BytesThatAreNoUtf8AreTakenAsWindows1252) {
    struct Case {
        std::string pc;
        Bytes dev;
    } cases[] = {
        {"Gr\xFC\xDF"
         "e",
         {'G', 'r', 0x81, 0xE1, 'e'}},
        {"\x84Hallo\x93 \x85", bytes("\"Hallo\" ...")},
        {"\x80 \x96 \x92", bytes("EUR - '")},
        {"\x81\x8D\x8F\x90\x9D", bytes("?????")},  // no characters in Windows-1252
        {"\x8A\x99", bytes("??")},                 // S with caron, trade mark sign
        {"\xC3\xA4 \xE4", {0x84, ' ', 0x84}},      // UTF-8 and Windows-1252 mixed
        {"\xC3\xC3\xA4", {0xC7, 0x84}},            // a lead byte cut off by the next
        {"\xE2\x82x", {0x83, '\'', 'x'}},          // a sequence cut off by ASCII
        {"ab\xC3", {'a', 'b', 0xC7}},              // by the end of the file
        {"\xC3\n", {0xC7, 0x0D}},                  // by a line end
        {"\xC3\r\n", {0xC7, 0x0D}},
        {std::string("\xC3\0", 2), {0xC7, 0x00, 0x01}},
        {"\xC0\x80", {0xB7, 'E', 'U', 'R'}},                              // overlong: no UTF-8
        {"\xED\xA0\x80", {0xA1, 0xFF, 'E', 'U', 'R'}},                    // a surrogate
        {"\xF4\x90\x80\x80", {0x93, '?', 'E', 'U', 'R', 'E', 'U', 'R'}},  // above U+10FFFF
        {"\xA4\xFF", {0xCF, 0x98}},  // continuation and impossible bytes alone
    };
    for (const auto& c : cases) {
        Bytes pc = bytes(c.pc);
        EXPECT_EQ(send(XferMode::utf8, pc), c.dev) << testing::PrintToString(pc);
        EXPECT_EQ(counted(XferMode::utf8, pc), c.dev.size()) << testing::PrintToString(pc);
        EXPECT_EQ(scanned(XferMode::utf8, pc), c.dev.size()) << testing::PrintToString(pc);
    }
}

// Linux line ends and, from Windows files, text mode's: 0x0A and 0x0D 0x0A
// send 0x0D, two of them of one kind one 0x0B.
TEST(Utf8Mode, LineEnds) {
    struct Case {
        std::string pc;
        Bytes dev;
    } cases[] = {
        {"\n", {0x0D}},
        {"a\nb", {'a', 0x0D, 'b'}},
        {"\n\n", {0x0B}},
        {"a\n\nb", {'a', 0x0B, 'b'}},
        {"\n\n\n", {0x0B, 0x0D}},
        {"\n\n\n\n", {0x0B, 0x0B}},
        {"\r\n", {0x0D}},
        {"\r\n\r\n", {0x0B}},
        {"\r\n\r\n\r\n", {0x0B, 0x0D}},
        {"\r\n\rx", {0x0D, 0x0D, 'x'}},
        {"\r\n\r", {0x0D, 0x0D}},
        {"\r", {0x0D}},  // a 0x0D alone, as in text mode
        {"\rx", {0x0D, 'x'}},
        {"\r\r\n", {0x0D, 0x0D}},
        // Of two kinds: each its own line end.
        {"\n\r\n", {0x0D, 0x0D}},
        {"\r\n\n", {0x0D, 0x0D}},
        {"\r\n\n\n", {0x0D, 0x0B}},
        {"\n\r", {0x0D, 0x0D}},
        {std::string("\n\0", 2), {0x0D, 0x00, 0x01}},
        {"\n\xC3\xA4", {0x0D, 0x84}},
        {"\n\t\n", {0x0D, '\t', 0x0D}},
        {"\x1A\n\x1A", {0x1A, 0x0D, 0x1A}},  // no end-of-file mark
    };
    for (const auto& c : cases) {
        Bytes pc = bytes(c.pc);
        EXPECT_EQ(send(XferMode::utf8, pc), c.dev) << testing::PrintToString(pc);
        EXPECT_EQ(counted(XferMode::utf8, pc), c.dev.size()) << testing::PrintToString(pc);
        EXPECT_EQ(scanned(XferMode::utf8, pc), c.dev.size()) << testing::PrintToString(pc);
    }
}

TEST(Utf8Mode, AByteOrderMarkAtTheStartIsDropped) {
    struct Case {
        std::string pc;
        Bytes dev;
    } cases[] = {
        {"\xEF\xBB\xBF", {}},
        {"\xEF\xBB\xBFHallo", bytes("Hallo")},
        {"\xEF\xBB\xBF\n", {0x0D}},
        {"\xEF\xBB\xBF\xEF\xBB\xBF", {'?'}},  // the second is no mark
        {"x\xEF\xBB\xBF", {'x', '?'}},
        {"\xEF\xBBx", {0x8B, 0xAF, 'x'}},  // cut off: Windows-1252
    };
    for (const auto& c : cases) {
        Bytes pc = bytes(c.pc);
        EXPECT_EQ(send(XferMode::utf8, pc), c.dev) << testing::PrintToString(pc);
        EXPECT_EQ(counted(XferMode::utf8, pc), c.dev.size()) << testing::PrintToString(pc);
        EXPECT_EQ(scanned(XferMode::utf8, pc), c.dev.size()) << testing::PrintToString(pc);
    }
}

// PC -> device -> PC: a Linux letter with umlauts, ß, quotation marks, an
// empty line and a tab reaches the device in code page 850, where the user
// sets a position mark; it comes back as it left, but for the typographic
// quotation marks, which came as plain ones and stay so on the next trip.
// Its information file's mark goes back to the same place.
TEST(Utf8Mode, ALinuxLetterGoesToTheDeviceAndBack) {
    const Bytes letter =
        u8b(u8"Liebe Jürgen,\n\nwie geht’s? „Grüße“ aus Köln, «Straße» und \"Maß\".\n"
            u8"\tÄrger: 5 € – nein…\n");
    const Bytes device_form = bytes(
        "Liebe J\x81rgen,\x0Bwie geht's? \"Gr\x81\xE1"
        "e\" aus K\x94ln, \xAEStra\xE1"
        "e\xAF und \"Ma\xE1\".\r\t\x8Erger: 5 EUR - nein...\r");
    EXPECT_EQ(send(XferMode::utf8, letter), device_form);
    EXPECT_EQ(counted(XferMode::utf8, letter), device_form.size());

    // On the device, a mark before "wie".
    const uint32_t at = 14;
    ASSERT_EQ(device_form[at], 'w');
    Bytes stream = device_form;
    stream.insert(stream.begin() + at, {0x00, 0x07});
    Received back = receive(XferMode::utf8, stream);
    const Bytes plain =
        u8b(u8"Liebe Jürgen,\n\nwie geht's? \"Grüße\" aus Köln, «Straße» und \"Maß\".\n"
            u8"\tÄrger: 5 EUR - nein...\n");
    EXPECT_EQ(back.pc, plain);
    EXPECT_EQ(back.marks, (std::vector<std::pair<uint32_t, uint8_t>>{{at, 0x07}}));
    EXPECT_EQ(back.position, stream.size());
    // The file and its mark go back as the device had them.
    EXPECT_EQ(testsupport::send_with_marks(XferMode::utf8, back.pc, back.marks), stream);
    EXPECT_EQ(counted(XferMode::utf8, back.pc) + 2 * back.marks.size(), back.position);
}

// Device -> PC -> device: the device's letter in code page 850 with
// umlauts, ß, quotation marks, an empty line, a tab, a box corner, a data
// byte 0x00 and position marks is a Linux text file on the PC and comes back
// byte for byte.
TEST(Utf8Mode, ADeviceLetterComesBackByteForByte) {
    const Bytes letter = {0x00, 0x05, 'L',  'i',  'e',  'b', 'e', ' ',  0x8E, 'n',  'n',
                          'e',  ',',  0x0B, '\t', 0xAE, 'G', 'r', 0x81, 0xE1, 'e',  0xAF,
                          ' ',  '"',  'K',  0x94, 'l',  'n', '"', 0x0D, 0x00, 0x06, 0xC9,
                          0x00, 0x01, 0x0D, 'E',  'n',  'd', 'e', 0x00, 0x08};
    Received r = receive(XferMode::utf8, letter);
    std::u8string want_pc = u8"Liebe Änne,\n\n\t«Grüße» \"Köln\"\n╔";
    want_pc += u8'\0';
    want_pc += u8"\nEnde";
    EXPECT_EQ(r.pc, u8b(want_pc));
    EXPECT_EQ(r.marks, (std::vector<std::pair<uint32_t, uint8_t>>{{0, 5}, {30, 6}, {40, 8}}));
    EXPECT_EQ(r.position, letter.size());
    EXPECT_EQ(testsupport::send_with_marks(XferMode::utf8, r.pc, r.marks), letter);
    EXPECT_EQ(counted(XferMode::utf8, r.pc) + 2 * r.marks.size(), r.position);
}
