// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/dos/names.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/cp850.h"
#include "platform/utf8.h"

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

// One code point of strict UTF-8; -1 on a bad sequence, which here counts as
// one byte (each byte of it becomes its own alias character or kept byte, so
// names keep the aliases they always had).
long next_strict(std::string_view s, std::size_t& i) {
    std::size_t at = i;
    long u = utf8::next(s, i);
    if (u == utf8::invalid) i = at + 1;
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

// alias_char of each ASCII byte, looked up (most host names are ASCII).
const auto ascii_alias = [] {
    std::array<int16_t, 128> t{};
    for (int b = 0; b < 128; ++b) t[b] = static_cast<int16_t>(alias_char(b));
    return t;
}();

std::string alias_part(std::string_view s, std::size_t limit) {
    std::string out;
    for (std::size_t i = 0; i < s.size() && out.size() < limit;) {
        const auto b = static_cast<uint8_t>(s[i]);
        int c = b < 0x80 ? ascii_alias[b] : alias_char(next_strict(s, i));
        if (b < 0x80) ++i;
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

std::string direct_form(std::string_view host) {
    // Each character is one byte in code page 850 and starts with a byte that
    // is not a UTF-8 continuation byte: more than 12 such bytes can be no 8.3
    // name (and text that is not UTF-8 has no form either way).
    std::size_t chars = 0;
    for (char b : host)
        if ((static_cast<uint8_t>(b) & 0xC0) != 0x80 && ++chars > 12) return {};
    std::string cp;
    if (!utf8_to_cp850(host, cp)) return {};
    cp = cp_upper(cp);
    return valid_83(cp) ? cp : std::string{};
}

namespace {

// Base and extension of a host name for its alias: the extension follows the
// last dot; the leading dots of a hidden name (".profile") are dropped.
std::pair<std::string_view, std::string_view> split_base(std::string_view h) {
    while (!h.empty() && h.front() == '.') h.remove_prefix(1);
    auto dot = h.rfind('.');
    if (dot == std::string_view::npos) return {h, {}};
    return {h.substr(0, dot), h.substr(dot + 1)};
}

// A host base name without regard to case (the letters that have a capital
// in code page 850); bytes that are not UTF-8 stay as they are.
std::string fold(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        if (const auto b = static_cast<uint8_t>(s[i]); b < 0x80) {  // ASCII: one byte
            out.push_back(static_cast<char>(uni_upper(b)));
            ++i;
            continue;
        }
        std::size_t at = i;
        long u = next_strict(s, i);
        if (u < 0)
            out.push_back(s[at]);
        else
            utf8::append(uni_upper(static_cast<char32_t>(u)), out);
    }
    return out;
}

constexpr unsigned long max_alias_number = 9999999;

// The name part of alias number `num`: the base cut so that "~num" fits.
std::string alias_stem(const std::string& base, unsigned long num) {
    std::string tail = "~" + std::to_string(num);
    return base.substr(0, 8 - std::min<std::size_t>(8, tail.size())) + tail;
}

}  // namespace

std::vector<std::string> dos_names(const std::vector<std::string>& host_names) {
    const std::size_t n = host_names.size();
    std::vector<std::string> out(n);
    std::vector<std::string> direct(n);
    std::unordered_map<std::string_view, int> count;
    for (std::size_t i = 0; i < n; ++i) {
        direct[i] = direct_form(host_names[i]);
        if (!direct[i].empty()) ++count[direct[i]];
    }
    std::unordered_set<std::string> taken;
    taken.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        if (!direct[i].empty() && count[direct[i]] == 1) {
            out[i] = direct[i];
            taken.insert(direct[i]);
        }
    count = {};

    // Aliases are handed out in the order of the host names, so that the same
    // folder contents always give the same names.
    std::vector<uint32_t> order;
    for (std::size_t i = 0; i < n; ++i)
        if (out[i].empty()) order.push_back(static_cast<uint32_t>(i));
    auto by_host = [&](uint32_t a, uint32_t b) { return host_names[a] < host_names[b]; };
    if (!std::is_sorted(order.begin(), order.end(), by_host))  // a folder read comes sorted
        std::sort(order.begin(), order.end(), by_host);

    // Names with the same base (before the last dot, case aside) share one
    // number, so that a data file and its information file (X.TVD, X.TVI)
    // keep one DOS base. Members whose alias extensions clash ("a.txt" and
    // "A.TXT", "x.html" and "x.htmx") go to further tiers with numbers of
    // their own; one exact spelling of the base stays together where it can.
    struct Tier {
        std::vector<uint32_t> members;
        std::vector<std::string> exts;
        bool has(const std::string& e) const {
            return std::find(exts.begin(), exts.end(), e) != exts.end();
        }
    };
    // Most groups have one member: it stays in `solo` until a second comes.
    constexpr uint32_t none = UINT32_MAX;
    struct Group {
        std::string base;        // alias base, at most 6 characters
        std::string_view exact;  // spelling of the base of the cluster being placed
        uint32_t solo = none;
        std::vector<Tier> tiers;
        std::vector<Tier> cluster;
    };
    std::vector<Group> groups;
    groups.reserve(order.size());
    std::unordered_map<std::string, uint32_t> group_of;
    group_of.reserve(order.size());
    std::vector<std::string> alias_ext(n);

    auto place_cluster = [](Group& g) {
        for (Tier& local : g.cluster) {
            auto fits = [&](const Tier& t) {
                return std::none_of(local.exts.begin(), local.exts.end(),
                                    [&](const std::string& e) { return t.has(e); });
            };
            auto t = std::find_if(g.tiers.begin(), g.tiers.end(), fits);
            if (t == g.tiers.end()) {
                g.tiers.push_back(std::move(local));
            } else {
                t->members.insert(t->members.end(), local.members.begin(), local.members.end());
                t->exts.insert(t->exts.end(), local.exts.begin(), local.exts.end());
            }
        }
        g.cluster.clear();
    };
    auto join_cluster = [&](Group& g, uint32_t i) {
        auto t = std::find_if(g.cluster.begin(), g.cluster.end(),
                              [&](const Tier& c) { return !c.has(alias_ext[i]); });
        if (t == g.cluster.end()) t = g.cluster.insert(g.cluster.end(), Tier{});
        t->members.push_back(i);
        t->exts.push_back(alias_ext[i]);
    };

    for (uint32_t i : order) {
        auto [base, ext] = split_base(host_names[i]);
        alias_ext[i] = alias_part(ext, 3);
        auto [it, fresh] = group_of.try_emplace(fold(base), static_cast<uint32_t>(groups.size()));
        if (fresh) {
            groups.push_back({alias_part(base, 6), base, i, {}, {}});
            continue;
        }
        Group& g = groups[it->second];
        if (g.solo != none) {  // the second member: the first one takes its place
            join_cluster(g, g.solo);
            g.solo = none;
        }
        if (base != g.exact) {  // the sorted order keeps one spelling together
            place_cluster(g);
            g.exact = base;
        }
        join_cluster(g, i);
    }
    group_of = {};

    // The first free number from `num` on for the names stem + "." + ext of
    // each member; false when none is left.
    std::vector<std::string> cand;
    auto number = [&](const std::string& gbase, const uint32_t* members, std::size_t n_members,
                      unsigned long& num) {
        cand.resize(n_members);
        for (; num <= max_alias_number; ++num) {
            std::string stem = alias_stem(gbase, num);
            bool free = true;
            for (std::size_t k = 0; k < n_members && free; ++k) {
                const std::string& e = alias_ext[members[k]];
                cand[k] = e.empty() ? stem : stem + "." + e;
                free = !taken.count(cand[k]);
            }
            if (free) return true;
        }
        return false;
    };
    std::unordered_map<std::string, unsigned long> next_number;
    for (Group& g : groups) {
        auto next = next_number.try_emplace(g.base, 1).first;
        if (g.solo != none) {
            unsigned long num = next->second;
            if (!number(g.base, &g.solo, 1, num)) continue;  // no number left: no name
            out[g.solo] = cand[0];
            taken.insert(cand[0]);
            next->second = num + 1;
            continue;
        }
        place_cluster(g);
        for (const Tier& t : g.tiers) {
            unsigned long num = next->second;
            if (!number(g.base, t.members.data(), t.members.size(), num)) continue;
            for (std::size_t k = 0; k < t.members.size(); ++k) {
                out[t.members[k]] = cand[k];
                taken.insert(cand[k]);
            }
            next->second = num + 1;
        }
    }
    return out;
}

std::string free_alias(std::string_view host, const std::function<bool(std::string_view)>& taken) {
    auto [base, ext] = split_base(host);
    const std::string b = alias_part(base, 6), e = alias_part(ext, 3);
    for (unsigned long num = 1; num <= max_alias_number; ++num) {
        std::string cand = alias_stem(b, num);
        if (!e.empty()) cand += "." + e;
        if (!taken(cand)) return cand;
    }
    return {};
}

}  // namespace dosview
