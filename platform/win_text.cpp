// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/win_text.h"

#include <windows.h>

namespace plat::win {

// Converts text between UTF-8 and UTF-16 in two passes: a first call without a buffer returns the
// length needed, and a second fills a string of just that length.
std::wstring wide(std::string_view utf8) {
    // The Win32 call fails on a source length of 0, so empty text is answered before it.
    if (utf8.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
    return w;
}

std::string narrow(std::wstring_view w) {
    if (w.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                        nullptr);
    return s;
}

}  // namespace plat::win
