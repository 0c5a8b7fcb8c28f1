#include "platform/dos/names.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "platform/cp850.h"

namespace dosview {

namespace {

constexpr char32_t uni_upper(char32_t u) {
    if (u >= 'a' && u <= 'z') return u - 32;
    if (u >= 0xE0 && u <= 0xFE && u != 0xF7) return u - 32;  // Latin-1 letters
    return u;
}

constexpr std::array<uint8_t, 256> make_upper() {
    std::array<uint8_t, 256> t{};
    for (int b = 0; b < 256; ++b) {
        int up = cp850::from_unicode(uni_upper(cp850::to_unicode(static_cast<uint8_t>(b))));
        t[b] = static_cast<uint8_t>(up < 0 ? b : up);
    }
    return t;
}
constexpr auto upper_table = make_upper();

// One code point of strict UTF-8 (no overlong forms, no surrogates); -1 on
// a bad sequence, which then counts as one byte.
long next_strict(std::string_view s, std::size_t& i) {
    auto c = static_cast<uint8_t>(s[i++]);
    if (c < 0x80) return c;
    int extra;
    long min;
    if (c >= 0xC2 && c <= 0xDF) {
        extra = 1, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        extra = 2, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        extra = 3, min = 0x10000;
    } else {
        return -1;
    }
    long u = c & (0x3F >> extra);
    std::size_t j = i;
    for (int k = 0; k < extra; ++k, ++j) {
        if (j >= s.size() || (static_cast<uint8_t>(s[j]) & 0xC0) != 0x80) return -1;
        u = (u << 6) | (static_cast<uint8_t>(s[j]) & 0x3F);
    }
    if (u < min || u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) return -1;
    i = j;
    return u;
}

// Alias character for one code point: its upper-case code page 850 byte when
// DOS allows it, nothing for blanks and dots, '_' for everything else.
int alias_char(long u) {
    if (u == ' ' || u == '.') return -1;
    if (u < 0) return '_';
    int b = cp850::from_unicode(uni_upper(static_cast<char32_t>(u)));
    if (b < 0) return '_';
    auto up = upper_table[static_cast<uint8_t>(b)];
    return dos_name_char(up) ? up : '_';
}

std::string alias_part(std::string_view s, std::size_t limit) {
    std::string out;
    for (std::size_t i = 0; i < s.size() && out.size() < limit;) {
        int c = alias_char(next_strict(s, i));
        if (c >= 0) out.push_back(static_cast<char>(c));
    }
    return out;
}

}  // namespace

uint8_t cp_upper(uint8_t b) {
    return upper_table[b];
}

std::string cp_upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(upper_table[static_cast<uint8_t>(c)]);
    return out;
}

bool dos_name_char(uint8_t b) {
    if (b >= 0x80) return b != 0xFF;
    if ((b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) return true;
    return std::string_view("!#$%&'()-@^_`{}~").find(static_cast<char>(b)) !=
           std::string_view::npos;
}

bool valid_83(std::string_view s) {
    auto dot = s.find('.');
    std::string_view name = s.substr(0, dot);
    std::string_view ext = dot == std::string_view::npos ? std::string_view{} : s.substr(dot + 1);
    if (name.empty() || name.size() > 8) return false;
    if (dot != std::string_view::npos && (ext.empty() || ext.size() > 3)) return false;
    for (char c : name)
        if (!dos_name_char(static_cast<uint8_t>(c))) return false;
    for (char c : ext)
        if (!dos_name_char(static_cast<uint8_t>(c))) return false;
    return true;
}

namespace {
void fill_part(std::string_view part, char* out, std::size_t n, bool wild) {
    std::size_t o = 0;
    for (char c : part) {
        if (o == n) break;
        if (wild && c == '*') {
            while (o < n) out[o++] = '?';
            break;
        }
        out[o++] = static_cast<char>(cp_upper(static_cast<uint8_t>(c)));
    }
    while (o < n) out[o++] = ' ';
}
}  // namespace

std::array<char, 11> fcb_pattern(std::string_view pattern) {
    std::array<char, 11> r{};
    if (pattern == "." || pattern == "..") return fcb_name(pattern);
    auto dot = pattern.find('.');
    fill_part(pattern.substr(0, dot), r.data(), 8, true);
    fill_part(dot == std::string_view::npos ? std::string_view{} : pattern.substr(dot + 1),
              r.data() + 8, 3, true);
    return r;
}

std::array<char, 11> fcb_name(std::string_view name) {
    std::array<char, 11> r{};
    if (name == "." || name == "..") {
        r.fill(' ');
        std::copy(name.begin(), name.end(), r.begin());
        return r;
    }
    auto dot = name.find('.');
    fill_part(name.substr(0, dot), r.data(), 8, false);
    fill_part(dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1),
              r.data() + 8, 3, false);
    return r;
}

bool fcb_match(const std::array<char, 11>& pat, const std::array<char, 11>& name) {
    for (std::size_t i = 0; i < 11; ++i)
        if (pat[i] != '?' && pat[i] != name[i]) return false;
    return true;
}

std::string normal_name(std::string_view typed) {
    if (typed == "." || typed == "..") return std::string(typed);
    if (typed.find_first_of("*?") != std::string_view::npos) return {};
    auto dot = typed.find('.');
    auto cut = [](std::string_view p, std::size_t n) {
        while (!p.empty() && p.back() == ' ') p.remove_suffix(1);
        return cp_upper(p.substr(0, n));
    };
    std::string name = cut(typed.substr(0, dot), 8);
    std::string ext = dot == std::string_view::npos ? std::string{} : cut(typed.substr(dot + 1), 3);
    if (name.empty()) return {};
    return ext.empty() ? name : name + "." + ext;
}

bool utf8_to_cp850(std::string_view utf8, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < utf8.size();) {
        long u = next_strict(utf8, i);
        if (u < 0) return false;
        int b = cp850::from_unicode(static_cast<char32_t>(u));
        if (b < 0) return false;
        out.push_back(static_cast<char>(b));
    }
    return true;
}

std::vector<std::string> dos_names(const std::vector<std::string>& host_names) {
    const std::size_t n = host_names.size();
    std::vector<std::string> out(n);
    std::vector<std::string> direct(n);
    std::unordered_map<std::string, int> count;
    for (std::size_t i = 0; i < n; ++i) {
        std::string cp;
        if (utf8_to_cp850(host_names[i], cp)) {
            cp = cp_upper(cp);
            if (valid_83(cp)) {
                direct[i] = cp;
                ++count[cp];
            }
        }
    }
    std::unordered_set<std::string> taken;
    for (std::size_t i = 0; i < n; ++i)
        if (!direct[i].empty() && count[direct[i]] == 1) {
            out[i] = direct[i];
            taken.insert(direct[i]);
        }

    // Aliases in the order of the host names, so that the same folder
    // contents always give the same names.
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < n; ++i)
        if (out[i].empty()) order.push_back(i);
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return host_names[a] < host_names[b]; });
    std::unordered_map<std::string, unsigned long> next_number;
    for (std::size_t i : order) {
        std::string_view h = host_names[i];
        while (!h.empty() && h.front() == '.') h.remove_prefix(1);  // hidden: ".profile"
        auto dot = h.rfind('.');
        std::string base = alias_part(h.substr(0, dot), 6);
        std::string ext =
            dot == std::string_view::npos ? std::string{} : alias_part(h.substr(dot + 1), 3);
        std::string key = base + "." + ext;
        unsigned long num = next_number.count(key) ? next_number[key] : 1;
        for (; num <= 9999999; ++num) {
            std::string tail = "~" + std::to_string(num);
            std::string cand = base.substr(0, 8 - std::min<std::size_t>(8, tail.size())) + tail;
            if (!ext.empty()) cand += "." + ext;
            if (!taken.count(cand)) {
                out[i] = cand;
                taken.insert(cand);
                break;
            }
        }
        next_number[key] = num + 1;
    }
    return out;
}

}  // namespace dosview
