// SPDX-License-Identifier: GPL-3.0-or-later
// The Windows console's keys in the keyboard mode: each key event becomes
// the bytes a terminal sends, so that the one decoder (keyboard.h) gives the
// same keys on both systems; and the console itself, where the test has
// one, in raw input and given back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>

#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "device/keyboard.h"
#include "device/keys_input.h"
#include "platform/host/win/console_keys.h"

namespace {

INPUT_RECORD key(WORD vk, wchar_t c, DWORD mods = 0, bool down = true, WORD repeat = 1) {
    INPUT_RECORD r{};
    r.EventType = KEY_EVENT;
    r.Event.KeyEvent.bKeyDown = down ? TRUE : FALSE;
    r.Event.KeyEvent.wRepeatCount = repeat;
    r.Event.KeyEvent.wVirtualKeyCode = vk;
    r.Event.KeyEvent.uChar.UnicodeChar = c;
    r.Event.KeyEvent.dwControlKeyState = mods;
    return r;
}

std::string bytes_of(const std::vector<INPUT_RECORD>& recs, bool as_terminal) {
    plat::host::win::ConsoleKeyBytes t(as_terminal);
    std::deque<uint8_t> out;
    for (const INPUT_RECORD& r : recs) t.take(r, out);
    return std::string(out.begin(), out.end());
}

// The keys the decoder makes of `bytes`, by name.
std::vector<std::string> decoded(const std::string& bytes) {
    vdev::KeyDecoder d;
    std::vector<vdev::KeyEvent> ev;
    d.feed(bytes, 0, ev);
    d.tick(1000, ev);
    std::vector<std::string> names;
    for (const auto& e : ev) names.push_back(e.name);
    return names;
}

TEST(WinConsoleKeys, EachKeyEventBecomesWhatATerminalSendsAndDecodesAlike) {
    const DWORD ctrl = LEFT_CTRL_PRESSED, alt = LEFT_ALT_PRESSED;
    const struct {
        const char* what;
        std::vector<INPUT_RECORD> recs;
        std::string bytes;               // as the keyboard mode takes them
        std::vector<std::string> names;  // what the decoder makes of them
    } cases[] = {
        {"F1", {key(VK_F1, 0)}, "\x1bOP", {"F1"}},
        {"F12", {key(VK_F12, 0)}, "\x1b[24~", {"F12"}},
        {"Down, PgUp, Insert",
         {key(VK_DOWN, 0), key(VK_PRIOR, 0), key(VK_INSERT, 0)},
         "\x1b[B\x1b[5~\x1b[2~",
         {"Down", "PgUp", "Insert"}},
        {"Enter, Backspace, Tab",
         {key(VK_RETURN, L'\r'), key(VK_BACK, 8), key(VK_TAB, L'\t')},
         "\r\x08\t",
         {"Enter", "Backspace", "Tab"}},
        {"Ctrl+S, Ctrl+L, Ctrl+P, Ctrl+C",
         {key('S', 0x13, ctrl), key('L', 0x0C, ctrl), key('P', 0x10, ctrl), key('C', 3, ctrl)},
         "\x13\x0c\x10\x03",
         {"Ctrl+S", "Ctrl+L", "Ctrl+P", "Ctrl+C"}},
        {"umlauts",
         {key(0xBA, L'\u00FC'), key(0xDE, L'\u00C4', SHIFT_PRESSED)},
         "\xC3\xBC\xC3\x84",
         {"\u00FC", "\u00C4"}},
        {"Alt with a letter", {key(VK_MENU, 0, alt), key('J', L'j', alt)}, "\x1bj", {"Alt+j"}},
        {"AltGr types its character",
         {key('Q', L'@', RIGHT_ALT_PRESSED | LEFT_CTRL_PRESSED)},
         "@",
         {"@"}},
        {"Shift+Tab and Ctrl+Space",
         {key(VK_TAB, L'\t', SHIFT_PRESSED), key(VK_SPACE, L' ', ctrl)},
         std::string("\x1b[Z\0", 4),
         {"Shift+Tab", "Ctrl+Space"}},
        {"a repeated key", {key(VK_DOWN, 0, 0, true, 2)}, "\x1b[B\x1b[B", {"Down", "Down"}},
        {"a character in two halves",
         {key(0, 0xD83D), key(0, 0xDE00)},
         "\xF0\x9F\x98\x80",
         {"\xF0\x9F\x98\x80"}},
        {"composed with Alt on the keypad: it comes when Alt is let go",
         {key(VK_NUMPAD2, 0, alt), key(VK_MENU, L'\u00FC', 0, false)},
         "\xC3\xBC",
         {"\u00FC"}},
        {"keys let go and keys without a meaning give nothing",
         {key('A', L'a', 0, false), key(VK_SHIFT, 0, SHIFT_PRESSED), key(VK_PAUSE, 0)},
         "",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string b = bytes_of(c.recs, true);
        EXPECT_EQ(b, c.bytes);
        EXPECT_EQ(decoded(b), c.names);
    }
}

// The programs' console keeps what it had: Alt adds nothing, Shift+Tab is a
// Tab, and nothing comes when Alt is let go.
TEST(WinConsoleKeys, TheProgramsTranslationIsLeftAsItWas) {
    const DWORD alt = LEFT_ALT_PRESSED;
    EXPECT_EQ(bytes_of({key('J', L'j', alt)}, false), "j");
    EXPECT_EQ(bytes_of({key(VK_TAB, L'\t', SHIFT_PRESSED)}, false), "\t");
    EXPECT_EQ(bytes_of({key(VK_MENU, L'\u00FC', 0, false)}, false), "");
    EXPECT_EQ(bytes_of({key(VK_F1, 0)}, false), "\x1bOP");
}

// A pipe read by a thread of its own (a pipe Wine cannot look into, as
// standard input from a shell's pipe is): its bytes, then its end.
TEST(WinConsoleKeys, APipeReadByAThreadGivesItsBytesThenItsEnd) {
    int p[2];
    ASSERT_EQ(_pipe(p, 4096, _O_BINARY), 0);
    plat::host::win::PipeReader r(reinterpret_cast<HANDLE>(_get_osfhandle(p[0])));
    std::deque<uint8_t> got;
    EXPECT_TRUE(r.take(got, 0)) << "nothing yet is no end";
    ASSERT_EQ(_write(p[1], "\x1b[B", 3), 3);
    for (int i = 0; i < 100 && got.size() < 3; ++i) EXPECT_TRUE(r.take(got, 50));
    EXPECT_EQ(std::string(got.begin(), got.end()), "\x1b[B");
    _close(p[1]);
    bool more = true;
    for (int i = 0; i < 100 && more; ++i) more = r.take(got, 50);
    EXPECT_FALSE(more) << "the pipe's end";
    EXPECT_EQ(got.size(), 3u);
    _close(p[0]);
}

// The console (one of the test's own when it has none): raw while the
// keyboard mode reads it, its keys as a terminal's, and its mode given back.
TEST(WinConsoleKeys, TheConsoleIsRawWhileReadAndGivenBack) {
    auto conin = [] {
        return CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    };
    // Without a console of its own (a test run's output is a pipe), one is
    // made for the test.
    HANDLE in = conin();
    bool made = false;
    if (in == INVALID_HANDLE_VALUE && AllocConsole()) {
        made = true;
        in = conin();
    }
    DWORD before = 0;
    if (in == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &before)) {
        if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
        // Run in a terminal (TIVOX_TEST_CONSOLE), there must be one.
        if (std::getenv("TIVOX_TEST_CONSOLE")) FAIL() << "no console in a terminal";
        GTEST_SKIP() << "no console to read";
    }
    FlushConsoleInputBuffer(in);
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(in), 0);
    ASSERT_GE(fd, 0);
    {
        vdev::KeysInput k(fd);
        EXPECT_TRUE(k.interactive());
        EXPECT_TRUE(k.raw());
        DWORD raw = 0;
        ASSERT_TRUE(GetConsoleMode(in, &raw));
        EXPECT_EQ(raw & (ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT), 0u);
        char buf[16];
        EXPECT_EQ(k.read(buf, sizeof buf), 0) << "nothing typed: nothing waited for";
        const INPUT_RECORD recs[] = {key(VK_F1, 0), key('S', 0x13, LEFT_CTRL_PRESSED),
                                     key('J', L'j', LEFT_ALT_PRESSED)};
        DWORD written = 0;
        ASSERT_TRUE(WriteConsoleInputW(in, recs, 3, &written));
        std::string got;
        for (int i = 0; i < 100 && got.size() < 7; ++i) {
            const long n = k.read(buf, sizeof buf);
            if (n > 0) got.append(buf, static_cast<std::size_t>(n));
            if (n <= 0) Sleep(10);
        }
        EXPECT_EQ(got, "\x1bOP\x13\x1bj");
    }
    DWORD after = 0;
    ASSERT_TRUE(GetConsoleMode(in, &after));
    EXPECT_EQ(after, before);
    _close(fd);
    if (made) FreeConsole();
}

}  // namespace
