// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/browser/dos_folder.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

#include "comm/browser/file_list.h"
#include "comm/state.h"
#include "link/link.h"
#include "platform/cp850.h"
#include "platform/dos/dos.h"
#include "platform/machine.h"
#include "tests/support/file_date.h"
#include "tests/support/host_path.h"

namespace {

// A machine that only has a console.
class ConsoleMachine final : public plat::Machine {
   public:
    // A PC bus reads 0xFF where no device answers.
    uint8_t io_read(uint16_t) override { return 0xFF; }
    void io_write(uint16_t, uint8_t) override {}
    // The tick count stands still, so no time measured with it passes.
    uint32_t ticks() override { return 0; }
    // A look counts even when no key is queued. With keys_from_look at 3, looks 1 and 2 find
    // nothing and the third sees the key; at 0 a queued key shows at once.
    bool key_waiting() override {
        ++stub::key_looks;
        return !stub::keys.empty() && stub::key_looks >= stub::keys_from_look;
    }
    // Takes the next key whatever the look count is, and gives -1 when the queue is empty.
    int key_read() override {
        if (stub::keys.empty()) return -1;
        int k = stub::keys.front();
        stub::keys.pop_front();
        return k;
    }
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
    // Must be saved before remap moves the process into the temporary folder.
    saved_cwd_ = std::filesystem::current_path();
    // mkdtemp writes the final name into this array, so it must be writable.
    char tmpl[] = "/tmp/tivox-browser-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    remap("C:" + root_.string());
    tivox::reset_state();
    std::strcpy(tivox::new_dir, "C:\\");
    tivox::set_all_pattern();
    stub::spoken.clear();
    stub::console.clear();
    stub::keys.clear();
    stub::key_looks = stub::keys_from_look = 0;
    tivox::brk = 0;
}

void DosFolder::remap(const std::string& drives) {
    setenv("TIVOX_DRIVES", drives.c_str(), 1);
    // The working directory has to be in place before dos_reset, because the DOS view takes both
    // it and the mapping from the host.
    std::filesystem::current_path(root_);
    dos_reset();
}

void DosFolder::TearDown() {
    // The process leaves the temporary folder before that is deleted.
    std::filesystem::current_path(saved_cwd_);
    std::error_code ec;
    // A folder without permissions could not be emptied, so they are given back before remove_all.
    // Errors go into ec and do not fail the test.
    for (const auto& p : locked_)
        std::filesystem::permissions(p, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace, ec);
    std::filesystem::remove_all(root_, ec);
    plat::use_machine(nullptr);
}

void DosFolder::file(const std::string& rel, const std::string& bytes) {
    auto p = host(rel);
    std::filesystem::create_directories(p.parent_path());
    // Binary mode keeps line ends and zero bytes as given.
    std::ofstream(p, std::ios::binary) << bytes;
}

void DosFolder::folder(const std::string& rel) {
    std::filesystem::create_directories(host(rel));
}

bool DosFolder::lock(const std::string& rel) {
    folder(rel);
    auto p = host(rel);
    std::filesystem::permissions(p, std::filesystem::perms::none);
    // Noted even when the lock has no effect on this user, so TearDown restores the permissions
    // either way.
    locked_.push_back(p);
    return access(p.string().c_str(), R_OK) != 0;
}

void DosFolder::set_date(const std::string& rel, int year, int month, int day) {
    ASSERT_TRUE(testsupport::set_file_date(host(rel), year, month, day));
}

std::vector<std::string> DosFolder::listed() {
    std::vector<std::string> out;
    for (int i = 0; i < tivox::flist_cnt; ++i)
        out.push_back(cp850::to_utf8(reinterpret_cast<const char*>(tivox::flist[i].name)));
    return out;
}
