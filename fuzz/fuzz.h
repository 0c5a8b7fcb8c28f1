// SPDX-License-Identifier: GPL-3.0-or-later
// Shared pieces of the fuzz targets: reading a fuzz input step by step, a
// failed invariant as a crash the fuzzer records, and a temporary root whose
// surroundings are checked for changes.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size);

namespace fuzz {

// A broken invariant: says which one and ends the run like a crash, so that
// libFuzzer keeps the input and the replay fails.
void remove_sandbox();  // a failing run leaves no temporary folders behind
[[noreturn]] inline void fail(const char* what, const std::string& detail = {}) {
    remove_sandbox();
    std::fprintf(stderr, "fuzz invariant broken: %s%s%s\n", what, detail.empty() ? "" : ": ",
                 detail.c_str());
    std::fflush(stderr);
    std::abort();
}
inline void check(bool ok, const char* what, const std::string& detail = {}) {
    if (!ok) fail(what, detail);
}

// True when `tag` is named in TIVOX_FUZZ_SKIP (comma-separated): a fault
// known and open elsewhere, whose bait the targets then leave out so that the
// fuzzer looks further (fuzz/known_faults lists them; run.sh passes it).
bool skipped(std::string_view tag);

// Takes an input apart: bytes, small numbers and length-prefixed strings;
// past the end everything reads as zero or empty.
class Input {
   public:
    Input(const uint8_t* p, std::size_t n) : p_(p), n_(n) {}
    bool empty() const { return pos_ >= n_; }
    std::size_t left() const { return empty() ? 0 : n_ - pos_; }
    uint8_t byte() { return empty() ? 0 : p_[pos_++]; }
    uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
    // A string of at most `max` bytes, its length in one byte first.
    std::string str(std::size_t max) {
        std::size_t len = byte();
        if (len > max) len %= max + 1;
        return bytes(len);
    }
    std::string bytes(std::size_t len) {
        if (len > left()) len = left();
        std::string s(reinterpret_cast<const char*>(p_ + pos_), len);
        pos_ += len;
        return s;
    }
    std::string rest() { return bytes(left()); }

   private:
    const uint8_t* p_;
    std::size_t n_;
    std::size_t pos_ = 0;
};

// What one entry of a folder tree looks like: type, size, permissions, time
// and content (files) or target (links).
struct EntryState {
    unsigned mode = 0;
    uint64_t size = 0;
    int64_t mtime_ns = 0;
    uint64_t ino = 0;
    std::string content;  // file bytes, or the link's target
    bool operator==(const EntryState&) const = default;
};
using TreeState = std::map<std::string, EntryState>;

// The entries under `dir` (never following links), by path relative to it;
// the subtree `skip` (relative) is left out.
TreeState snapshot(const std::filesystem::path& dir, const std::string& skip = {});
// The differences of two snapshots, "" when equal.
std::string diff(const TreeState& before, const TreeState& after);

// A temporary folder `root` inside a folder of its own (`parent`) that holds
// bait beside it: an outside file, an outside folder, an information file
// without its data file and programs named as commands are, which leave a
// mark when they run. Whatever a target does in `root`, `parent` must stay
// as it was.
class Sandbox {
   public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::filesystem::path& parent() const { return parent_; }
    const std::filesystem::path& root() const { return root_; }
    // Empties root (permissions given back first).
    void clear_root();
    // Fails when anything beside root changed since the sandbox was made.
    void check_outside(const char* target) const;
    // Length of the outside bait file: a file of this length seen through
    // root was read outside it.
    static constexpr uint64_t outside_len = 12347;

   private:
    std::filesystem::path parent_, root_;
    TreeState outside_;
};

// Processes started: from the first call on, every SIGCHLD is counted. A
// target that must start nothing calls this before each run and checks
// children_started() after it.
void count_children_anew();
unsigned children_started();

// Bytes made printable for a message (\xNN for the others).
std::string shown(std::string_view s);

// A name for a host entry from fuzz bytes: no '/', no NUL, never "." or "..",
// at most 64 bytes; "" when nothing is left of it.
std::string host_name(std::string_view raw);

}  // namespace fuzz
