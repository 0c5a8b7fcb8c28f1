// SPDX-License-Identifier: GPL-3.0-or-later
// Parser of the device's conversation scripts, and the braille keyboard.
#include "device/comm_script.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "device/block_codes.h"
#include "platform/cp850.h"

namespace vdev {

namespace {

// What each chord types (one bit per dot: bit 4 dot 1, 5 dot 2, 6 dot 3,
// 0 dot 4, 1 dot 5, 2 dot 6, 7 dot 7, 3 dot 8). Every byte occurs once.
// This is the device's own, independent copy of the braille keyboard that
// tivoxcom keeps in comm/remote: it is written from the device's keys, never
// taken from the program, so a wrong entry on either side shows up as a
// wrong character in a test instead of agreeing with itself.
constexpr uint8_t keyboard[256] = {
    0x20, 0x22, 0x21, 0x3E, 0x27, 0x24, 0x3C, 0x7F, 0xCA, 0xF9, 0xBD, 0xEE, 0xF7, 0xBE, 0xEF, 0xF8,
    0x61, 0x63, 0x65, 0x64, 0x31, 0x33, 0x35, 0x34, 0xFB, 0xFC, 0xDD, 0xF4, 0xA0, 0xA1, 0xA3, 0xA2,
    0x2C, 0x69, 0x3A, 0x6A, 0x3F, 0x39, 0x2F, 0x77, 0xB5, 0xD5, 0xD6, 0xA7, 0xE9, 0x94, 0xE0, 0xEC,
    0x62, 0x66, 0x68, 0x67, 0x32, 0x36, 0x38, 0x37, 0xFD, 0xF2, 0xA6, 0xBB, 0x82, 0x89, 0x81, 0x8B,
    0x2E, 0x7C, 0x2A, 0x60, 0x2D, 0x30, 0x29, 0x23, 0xA8, 0x8D, 0x99, 0x84, 0xF0, 0x95, 0xED, 0xE1,
    0x6B, 0x6D, 0x6F, 0x6E, 0x75, 0x78, 0x7A, 0x79, 0xC2, 0xE6, 0xE4, 0xA4, 0xAC, 0xF3, 0xB4, 0x98,
    0x3B, 0x73, 0x2B, 0x74, 0x28, 0x7E, 0x3D, 0x7D, 0x90, 0x9E, 0xD3, 0xD0, 0x9A, 0x8A, 0xD8, 0x97,
    0x6C, 0x70, 0x72, 0x71, 0x76, 0x26, 0x7B, 0x25, 0xCC, 0xE7, 0xA9, 0xCB, 0xAB, 0xB8, 0x85, 0xBA,
    0xFF, 0x92, 0xDE, 0xB9, 0xC4, 0x9C, 0x8E, 0x5F, 0xB0, 0x91, 0xE3, 0xAF, 0xD9, 0xCF, 0xAE, 0x1F,
    0x41, 0x43, 0x45, 0x44, 0xB6, 0xD7, 0xEA, 0xE2, 0x01, 0x03, 0x05, 0x04, 0x83, 0x8C, 0x96, 0x93,
    0xC1, 0x49, 0xDA, 0x4A, 0xE5, 0x9D, 0xA5, 0x57, 0xBF, 0x09, 0xCD, 0x0A, 0xBC, 0x9B, 0xAA, 0x17,
    0x42, 0x46, 0x48, 0x47, 0xD2, 0xC5, 0xDC, 0xDF, 0x02, 0x06, 0x08, 0x07, 0x88, 0x9F, 0xF6, 0xCE,
    0xFA, 0x5C, 0xF5, 0x40, 0xAD, 0xC7, 0xD1, 0x8F, 0xC0, 0x1C, 0xD4, 0x00, 0xB1, 0xC6, 0xEB, 0x86,
    0x4B, 0x4D, 0x4F, 0x4E, 0x55, 0x58, 0x5A, 0x59, 0x0B, 0x0D, 0x0F, 0x0E, 0x15, 0x18, 0x1A, 0x19,
    0xB3, 0x53, 0xE8, 0x54, 0xC3, 0x5E, 0xC9, 0x5D, 0xC8, 0x13, 0xF1, 0x14, 0xB7, 0x1E, 0xB2, 0x1D,
    0x4C, 0x50, 0x52, 0x51, 0x56, 0x80, 0x5B, 0xFE, 0x0C, 0x10, 0x12, 0x11, 0x16, 0x87, 0x1B, 0xDB,
};

// Turns the table round by walking each chord k and noting it under the character it types:
// keyboard[0x10] is 0x61, so inv[0x61] becomes 0x10. This works because the table holds each byte
// exactly once. A byte entered twice would keep only its last chord, and the byte it displaced
// would stay at 0, which is also the chord of the blank.
constexpr std::array<uint8_t, 256> make_inverse() {
    std::array<uint8_t, 256> inv{};
    for (unsigned k = 0; k < 256; ++k) inv[keyboard[k]] = static_cast<uint8_t>(k);
    return inv;
}
constexpr std::array<uint8_t, 256> chords = make_inverse();

// Narrows the half-open range [a, b) from both ends. Text made only of blanks ends with a == b and
// gives an empty string. The casts matter because isspace must not be given a negative char, and
// UTF-8 bytes above 127 can be negative.
std::string trim(std::string_view s) {
    std::size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
    return std::string(s.substr(a, b - a));
}

// Works byte by byte on its own copy and so never changes the length. The `send` branch relies on
// that: it searches the lowered copy and uses the position in the original.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Base 0 lets the prefix choose the base: "0x10" is 16, "010" is octal 8, and "08" fails because
// parsing stops at the 8. `v` is written only on success, so a caller's default survives a
// failure.
bool parse_number(const std::string& s, uint32_t& v, uint32_t max) {
    if (s.empty()) return false;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old value would make
    // a good number look bad.
    errno = 0;
    unsigned long long n = std::strtoull(s.c_str(), &end, 0);
    // The sign is tested separately because strtoull accepts a minus and wraps the value round,
    // which could bring it back under `max`. A non-zero *end means that characters were left over.
    if (errno || *end || s[0] == '-' || n > max) return false;
    v = static_cast<uint32_t>(n);
    return true;
}

// Consumes the stream to its end, so nothing can follow the bytes on a script line. Success means
// that at least one byte was stored, which is why callers may look at the first byte without
// testing the count. After a failure `bytes` may already be partly filled.
bool parse_hex_bytes(std::istringstream& in, std::array<uint8_t, 66>& bytes, unsigned& count,
                     std::string& why) {
    std::string tok;
    count = 0;
    while (in >> tok) {
        // Tested before the store: a 67th word is refused while count is 66, one past the last
        // index of the array.
        if (count == 66) {
            why = "more than 66 bytes";
            return false;
        }
        // Only a prefix with something behind it is removed: "0xF1" becomes "F1", while a bare
        // "0x" stays and is refused below because of its x.
        if (tok.size() > 2 && tok[0] == '0' && (tok[1] == 'x' || tok[1] == 'X'))
            tok = tok.substr(2);
        char* end = nullptr;
        unsigned long v = std::strtoul(tok.c_str(), &end, 16);
        if (tok.empty() || tok.size() > 2 || *end) {
            why = "'" + tok + "' is not a hexadecimal byte";
            return false;
        }
        bytes[count++] = static_cast<uint8_t>(v);
    }
    if (count == 0) {
        why = "no bytes";
        return false;
    }
    return true;
}

// A chord line: modifiers and dot groups joined by '+'.
bool parse_chord(const std::string& text, CommStep& st, std::string& why) {
    std::string s = lower(text);
    // Blanks become '+', so "cmd 1 2" and "cmd+1+2" give the same words. Doubled separators leave
    // empty words, which the loop skips.
    for (char& c : s)
        if (c == ' ' || c == '\t') c = '+';
    std::size_t pos = 0;
    bool any_dots = false;
    while (pos <= s.size()) {
        std::size_t plus = s.find('+', pos);
        std::string tok = s.substr(pos, plus == std::string::npos ? std::string::npos : plus - pos);
        // After the last word pos goes one past s.size(), which ends the loop. Stopping at
        // s.size() would pass the loop's test once more.
        pos = plus == std::string::npos ? s.size() + 1 : plus + 1;
        if (tok.empty()) continue;
        if (tok == "cmd") {
            st.k1 |= K1_CMD;
        } else if (tok == "loud") {
            st.k1 |= K1_LOUD;
        } else if (tok == "spbrk") {
            // "0" has to be caught here, before the digit loop, which accepts only 1 to 8. It sets
            // no bit in k0 and only records that the chord is complete.
            st.spbrk = 1;
        } else if (tok == "space" || tok == "0") {
            any_dots = true;
        } else if (tok.rfind("k1=", 0) == 0) {
            uint32_t v;
            if (!parse_number(tok.substr(3), v, 0xFF)) {
                why = "'" + tok + "': k1 must be a number 0 to 255";
                return false;
            }
            // Assigns where `cmd` and `loud` add a bit, so the order counts: "cmd+k1=0" ends with
            // k1 at 0, while "k1=0+cmd" keeps the K1_CMD bit.
            st.k1 = static_cast<uint8_t>(v);
        } else {
            for (char c : tok) {
                if (c < '1' || c > '8') {
                    why = "'" + tok + "' is neither dots 1 to 8 nor cmd, loud, spbrk, space, k1=";
                    return false;
                }
                // Dots accumulate over all words of the line, so "12", "1+2" and "21" are the same
                // chord, and a repeated dot changes nothing.
                st.k0 |= DOT_BIT[c - '0'];
            }
            any_dots = true;
        }
    }
    if (!any_dots) {
        why = "a chord needs dots or 'space'";
        return false;
    }
    return true;
}

// Indexed by the value of TransferStep in both directions, so the order here must be that of the
// enumerators. A step added to one and not the other shifts names or reads past the end.
constexpr const char* step_names[] = {
    "header",   "hypertext", "data",   "header-ack",     "decision",   "hypertext-ack",
    "data-ack", "query-ack", "report", "reorganise-ack", "reorganise",
};

// `fault STEP[:N] KIND ...`, after `fault`; `head` is the STEP[:N] word.
bool parse_transfer_fault(const std::string& head, std::istringstream& in, CommStep& st,
                          std::string& why) {
    std::string step = head, index;
    std::size_t colon = head.find(':');
    if (colon != std::string::npos) {
        step = head.substr(0, colon);
        index = head.substr(colon + 1);
    }
    // An unknown step returns with `why` untouched. The caller takes an empty `why` to mean that
    // the word names no fault at all and then lists the valid ones, whereas every later failure
    // here sets its own reason.
    if (!transfer_step_of(step, st.step)) return false;
    st.fault = CommFault::transfer;
    if (colon != std::string::npos) {
        uint32_t n;
        // "data:3" gives index 3. Zero is refused because blocks count from 1, and "data:" fails
        // because its number is empty. Without a colon st.index keeps its default.
        if (!parse_number(index, n, 1000000) || n == 0) {
            why = "'" + head + "': the block number counts from 1";
            return false;
        }
        st.index = n;
    }
    std::string kind;
    in >> kind;
    kind = lower(kind);
    if (kind == "silent") {
        st.tfault = TransferFaultKind::silent;
        std::string v;
        // The time is optional: with no further word the read fails, the number is not parsed and
        // st.ms keeps its default. `late` below has no such way out, since an empty word is not a
        // number.
        if (in >> v && !parse_number(v, st.ms, 3600000)) {
            why = "silent takes milliseconds (0 to 3600000)";
            return false;
        }
    } else if (kind == "damaged") {
        st.tfault = TransferFaultKind::damaged;
    } else if (kind == "late") {
        st.tfault = TransferFaultKind::late;
        std::string v;
        in >> v;
        if (!parse_number(v, st.ms, 3600000)) {
            why = "late needs milliseconds (0 to 3600000)";
            return false;
        }
    } else if (kind == "wrong") {
        st.tfault = TransferFaultKind::wrong;
        unsigned n = 0;
        if (!parse_hex_bytes(in, st.ack, n, why)) return false;
        if (st.ack[0] >= 0x10 && n > 2) {
            why = "a short block has two bytes";
            return false;
        }
        // A short block is a byte from 0x10 up followed by its complement, so one byte is enough:
        // F1 alone becomes F1 0E.
        if (st.ack[0] >= 0x10 && n == 1) st.ack[1] = static_cast<uint8_t>(~st.ack[0]);
    } else {
        why = "fault " + head + " needs silent, damaged, late or wrong";
        return false;
    }
    return true;
}

bool parse_bytes_number(const std::string& s, uint32_t& v) {
    return parse_number(s, v, 0xFFFFFFFFu);
}

}  // namespace

const char* transfer_step_name(TransferStep s) {
    return step_names[static_cast<unsigned>(s)];
}

// Compares exactly, so callers must pass lower case. `s` is left alone when no name matches.
bool transfer_step_of(std::string_view name, TransferStep& s) {
    for (unsigned i = 0; i < std::size(step_names); ++i)
        if (name == step_names[i]) {
            s = static_cast<TransferStep>(i);
            return true;
        }
    return false;
}

CommStep make_send_step(DeviceFile f) {
    CommStep st;
    st.kind = CommStepKind::send;
    // The file sits behind a shared pointer to const, so copying the step from vector to vector
    // shares one file and does not copy its data.
    st.file = std::make_shared<const DeviceFile>(std::move(f));
    return st;
}

// The inverse of char_of: chord_of(0x61) is 0x10 and char_of(0x10) is 0x61 again. Both tables have
// 256 entries, so no argument can be out of range.
uint8_t chord_of(uint8_t c) {
    return chords[c];
}
uint8_t char_of(uint8_t k0) {
    return keyboard[k0];
}

bool parse_comm_script(std::string_view text, CommScript& script, std::string& error) {
    // With an empty base, relative paths in `send` lines are left as they are and so resolve
    // against the current directory.
    return parse_comm_script(text, script, error, {});
}

bool parse_comm_script(std::string_view text, CommScript& script, std::string& error,
                       const std::filesystem::path& base) {
    // Steps gather here and reach `script` only once the whole text has parsed, so a bad line
    // leaves the caller's script as it was.
    std::vector<CommStep> steps;
    std::size_t start = 0;
    int line_no = 0;
    // With <= a text ending in a newline yields one more, empty line, which is skipped further
    // down. The same holds for an empty text, which succeeds and adds no steps.
    while (start <= text.size()) {
        std::size_t nl = text.find('\n', start);
        std::string_view raw =
            text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        ++line_no;

        std::string full(raw);
        if (!full.empty() && full.back() == '\r') full.pop_back();
        std::string why;
        // Reads `why` at the moment of the call, so each place sets its reason first and then
        // returns the false it gives.
        auto fail = [&] {
            error = "line " + std::to_string(line_no) + ": " + why;
            return false;
        };

        // `type` keeps its text whole, '#' included, after one blank.
        std::string head = trim(full);
        // Tested before '#' is cut off. The keyword is looked for in the trimmed line, but the
        // text is taken from the untrimmed one, so blanks at the end are typed too: "type"
        // followed by three blanks types two.
        if (lower(head.substr(0, 5)) == "type " || lower(head) == "type") {
            std::size_t at = full.find_first_not_of(" \t");
            std::string t = full.substr(at + 4);
            if (!t.empty()) t.erase(0, 1);  // the blank after "type"
            if (t.empty()) {
                why = "type needs text";
                return fail();
            }
            // One character may take several bytes in UTF-8 but takes one in code page 850, so
            // after the conversion each byte stands for one chord.
            std::string cp = cp850::from_utf8(t);
            for (unsigned char c : cp) {
                CommStep st;
                st.line = line_no;
                if (c == ' ') {
                    st.k0 = 0;
                    // chord_of(' ') is 0 as well, so the blank differs from the other characters
                    // only by this bit in k1.
                    st.k1 = K1_LOUD;
                } else {
                    st.k0 = chord_of(c);
                }
                steps.push_back(st);
            }
            continue;
        }

        std::string body = trim(full.substr(0, full.find('#')));
        if (body.empty()) continue;
        std::istringstream in(body);
        std::string word;
        in >> word;
        std::string w = lower(word);
        CommStep st;
        st.line = line_no;
        if (w == "block") {
            st.kind = CommStepKind::block;
            unsigned n = 0;
            if (!parse_hex_bytes(in, st.block, n, why)) return fail();
            if (st.block[0] >= 0x10 && n > 2) {
                why = "a short block has two bytes";
                return fail();
            }
            // As with `fault ... wrong`, the missing second byte is the complement: "block FA"
            // gives FA 05.
            if (st.block[0] >= 0x10 && n == 1) st.block[1] = static_cast<uint8_t>(~st.block[0]);
        } else if (w == "wait") {
            st.kind = CommStepKind::wait;
            std::string v, extra;
            in >> v;
            if (!parse_number(v, st.ms, 3600000) || (in >> extra)) {
                why = "wait needs milliseconds (0 to 3600000)";
                return fail();
            }
        } else if (w == "fault") {
            st.kind = CommStepKind::fault;
            std::string f;
            in >> f;
            f = lower(f);
            std::string extra;
            if (f == "no-done") {
                st.fault = CommFault::no_done;
            } else if (f == "damaged") {
                st.fault = CommFault::damaged;
            } else if (f == "ack") {
                st.fault = CommFault::wrong_ack;
                // The target is optional, so the position is kept. In "fault ack f1 0e" the word
                // f1 is no target, and the stream goes back to let it be read again as the first
                // byte.
                std::streampos at = in.tellg();
                std::string target;
                in >> target;
                target = lower(target);
                if (target == "closing") {
                    st.ack_target = CommStep::AckTarget::closing;
                } else if (target == "speech") {
                    st.ack_target = CommStep::AckTarget::speech;
                } else {
                    in.clear();
                    in.seekg(at);
                }
                unsigned n = 0;
                if (!parse_hex_bytes(in, st.ack, n, why)) return fail();
                if (st.ack[0] >= 0x10 && n > 2) {
                    why = "a short block has two bytes";
                    return fail();
                }
            } else if (f == "silent") {
                st.fault = CommFault::silent;
                std::string v;
                if (in >> v && !parse_number(v, st.ms, 3600000)) {
                    why = "fault silent takes milliseconds (0 to 3600000)";
                    return fail();
                }
            } else if (parse_transfer_fault(f, in, st, why)) {
            } else {
                if (why.empty())
                    why = "unknown fault '" + f +
                          "' (no-done, ack, damaged, silent, or a transfer step: header, "
                          "hypertext, data, header-ack, decision, hypertext-ack, data-ack, "
                          "query-ack, report, reorganise-ack, reorganise)";
                return fail();
            }
            // Catches leftovers for all the faults at once. The kinds that take bytes have already
            // read to the end, so this stops lines such as "fault damaged 5".
            if (in >> extra) {
                why = "unexpected '" + extra + "'";
                return fail();
            }
        } else if (w == "send") {
            // The path keeps its blanks; `as NAME` at the end names it.
            std::string rest = trim(body.substr(word.size()));
            std::string name;
            // The last " as " splits the line, so "a as b.txt as X" sends "a as b.txt" under the
            // name X. A path that itself contains " as " therefore needs a name after it.
            std::size_t as = lower(rest).rfind(" as ");
            if (as != std::string::npos) {
                name = trim(rest.substr(as + 4));
                rest = trim(rest.substr(0, as));
            }
            if (rest.empty()) {
                why = "send needs a host file";
                return fail();
            }
            std::filesystem::path p(rest);
            if (p.is_relative() && !base.empty()) p = base / p;
            auto f = std::make_shared<DeviceFile>();
            // The file is loaded while the script is parsed, so one that cannot be loaded rejects
            // the script before any step is played.
            if (!load_host_file(p, name, *f, why)) return fail();
            st.kind = CommStepKind::send;
            st.file = std::move(f);
        } else if (w == "send-back") {
            st.kind = CommStepKind::send_back;
            std::string extra;
            in >> st.name;
            if (in >> extra) {
                why = "send-back takes one name";
                return fail();
            }
            // Converted before the upper-casing, so that toupper sees one byte per character.
            st.name = cp850::from_utf8(st.name);
            for (char& c : st.name)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        } else if (w == "memory") {
            st.kind = CommStepKind::memory;
            std::string a, b, c, extra;
            in >> a >> b >> c;
            // A missing number leaves its string empty, which parse_number refuses, so all three
            // are required. The test for a fourth word runs only when they are good.
            if (!parse_bytes_number(a, st.ram) || !parse_bytes_number(b, st.free) ||
                !parse_bytes_number(c, st.avail) || (in >> extra)) {
                why = "memory needs RAM FREE AVAIL in bytes (0 to 4294967295)";
                return fail();
            }
        } else if (w == "refuse") {
            st.kind = CommStepKind::refuse;
            std::string extra;
            if (in >> extra) {
                why = "refuse takes nothing";
                return fail();
            }
        } else if (w == "decision-time" || w == "reorganise-time") {
            st.kind = CommStepKind::setting;
            st.setting =
                w == "decision-time" ? CommSetting::decision_ms : CommSetting::reorganise_ms;
            std::string v, extra;
            in >> v;
            if (!parse_number(v, st.ms, 3600000) || (in >> extra)) {
                why = w + " needs milliseconds (0 to 3600000)";
                return fail();
            }
        } else {
            // Any line whose first word is no keyword is taken as a chord, so a misspelt keyword
            // is reported as neither dots nor a modifier. The whole body is passed because its
            // first word already belongs to the chord.
            if (!parse_chord(body, st, why)) return fail();
        }
        steps.push_back(st);
    }
    // Appends, so several texts can be parsed into one script and play in that order.
    script.steps.insert(script.steps.end(), steps.begin(), steps.end());
    return true;
}

bool load_comm_script(const char* path, CommScript& script, std::string& error) {
    // Binary mode hands the bytes over unchanged; the parser removes the '\r' of each line end
    // itself.
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        error = std::string("cannot read the script ") + path;
        return false;
    }
    std::ostringstream ss;
    ss << f.rdbuf();
    return parse_comm_script(ss.str(), script, error, {});
}

}  // namespace vdev
