// SPDX-License-Identifier: GPL-3.0-or-later
// Host paths from UTF-8 and back, alike on both hosts. The tests write their
// names in UTF-8, as the programs keep them; a std::filesystem::path made
// from a std::string takes its bytes as UTF-8 on POSIX but in the ANSI code
// page on Windows (libstdc++ widens them byte by byte there), so "Müll.txt"
// would become "MÃ¼ll.txt" on disk. Every fixture that makes or reads a host
// name from a std::string goes through these.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace testsupport {

// The host path of a UTF-8 name (as it stands on POSIX, where it need not be
// valid UTF-8).
inline std::filesystem::path u8path(std::string_view utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// `base` / the UTF-8 name `rel`.
inline std::filesystem::path u8path(const std::filesystem::path& base, std::string_view rel) {
    return base / u8path(rel);
}

// A host path in UTF-8, as the programs print and compare it.
inline std::string utf8(const std::filesystem::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

// The host path of `p` as the host's system names it: absolute (on Windows
// with its drive letter, which a fixture's "/tmp/..." lacks) and with the
// host's separators.
inline std::string host_text(const std::filesystem::path& p) {
    return utf8(std::filesystem::absolute(p).make_preferred());
}

// What separates the folders of PATH.
#ifdef _WIN32
inline constexpr char path_list_separator = ';';
#else
inline constexpr char path_list_separator = ':';
#endif

}  // namespace testsupport
