// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/cp850.h"

namespace cp850 {

std::string from_utf8(std::string_view text, char missing) {
    std::string out;
    // Each sequence gives one byte, so the result is never longer than the text: "ö" shrinks from
    // two bytes to 0x94.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        long u = utf8::next(text, i);
        int b = u < 0 ? -1 : from_unicode(static_cast<char32_t>(u));
        out.push_back(b < 0 ? missing : static_cast<char>(b));
    }
    return out;
}

std::string to_utf8(std::string_view cp) {
    std::string out;
    // Only an estimate: a box-drawing byte becomes three, and the string grows as needed.
    out.reserve(cp.size() + cp.size() / 4);
    for (char ch : cp) utf8::append(to_unicode(static_cast<uint8_t>(ch)), out);
    return out;
}

}  // namespace cp850
