// SPDX-License-Identifier: GPL-3.0-or-later
// Windows only: UTF-8, in which the programs keep names and texts, to the
// UTF-16 of the wide Win32 calls and back. The one conversion of the
// Windows pieces (the host files, the DOS view, the lines).
#pragma once

#include <string>
#include <string_view>

namespace plat::win {

// UTF-8 as UTF-16 (a sequence that is not UTF-8 becomes U+FFFD, as
// MultiByteToWideChar does without MB_ERR_INVALID_CHARS).
std::wstring wide(std::string_view utf8);
// UTF-16 as UTF-8 (an unpaired surrogate becomes U+FFFD).
std::string narrow(std::wstring_view w);

}  // namespace plat::win
