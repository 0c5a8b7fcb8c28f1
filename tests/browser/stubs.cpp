/*
 * Stands in for the speech calls, the timer and some of the program's global variables, and
 * supplies the folder fixture used with them. Speech calls append one string each to a shared list
 * instead of speaking, so a test can compare what was said and in what order. The fixture maps a
 * temporary folder as drive C: and collects console text; SetUp empties both records, and TearDown
 * removes the folder.
 */
#include "tests/browser/stubs.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

#include "comm/browser/file_list.h"
#include "comm/remote/remote.h"
#include "comm/speech/speech.h"
#include "tests/support/file_date.h"
#include "link/link.h"
#include "platform/cp850.h"
#include "platform/dos/dos.h"
#include "platform/machine.h"

namespace stub {
// Holds raw code page 850 bytes; heard() gives the UTF-8 form for comparisons.
std::vector<std::string> spoken;
int timer_expired = 0;
std::string console;

std::vector<std::string> heard() {
    std::vector<std::string> out;
    for (const auto& s : spoken) out.push_back(cp850::to_utf8(s));
    return out;
}
}  // namespace stub

namespace tivox {

uint8_t switch_bin = 0, switch_ansi = 0, switch_debug = 0;
char old_dir[DIR_SIZE] = {};
char new_dir[DIR_SIZE] = {};
char str[STR_SIZE] = {};
int16_t str_i = 0;

// At most 64 bytes are read, so a text field without a terminator is fine. Mode 0 adds nothing,
// while "txt" in mode 1 is recorded as "txt/1".
int speak_txt(const char* txt, uint8_t spell) {
    std::string s(txt, strnlen(txt, 64));
    if (spell) s += "/" + std::to_string(spell);
    stub::spoken.push_back(s);
    return 0;
}
// The number 42 is recorded as "#42", and with attribute 2 as "#42/2".
int speak_num(uint32_t n, uint8_t attr) {
    std::string s = "#" + std::to_string(n);
    if (attr) s += "/" + std::to_string(attr);
    stub::spoken.push_back(s);
    return 0;
}
// Unlike speak_txt, the mode is added even when it is 0: "cd" becomes "parse:cd/0". The prefix
// keeps these entries apart from spoken texts.
int parse_txt(const char* txt, uint8_t spell) {
    stub::spoken.push_back("parse:" + std::string(txt, strnlen(txt, 79)) + "/" +
                           std::to_string(spell));
    return 0;
}
// The code page's capital umlauts become small ones, as the speech room does.
uint8_t low_case(uint8_t c) {
    if (c >= 'A' && c <= 'Z') return static_cast<uint8_t>(c + 0x20);
    // Capital and small umlauts have no common distance in this code page (0x8E to 0x84, but 0x9A
    // to 0x81), so each pair is listed; other bytes pass unchanged.
    if (c == 0x8E) return 0x84;
    if (c == 0x99) return 0x94;
    if (c == 0x9A) return 0x81;
    return c;
}
int16_t time_out(uint32_t t) {
    // A time of 0 never counts as expired, whatever the test has set.
    return t == 0 ? 0 : static_cast<int16_t>(stub::timer_expired);
}

}  // namespace tivox

namespace {

// A machine that only has a console.
class ConsoleMachine final : public plat::Machine {
   public:
    uint8_t io_read(uint16_t) override { return 0xFF; }
    void io_write(uint16_t, uint8_t) override {}
    uint32_t ticks() override { return 0; }
    // The keyboard stays silent: no key is ever waiting, and a read gives -1.
    bool key_waiting() override { return false; }
    int key_read() override { return -1; }
    int stdin_byte() override { return -1; }
    void console(std::string_view cp) override { stub::console += cp; }
    void cursor(bool) override {}
    void tone(unsigned) override {}
    void delay_ms(unsigned) override {}
};
ConsoleMachine machine;

void to_console(const char* text, std::size_t n) {
    stub::console.append(text, n);
}

}  // namespace

void DosFolder::SetUp() {
    plat::use_machine(&machine);
    dos_set_console(to_console);
    saved_cwd_ = std::filesystem::current_path();
    char tmpl[] = "/tmp/tivox-browser-XXXXXX";
    // On failure the assertion leaves SetUp at once, before a drive is mapped.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    remap("C:" + root_.string());
    std::strcpy(tivox::new_dir, "C:\\");
    tivox::set_all_pattern();
    stub::spoken.clear();
    stub::console.clear();
}

void DosFolder::remap(const std::string& drives) {
    // The last argument replaces a mapping that an earlier test left in the environment.
    setenv("TIVOX_DRIVES", drives.c_str(), 1);
    std::filesystem::current_path(root_);
    dos_reset();
}

void DosFolder::TearDown() {
    // The process must leave the folder before it is deleted, or its working directory would no
    // longer exist.
    std::filesystem::current_path(saved_cwd_);
    std::error_code ec;
    for (const auto& p : locked_)
        std::filesystem::permissions(p, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace, ec);
    // The error-code form reports a failed deletion without throwing out of the teardown.
    std::filesystem::remove_all(root_, ec);
    plat::use_machine(nullptr);
}

void DosFolder::file(const std::string& rel, const std::string& bytes) {
    auto p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the bytes are on disk before a
    // later set_date changes the file's time.
    std::ofstream(p, std::ios::binary) << bytes;
}

void DosFolder::folder(const std::string& rel) {
    std::filesystem::create_directories(root_ / rel);
}

bool DosFolder::lock(const std::string& rel) {
    folder(rel);
    auto p = root_ / rel;
    std::filesystem::permissions(p, std::filesystem::perms::none);
    // Remembered so that TearDown can give the permissions back before deleting.
    locked_.push_back(p);
    return access(p.c_str(), R_OK) != 0;
}

void DosFolder::set_date(const std::string& rel, int year, int month, int day) {
    ASSERT_TRUE(testsupport::set_file_date(root_ / rel, year, month, day));
}

std::vector<std::string> DosFolder::listed() {
    std::vector<std::string> out;
    for (int i = 0; i < tivox::flist_cnt; ++i)
        out.push_back(cp850::to_utf8(reinterpret_cast<const char*>(tivox::flist[i].name)));
    return out;
}
