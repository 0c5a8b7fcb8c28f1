#include "platform/cp850.h"

namespace cp850 {

std::string from_utf8(std::string_view utf8, char missing) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        int b = from_unicode(next_utf8(utf8, i));
        out.push_back(b < 0 ? missing : static_cast<char>(b));
    }
    return out;
}

std::string to_utf8(std::string_view cp) {
    std::string out;
    out.reserve(cp.size() + cp.size() / 4);
    for (char ch : cp) {
        char32_t u = to_unicode(static_cast<uint8_t>(ch));
        if (u < 0x80) {
            out.push_back(static_cast<char>(u));
        } else if (u < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (u >> 6)));
            out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | (u >> 12)));
            out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
        }
    }
    return out;
}

}  // namespace cp850
