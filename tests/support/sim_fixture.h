// A simulated PC with one virtual device per test, and a temporary folder as
// the working directory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/sim/sim_machine.h"

namespace testsupport {

inline std::vector<uint8_t> read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Runs the test inside a fresh temporary folder.
class TempDir {
   public:
    TempDir() {
        char tmpl[] = "/tmp/tivox-test-XXXXXX";
        char* d = mkdtemp(tmpl);
        if (!d) throw std::runtime_error("mkdtemp");
        path_ = d;
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::current_path(old_, ec);
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

   private:
    std::filesystem::path path_, old_;
};

// argv from strings, for the programs' main functions.
class Args {
   public:
    Args(std::initializer_list<std::string> a) : s_(a) {
        for (auto& x : s_) p_.push_back(x.data());
        p_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(s_.size()); }
    char** argv() { return p_.data(); }

   private:
    std::vector<std::string> s_;
    std::vector<char*> p_;
};

}  // namespace testsupport
