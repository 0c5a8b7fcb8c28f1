// SPDX-License-Identifier: GPL-3.0-or-later
// The keyboard mode's keys, the braille line and what the voice says.
#include "device/keyboard.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "device/comm_script.h"
#include "device/keys_mode.h"
#include "device/voice.h"
#include "platform/cp850.h"

using vdev::KeyDecoder;
using vdev::KeyEvent;

namespace {

std::vector<KeyEvent> decode(const std::string& bytes) {
    KeyDecoder d;
    std::vector<KeyEvent> ev;
    d.feed(bytes, 1000, ev);
    d.tick(1000 + KeyDecoder::ESC_MS, ev);
    return ev;
}

TEST(Keyboard, EveryCharacterTheDeviceTypesGoesOutAsAChordThatTypesIt) {
    // Every code page 850 character from the blank up, as the terminal sends
    // it (a Unicode character), goes out as a chord the device's own
    // keyboard maps back to it; the blank as the blank key.
    for (unsigned b = 0x20; b < 0x100; ++b) {
        if (b == 0x7F) continue;
        SCOPED_TRACE(b);
        uint8_t k0 = 0xAA, k1 = 0xAA;
        ASSERT_TRUE(vdev::chord_for_char(cp850::to_unicode(static_cast<uint8_t>(b)), k0, k1));
        if (b == ' ') {
            EXPECT_EQ(k0, 0x00);
            EXPECT_EQ(k1, 0x01);
        } else {
            EXPECT_EQ(k1, 0x00);
            EXPECT_EQ(vdev::char_of(k0), b);
        }
    }
    // Known chords, and what has no key.
    const std::pair<char32_t, uint8_t> known[] = {
        {U'a', 0x10}, {U'b', 0x30}, {U'c', 0x11}, {U'A', 0x90},  {U'1', 0x14},
        {U'.', 0x40}, {U'-', 0x44}, {U':', 0x22}, {U'\\', 0xC1}, {U'ü', 0x3E},
    };
    for (auto [c, chord] : known) {
        uint8_t k0 = 0, k1 = 0xAA;
        ASSERT_TRUE(vdev::chord_for_char(c, k0, k1));
        EXPECT_EQ(k0, chord) << static_cast<unsigned>(c);
        EXPECT_EQ(k1, 0);
    }
    uint8_t k0, k1;
    for (char32_t c : {U'\t', U'\r', U'\x1b', U'\x7f', U'€', U'ł', U'\x01'})
        EXPECT_FALSE(vdev::chord_for_char(c, k0, k1)) << static_cast<unsigned>(c);
}

TEST(Keyboard, TerminalKeysGiveTheCommandChords) {
    using K = KeyEvent::Kind;
    struct Case {
        const char* bytes;
        K kind;
        uint8_t k0, k1;
        const char* name;
    } cases[] = {
        // next, previous, announce, folder, enter, delete a character
        {"\x1b[B", K::chord, 0x04, 0x10, "Down"},
        {"\x1bOB", K::chord, 0x04, 0x10, "Down"},
        {"\x1b[6~", K::chord, 0x04, 0x10, "PgDn"},
        {"\x1b[1;5B", K::chord, 0x04, 0x10, "Down"},  // Ctrl+Down
        {"\x1b[A", K::chord, 0x40, 0x10, "Up"},
        {"\x1b[5~", K::chord, 0x40, 0x10, "PgUp"},
        {"\x1b[C", K::chord, 0x44, 0x11, "Right"},
        {"\x1bOQ", K::chord, 0x44, 0x11, "F2"},
        {"\x1b[D", K::chord, 0x74, 0x10, "Left"},
        {"\x1b[[C", K::chord, 0x74, 0x10, "F3"},  // the Linux console
        {"\r", K::chord, 0x00, 0x10, "Enter"},
        {"\n", K::chord, 0x00, 0x10, "Enter"},
        {"\x7f", K::chord, 0x90, 0x10, "Backspace"},
        {"\x08", K::chord, 0x90, 0x10, "Backspace"},
        // mark, mark all, copy, store, delete
        {"\x1b[2~", K::chord, 0x44, 0x10, "Insert"},
        {"\x1bOS", K::chord, 0x44, 0x10, "F4"},
        {"\x1b[15~", K::chord, 0x77, 0x10, "F5"},
        {"\x1b[17~", K::chord, 0x50, 0x10, "F6"},
        {"\x1b[18~", K::chord, 0x61, 0x10, "F7"},
        {"\x1b[3~", K::chord, 0x70, 0x10, "Delete"},
        {"\x1b[19~", K::chord, 0x70, 0x10, "F8"},
        // yes, no, abort, status, details, the blank alone
        {"\x1b[20~", K::chord, 0x23, 0x10, "F9"},
        {"\x1b[21~", K::chord, 0x53, 0x10, "F10"},
        {"\x1b", K::chord, 0x10, 0x10, "Esc"},
        {"\x1b[23~", K::chord, 0x24, 0x10, "F11"},
        {"\x1b[24~", K::chord, 0x13, 0x10, "F12"},
        {"\t", K::chord, 0x00, 0x00, "Tab"},
        {"" /* a NUL byte, below */, K::chord, 0x00, 0x00, "Ctrl+Space"},
        // Alt: the chord with the command bit, the device's command letters
        {"\x1bj", K::chord, 0x23, 0x10, "Alt+j"},
        {"\x1bn", K::chord, 0x53, 0x10, "Alt+n"},
        {"\x1b"
         "a",
         K::chord, 0x10, 0x10, "Alt+a"},
        {"\x1bk", K::chord, 0x50, 0x10, "Alt+k"},
        {"\x1bs", K::chord, 0x61, 0x10, "Alt+s"},
        {"\x1bl", K::chord, 0x70, 0x10, "Alt+l"},
        {"\x1bv", K::chord, 0x74, 0x10, "Alt+v"},
        {"\x1b"
         "d",
         K::chord, 0x13, 0x10, "Alt+d"},
        {"\x1b?", K::chord, 0x24, 0x10, "Alt+?"},
        {"\x1b ", K::chord, 0x00, 0x10, "Alt+ "},
        {"\x1b[", K::chord, 0xF6, 0x10, "Alt+["},
        // typed text
        {"b", K::chord, 0x30, 0x00, "b"},
        {"B", K::chord, 0xB0, 0x00, "B"},
        {" ", K::chord, 0x00, 0x01, " "},
        {"\xc3\xbc", K::chord, 0x3E, 0x00, "ü"},
        // the table, the end, and what the device has no key for
        {"\x1bOP", K::help, 0, 0, "F1"},
        {"\x1b[[A", K::help, 0, 0, "F1"},
        {"\x03", K::quit, 0, 0, "Ctrl+C"},
        {"\x13", K::send, 0, 0, "Ctrl+S"},
        {"\x0c", K::list, 0, 0, "Ctrl+L"},
        {"\x10", K::pc_help, 0, 0, "Ctrl+P"},
        {"\x1b[H", K::unusable, 0, 0, "Home"},
        {"\xe2\x82\xac", K::unusable, 0, 0, "€"},
        {"\x01", K::unusable, 0, 0, "Ctrl+A"},
        {"\xff", K::unusable, 0, 0, "a byte that is no UTF-8"},
    };
    for (const Case& c : cases) {
        std::string bytes = c.bytes;
        if (std::string(c.name) == "Ctrl+Space") bytes = std::string(1, '\0');
        SCOPED_TRACE(c.name);
        auto ev = decode(bytes);
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].kind, c.kind);
        EXPECT_EQ(ev[0].name, c.name);
        if (c.kind == K::chord) {
            EXPECT_EQ(ev[0].k0, c.k0);
            EXPECT_EQ(ev[0].k1, c.k1);
        }
    }
}

TEST(Keyboard, SequencesSplitOverReadsAndMixedWithText) {
    KeyDecoder d;
    std::vector<KeyEvent> ev;
    // An arrow in two pieces, within the escape time.
    d.feed("\x1b[", 0, ev);
    d.tick(KeyDecoder::ESC_MS - 1, ev);
    EXPECT_TRUE(ev.empty());
    d.feed("B", KeyDecoder::ESC_MS - 1, ev);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].name, "Down");
    // An umlaut in two pieces; ESC alone once the escape time is over.
    ev.clear();
    d.feed("\xc3", 100, ev);
    d.feed("\xbc\x1b", 101, ev);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].name, "ü");
    d.tick(101 + KeyDecoder::ESC_MS - 1, ev);
    EXPECT_EQ(ev.size(), 1u);
    d.tick(101 + KeyDecoder::ESC_MS, ev);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[1].name, "Esc");
    EXPECT_FALSE(d.pending());
    // Text and keys in one read.
    std::vector<std::string> names;
    for (const KeyEvent& e : decode("cd ..\r\x1b[B\x1b\x1bx")) names.push_back(e.name);
    EXPECT_EQ(names,
              (std::vector<std::string>{"c", "d", " ", ".", ".", "Enter", "Down", "Esc", "Alt+x"}));
}

TEST(Keyboard, TheTableNamesEveryCommandKeyAndTheNamesAreScriptSteps) {
    std::string t = vdev::key_table();
    // Every line within 79 columns; a row that goes on is read as one.
    std::size_t col = 0;
    for (unsigned char ch : t) {
        col = ch == '\n' ? 0 : col + ((ch & 0xC0) != 0x80);
        EXPECT_LE(col, 79u) << t;
        if (col > 79) break;
    }
    for (std::size_t at; (at = t.find("\n" + std::string(25, ' '))) != std::string::npos;)
        t.replace(at, 26, " ");
    std::set<std::pair<uint8_t, uint8_t>> chords;
    for (const vdev::CommandKey& c : vdev::command_keys()) {
        EXPECT_NE(t.find(c.keys), std::string::npos) << c.keys;
        EXPECT_NE(t.find(c.what), std::string::npos) << c.what;
        chords.insert({c.k0, c.k1});
        // The chord as shown on the screen is a step of a key script.
        vdev::CommScript s;
        std::string error;
        std::string name = vdev::chord_name(c.k0, c.k1);
        ASSERT_TRUE(vdev::parse_comm_script(name, s, error)) << name << ": " << error;
        ASSERT_EQ(s.steps.size(), 1u);
        EXPECT_EQ(s.steps[0].k0, c.k0) << name;
        EXPECT_EQ(s.steps[0].k1, c.k1) << name;
    }
    EXPECT_EQ(chords.size(), vdev::command_keys().size()) << "two keys give one chord";
    for (const char* k : {"F1", "Ctrl+C", "Alt+KEY", "Ctrl+S", "Ctrl+L", "Ctrl+P"})
        EXPECT_NE(t.find(k), std::string::npos) << k;

    const std::pair<std::pair<uint8_t, uint8_t>, const char*> names[] = {
        {{0x04, 0x10}, "cmd+6"}, {{0x44, 0x11}, "loud+cmd+36"}, {{0x00, 0x01}, "loud+space"},
        {{0x30, 0x00}, "12"},    {{0x90, 0x10}, "cmd+17"},      {{0xFF, 0x00}, "12345678"},
    };
    for (auto [chord, name] : names) EXPECT_EQ(vdev::chord_name(chord.first, chord.second), name);
}

TEST(BrailleLine, CellsShowTheDotsOfTheChordThatTypesEachCharacter) {
    const std::pair<const char*, const char*> cases[] = {
        {"a", "⠁"},      {"b", "⠃"}, {"A", "⡁"},  // dot 7 for the capital
        {"1", "⠡"},      {".", "⠄"}, {" ", "⠀"},  // no dots for the blank
        {"\x81", "⢳"},                            // ü: dots 1-2-5-6-8
        {"c:\\", "⠉⠒⡌"}, {"", ""},
    };
    for (auto [cp, cells] : cases) EXPECT_EQ(vdev::braille_cells(cp), cells) << cp;
    // One cell for each of the 256 characters, all different.
    std::set<std::string> all;
    for (unsigned c = 0; c < 256; ++c) all.insert(vdev::braille_cells(std::string(1, char(c))));
    EXPECT_EQ(all.size(), 256u);
    EXPECT_EQ(vdev::braille_cell(0x00), "⠀");
    EXPECT_EQ(vdev::braille_cell(0xFF), "⣿");
}

vdev::Heard text(const std::string& utf8, uint8_t mode) {
    vdev::Heard h;
    h.text = cp850::from_utf8(utf8);
    h.mode = mode;
    return h;
}
vdev::Heard number(uint32_t v, uint8_t format) {
    vdev::Heard h;
    h.number = true;
    h.value = v;
    h.format = format;
    return h;
}

TEST(Voice, TheSpokenTextFollowsTheReadingMode) {
    const std::pair<vdev::Heard, const char*> cases[] = {
        // mode 0 (and 3): words as they are
        {text("übergeordnetes Verzeichnis", 0), "übergeordnetes Verzeichnis"},
        {text("brief", 3), "brief"},
        {text("[[a]]", 0), "[ [a] ]"},  // never taken as phonemes
        // mode 1: spelled, signs by name, capitals said
        {text("ü", 1), "ü"},
        {text(".", 1), "Punkt"},
        {text("c:\\work", 1), "c Doppelpunkt Backslash w o r k"},
        {text("A Ä", 1), "groß a Leerzeichen groß ä"},
        {text("x-1", 1), "x Minus 1"},
        {text("", 1), ""},
        // mode 2: words as words, every sign by name
        {text("c:\\texte\\briefe", 2), "c Doppelpunkt Backslash texte Backslash briefe"},
        {text("brief1.txt", 2), "brief1 Punkt txt"},
        // numbers and years
        {number(2001, 0), "2001"},
        {number(0, 0), "0"},
        {number(1998, 2), "19 hundert 98"},
        {number(1900, 2), "19 hundert"},
        {number(2001, 2), "2001"},
        {number(4294967295u, 0), "4294967295"},
    };
    for (const auto& [h, said] : cases) EXPECT_EQ(vdev::spoken_text(h), said) << h.str();
}

// The text comes first on its line, so that a screen reader reads it
// before anything else; its mode after it, its cells apart.
TEST(Voice, TheScreenLineStartsWithTheTextAndTheCellsStandApart) {
    const struct {
        vdev::Heard h;
        const char* line;
        const char* cells;
    } cases[] = {
        {text("alt", 0), "alt", "⠁⠇⠞"},
        {text("ü", 1), "ü  (spelled)", "⢳"},
        {text("c:", 2), "c:  (mode 2)", "⠉⠒"},
        {number(12, 0), "12", "⠡⠣"},
        {number(2001, 2), "2001  (year)", "⠣⠬⠬⠡"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vdev::heard_line(c.h), c.line) << c.h.str();
        EXPECT_EQ(vdev::heard_cells(c.h), c.cells) << c.h.str();
    }
}

}  // namespace
