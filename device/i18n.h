// SPDX-License-Identifier: GPL-3.0-or-later
// tivoxsim's own messages in the user's language: gettext's catalog
// "tivoxsim", chosen by LANGUAGE, LC_ALL, LC_MESSAGES and LANG as every
// terminal tool does. The programs' own texts are never translated: they are
// what the device and the user guide expect, byte for byte.
#pragma once

#include <cstdarg>
#include <string>

namespace vdev {

// The message `msgid` in the user's language (UTF-8), or `msgid` itself.
__attribute__((format_arg(1))) const char* tr(const char* msgid);

// The form of a message for the count `n` ("%zu file", "%zu files").
__attribute__((format_arg(1))) __attribute__((format_arg(2))) const char* trn(const char* one,
                                                                              const char* many,
                                                                              unsigned long n);

// printf into a string, for a translated format. MinGW's C++ runtime
// formats as C99 does (%zu too), which its own format name says.
#ifdef __MINGW_PRINTF_FORMAT
__attribute__((format(__MINGW_PRINTF_FORMAT, 1, 2))) std::string strf(const char* format, ...);
#else
__attribute__((format(printf, 1, 2))) std::string strf(const char* format, ...);
#endif
// The same, with the arguments as a va_list (for a printf-like function of
// one's own).
std::string vstrf(const char* format, va_list ap);

// Chooses the language from the environment and finds the catalog: next to
// the program `argv0` in the build tree (locale/), else in the installed
// share/locale beside its bin/, else in `installed_dir`. Call once at start.
void init_language(const char* argv0, const char* installed_dir);

}  // namespace vdev
