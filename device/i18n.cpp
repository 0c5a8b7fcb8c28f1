// SPDX-License-Identifier: GPL-3.0-or-later
// tivoxsim's messages through gettext.
#include "device/i18n.h"

#ifndef _WIN32
#include <libintl.h>
#include <unistd.h>
#endif

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace vdev {

#ifdef _WIN32
// No gettext in the Windows build: the messages as written (English).
const char* tr(const char* msgid) {
    return msgid;
}

const char* trn(const char* one, const char* many, unsigned long n) {
    return n == 1 ? one : many;
}
#else
namespace {

constexpr const char* DOMAIN = "tivoxsim";

// The first of the variables that name the messages' language, as the C
// library reads them.
const char* messages_locale() {
    for (const char* v : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* s = std::getenv(v);
        if (s && *s) return s;
    }
    return nullptr;
}

bool has_catalog(const std::filesystem::path& dir) {
    std::error_code ec;
    return std::filesystem::exists(dir / "de" / "LC_MESSAGES" / "tivoxsim.mo", ec);
}

}  // namespace

const char* tr(const char* msgid) {
    return dgettext(DOMAIN, msgid);
}

const char* trn(const char* one, const char* many, unsigned long n) {
    return dngettext(DOMAIN, one, many, n);
}

#endif

std::string vstrf(const char* format, va_list ap) {
    va_list again;
    va_copy(again, ap);
    int n = std::vsnprintf(nullptr, 0, format, again);
    va_end(again);
    std::string s;
    if (n > 0) {
        s.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(s.data(), s.size(), format, ap);
        s.resize(static_cast<std::size_t>(n));
    }
    return s;
}

std::string strf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string s = vstrf(format, ap);
    va_end(ap);
    return s;
}

#ifdef _WIN32
void init_language(const char*, const char*) {}
#else
void init_language(const char* argv0, const char* installed_dir) {
    if (!std::setlocale(LC_ALL, "")) {
        // The language asked for has no locale on this machine (Debian
        // generates only the locales chosen): the messages still follow it,
        // in UTF-8, through LANGUAGE, which the C locale would ignore.
        const char* want = messages_locale();
        std::string_view w = want ? want : "";
        if (!w.empty() && w != "C" && w != "POSIX" && std::setlocale(LC_ALL, "C.UTF-8")) {
            std::string lang(w.substr(0, w.find_first_of(".@")));
            const char* had = std::getenv("LANGUAGE");
            if (!had || !*had) setenv("LANGUAGE", lang.c_str(), 1);
        }
    }
    // Numbers as tivoxsim has always printed them, whatever the language.
    std::setlocale(LC_NUMERIC, "C");
    std::string dir = installed_dir;
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec && argv0) self = std::filesystem::absolute(argv0, ec);
    if (!ec) {
        std::filesystem::path here = self.parent_path();
        if (has_catalog(here / "locale"))
            dir = (here / "locale").string();
        else if (has_catalog(here.parent_path() / "share" / "locale"))
            dir = (here.parent_path() / "share" / "locale").string();
    }
    bindtextdomain(DOMAIN, dir.c_str());
    bind_textdomain_codeset(DOMAIN, "UTF-8");
}

#endif

}  // namespace vdev
