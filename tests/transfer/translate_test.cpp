// The character translation: every byte value each way in each mode, the
// code tables against the system's own code page 850 and Windows-1252
// converters, the line-end look-ahead, escapes and position marks.
#include "comm/transfer/translate.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "comm/state.h"

using namespace tivox;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr XferMode modes[] = {XferMode::text, XferMode::ansi, XferMode::binary};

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

const char* name(XferMode m) {
    return m == XferMode::text ? "text" : m == XferMode::ansi ? "ansi" : "binary";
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
    for (XferMode m : modes) {
        for (int v = 0; v < 256; ++v) {
            auto b = static_cast<uint8_t>(v);
            Bytes want;
            if (b == 0x00)
                want = {};  // the escape byte writes nothing
            else if (b == 0x0D && m != XferMode::binary)
                want = {0x0D, 0x0A};
            else if (b == 0x0B && m != XferMode::binary)
                want = {0x0D, 0x0A, 0x0D, 0x0A};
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
    for (XferMode m : modes) {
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
    };
    for (const auto& c : cases) {
        Received r = receive(c.mode, c.dev);
        EXPECT_EQ(r.pc, c.pc) << c.what;
        EXPECT_EQ(r.marks, c.marks) << c.what;
        EXPECT_EQ(r.position, c.position) << c.what;
    }
}

TEST(PcToDevice, EveryByteInEveryMode) {
    for (XferMode m : modes) {
        for (int v = 0; v < 256; ++v) {
            auto b = static_cast<uint8_t>(v);
            Bytes want;
            if (b == 0x00)
                want = {0x00, 0x01};
            else if (b >= 0x80 && m == XferMode::ansi)
                want = {ascans[b - 0x80]};
            else
                want = {b};  // also 0x0D before 'x', 0x0A alone and 0x1A
            want.push_back('x');
            EXPECT_EQ(send(m, {b, 'x'}), want) << name(m) << " " << v;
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
    for (XferMode m : modes) {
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
    } cases[] = {{0, 0, XferMode::text},
                 {0, 1, XferMode::ansi},
                 {1, 0, XferMode::binary},
                 {1, 1, XferMode::binary}};  // -b and -w together: binary
    for (auto c : cases) {
        switch_bin = c.bin;
        switch_ansi = c.ansi;
        EXPECT_EQ(xfer_mode(), c.mode) << int(c.bin) << int(c.ansi);
    }
    switch_bin = switch_ansi = 0;
}

// The piecewise count agrees with the bytes PcToDevice gives, wherever the
// pieces are cut: random files rich in 0x00, 0x0D and 0x0A, fed in random
// pieces, and sizes around the eight-byte steps of the zero count.
TEST(Translation, PiecewiseCountAgreesWithTheBytesSent) {
    std::mt19937 rng(20261222);
    const uint8_t alphabet[] = {0x00, 0x0D, 0x0A, 0x0D, 0x0A, 'a', 0x0B, 0x80, 0xFF};
    for (int round = 0; round < 400; ++round) {
        // Every tenth file long and nearly all zeros (the zero count sums
        // eight-byte lanes in steps of 255 words).
        bool zeros = round % 10 == 0;
        Bytes pc(zeros ? 20000 + rng() % 9000 : rng() % 2100);
        for (uint8_t& b : pc) b = zeros && rng() % 64 ? 0x00 : alphabet[rng() % sizeof alphabet];
        for (XferMode m : modes) {
            DeviceCount count(m);
            for (std::size_t at = 0; at < pc.size();) {
                std::size_t n = std::min<std::size_t>(pc.size() - at, rng() % 5 ? rng() % 4 : 600);
                count.feed(pc.data() + at, n);
                at += n;
            }
            EXPECT_EQ(count.total(), send(m, pc).size()) << name(m) << " round " << round;
        }
    }
}

// Beyond 32 bits the count goes on: 2 GiB + 1 MiB of zeros are twice that on
// the device, in every mode.
TEST(Translation, CountsBeyond32Bits) {
    const Bytes zeros(1u << 20, 0x00);
    const uint64_t pieces = 2049;
    for (XferMode m : modes) {
        DeviceCount z(m);
        for (uint64_t i = 0; i < pieces; ++i) z.feed(zeros.data(), zeros.size());
        EXPECT_EQ(z.total(), 2 * pieces * zeros.size()) << name(m);
    }
}
