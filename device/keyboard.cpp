// SPDX-License-Identifier: GPL-3.0-or-later
// The PC keyboard as the device's braille keys.
#include "device/keyboard.h"

#include <cstdio>

#include "device/block_codes.h"
#include "device/comm_script.h"
#include "device/i18n.h"
#include "platform/cp850.h"

namespace vdev {

namespace {

// A text for the catalog, translated where it is shown.
#define N_(text) text

// The command chords of the device, with the PC keys that give them. A key
// named in `keys` is found by that name (KeyDecoder's names).
const std::vector<CommandKey> table = {
    {"Down, PgDn", N_("next entry"), dots(6), K1_CMD},
    {"Up, PgUp", N_("previous entry"), dots(3), K1_CMD},
    {"Right, F2", N_("announce the entry (again: spelled, then the third mode)"), dots(3, 6),
     K1_CMD | K1_LOUD},
    {"Left, F3", N_("speak the current folder (again: the other mode)"), dots(1, 2, 3, 6), K1_CMD},
    {"Enter", N_("enter the folder, or carry out the typed line"), dots(), K1_CMD},
    {"Backspace", N_("delete the last typed character"), dots(1, 7), K1_CMD},
    {"Insert, F4", N_("mark or unmark the entry"), dots(3, 6), K1_CMD},
    {"F5", N_("mark all files"), dots(1, 2, 3, 4, 5, 6), K1_CMD},
    {"F6", N_("copy into the device's working memory (then yes or no)"), dots(1, 3), K1_CMD},
    {"F7", N_("store in the Fixspeicher (then yes or no)"), dots(2, 3, 4), K1_CMD},
    {"Delete, F8", N_("delete on the PC (then yes or no)"), dots(1, 2, 3), K1_CMD},
    {"F9", N_("yes"), dots(2, 4, 5), K1_CMD},
    {"F10", N_("no"), dots(1, 3, 4, 5), K1_CMD},
    {"Esc", N_("abort"), dots(1), K1_CMD},
    {"F11", N_("connection status"), dots(2, 6), K1_CMD},
    {"F12", N_("details: size, date, information file"), dots(1, 4, 5), K1_CMD},
    {"Tab, Ctrl+Space", N_("the blank key alone, no dots (back to the start)"), dots(), 0},
};

// The command whose key list names `key`, or nullptr.
const CommandKey* command_for(std::string_view key) {
    // Each row's key list is split at a comma plus one blank and compared name by name, so "F1"
    // doesn't match inside "F10". The first row that names the key wins. The pointer leads into
    // the static table, so the caller may keep it.
    for (const CommandKey& c : table) {
        std::string_view keys = c.keys;
        while (!keys.empty()) {
            std::size_t comma = keys.find(", ");
            std::string_view one = keys.substr(0, comma);
            if (one == key) return &c;
            if (comma == std::string_view::npos) break;
            keys.remove_prefix(comma + 2);
        }
    }
    return nullptr;
}

// Only the first table row naming the key supplies the chord. Keys that csi_key knows but no row
// lists, such as "Home", "End" and "Shift+Tab", come out as unusable with their name kept.
KeyEvent named(std::string_view key) {
    KeyEvent e;
    e.name = std::string(key);
    if (const CommandKey* c = command_for(key)) {
        e.k0 = c->k0;
        e.k1 = c->k1;
    } else {
        e.kind = KeyEvent::Kind::unusable;
    }
    return e;
}

KeyEvent of_kind(KeyEvent::Kind k, std::string_view name) {
    KeyEvent e;
    e.kind = k;
    e.name = std::string(name);
    return e;
}

// The key of a CSI sequence: its first parameter and its final byte
// (modifier parameters after ';' are left out: Ctrl+Up is Up).
const char* csi_key(std::string_view first, char final) {
    if (final == '~') {
        // The parameter is compared as text, so ESC [ 1 5 ~ arrives here as "15" and gives F5.
        // Terminals differ over Home and End, hence two numbers for each.
        static const struct {
            const char* n;
            const char* key;
        } tilde[] = {{"2", "Insert"}, {"3", "Delete"}, {"5", "PgUp"}, {"6", "PgDn"}, {"11", "F1"},
                     {"12", "F2"},    {"13", "F3"},    {"14", "F4"},  {"15", "F5"},  {"17", "F6"},
                     {"18", "F7"},    {"19", "F8"},    {"20", "F9"},  {"21", "F10"}, {"23", "F11"},
                     {"24", "F12"},   {"1", "Home"},   {"4", "End"},  {"7", "Home"}, {"8", "End"}};
        for (const auto& t : tilde)
            if (first == t.n) return t.key;
        return nullptr;
    }
    // These letters serve SS3 sequences too, for which decode passes an empty parameter: ESC O P
    // and ESC [ P are both F1.
    switch (final) {
        case 'A':
            return "Up";
        case 'B':
            return "Down";
        case 'C':
            return "Right";
        case 'D':
            return "Left";
        case 'H':
            return "Home";
        case 'F':
            return "End";
        case 'P':
            return "F1";
        case 'Q':
            return "F2";
        case 'R':
            return "F3";
        case 'S':
            return "F4";
        case 'Z':
            return "Shift+Tab";
        default:
            return nullptr;
    }
}

// F1 has to be caught before the lookup: it has no row in the table, so named() would make it
// unusable.
KeyEvent key_event(const char* key) {
    if (std::string_view(key) == "F1") return of_kind(KeyEvent::Kind::help, "F1");
    return named(key);
}

// The length of the UTF-8 sequence that byte `b` starts (0: not a start).
unsigned utf8_length(uint8_t b) {
    if (b < 0x80) return 1;
    // 0xC0 and 0xC1 could only start overlong forms, 0x80 to 0xBF are continuation bytes, and
    // above 0xF4 lies nothing Unicode has. Only the first byte is judged, not those that follow.
    if (b >= 0xC2 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF4) return 4;
    return 0;
}

}  // namespace

const std::vector<CommandKey>& command_keys() {
    return table;
}

std::string key_table() {
    std::string s = tr("Keys of the virtual tivox (keyboard mode):\n");
    // A row: the keys, then what they do from column 25, wrapped at 79
    // columns (a translation may be longer than the English).
    auto row = [&s](const char* keys, const char* what) {
        // Counts code points by skipping continuation bytes (10xxxxxx), so a two-byte "ü" takes
        // one column. Counting bytes would wrap translated text too early.
        auto width = [](const std::string& t) {
            std::size_t n = 0;
            for (unsigned char c : t) n += (c & 0xC0) != 0x80;
            return n;
        };
        // Two blanks, 22 columns of keys and one blank make the 25 of `indent`; change both
        // together, or wrapped lines no longer stand under the first.
        std::string line = strf("  %-22s ", keys);
        const std::size_t indent = 25;
        std::string word;
        std::string_view rest = what;
        bool first = true;
        while (!rest.empty()) {
            std::size_t blank = rest.find(' ');
            word = std::string(rest.substr(0, blank));
            rest.remove_prefix(blank == std::string_view::npos ? rest.size() : blank + 1);
            // The 1 is the blank before the word: at width 72 a word of 6 still fits (79), one of
            // 7 moves to the next line. The row's first word never wraps, so the key names are not
            // left on a line alone.
            if (!first && width(line) + 1 + width(word) > 79) {
                s += line + "\n";
                line = std::string(indent, ' ') + word;
            } else {
                line += (first ? "" : " ") + word;
            }
            first = false;
        }
        s += line + "\n";
    };
    row(tr("letters, digits, signs"), tr("typed on the braille keys (the blank as the blank key)"));
    // N_ only marks the texts in the table, which is built before main and so before init_language
    // can have run; the translation has to happen here. The key names stay untranslated, as
    // command_for compares against them.
    for (const CommandKey& c : table) row(c.keys, tr(c.what));
    s +=
        tr("  Alt+KEY                the chord of KEY with the command bit: Alt+v folder,\n"
           "                         Alt+k copy, Alt+s store, Alt+l delete, Alt+j yes,\n"
           "                         Alt+n no, Alt+a abort, Alt+d details, Alt+? status\n");
    // The keys of the device's own actions, which send no chord.
    row("Ctrl+S", tr("send a file of the send folder: Down and Up offer them, Enter sends, Esc "
                     "aborts"));
    row("Ctrl+L", tr("list the files the device keeps, with their sizes"));
    row("Ctrl+P", tr("F1 for the program on the PC (its own help)"));
    row("F1", tr("this table"));
    row("Ctrl+C", tr("end"));
    return s;
}

// On false, k0 and k1 are left as they were. A blank skips the code page: its K1_LOUD is what
// tells it from the Tab row's chord, whose second byte is 0.
bool chord_for_char(char32_t c, uint8_t& k0, uint8_t& k1) {
    if (c == U' ') {
        k0 = 0;
        k1 = K1_LOUD;
        return true;
    }
    // Control characters are keys of the PC, never typed text.
    if (c < 0x20 || c == 0x7F) return false;
    int b = cp850::from_unicode(c);
    if (b < 0) return false;
    k0 = chord_of(static_cast<uint8_t>(b));
    k1 = 0;
    return true;
}

// The bytes may be cut anywhere, even inside a sequence or a UTF-8 character: what is incomplete
// stays in buf_ for the next feed or for tick. Both calls need times from the same clock.
void KeyDecoder::feed(std::string_view bytes, uint64_t now_ms, std::vector<KeyEvent>& out) {
    // The escape time counts from the last byte that came.
    since_ms_ = now_ms;
    buf_.append(bytes);
    decode(out, false);
}

void KeyDecoder::tick(uint64_t now_ms, std::vector<KeyEvent>& out) {
    // Must be called regularly, since a lone Esc comes out only here or when more bytes follow.
    // With `final` set no branch of decode waits any longer, so the buffer is empty afterwards.
    if (!buf_.empty() && now_ms >= since_ms_ + ESC_MS) decode(out, true);
}

// Each pass takes at least one byte off the front of buf_, which is what ends the loop. Bytes are
// left behind only when `final` is false and the rest could still change their meaning.
void KeyDecoder::decode(std::vector<KeyEvent>& out, bool final) {
    using Kind = KeyEvent::Kind;
    while (!buf_.empty()) {
        const auto b = static_cast<uint8_t>(buf_[0]);
        std::size_t used = 1;
        if (b == 0x1B) {
            // A single ESC byte may be the Esc key or the start of a sequence or an Alt key; only
            // the elapsed time tells them apart.
            if (buf_.size() < 2) {
                if (!final) return;
                out.push_back(named("Esc"));
                buf_.clear();
                return;
            }
            const char c = buf_[1];
            if (c == '[' || c == 'O') {
                // CSI: parameters, intermediates, a final byte; the Linux
                // console's F1..F5 are ESC [ [ A..E. SS3: one byte.
                std::size_t i = 2;
                // The second '[' must be recognised first: it lies outside the parameter range
                // 0x20 to 0x3F, so it would be taken for the final byte and the letter after it
                // would be typed as text.
                bool linux_f = c == '[' && buf_.size() > 2 && buf_[2] == '[';
                if (linux_f) {
                    i = 3;
                } else if (c == '[') {
                    while (i < buf_.size() && buf_[i] >= 0x20 && buf_[i] <= 0x3F) ++i;
                }
                if (i >= buf_.size()) {
                    if (!final) return;
                    // Never completed: Alt with that character, the rest as typed.
                    KeyEvent e;
                    e.name = std::string("Alt+") + c;
                    // Only two characters are possible here, '[' and 'O', and both have the same
                    // value in code page 850, so no conversion is needed. If ESC [ 1 stops there,
                    // the events are Alt+[ and then a typed 1.
                    e.k0 = chord_of(static_cast<uint8_t>(c));
                    e.k1 = K1_CMD;
                    out.push_back(e);
                    buf_.erase(0, 2);
                    continue;
                }
                const char fin = buf_[i];
                // Counts from the ESC up to and including the final byte. For ESC [ 1 ; 5 A, i is
                // 5 and used is 6; the parameters are "1;5", of which csi_key gets "1" and the
                // letter A, giving Up.
                used = i + 1;
                const char* key = nullptr;
                if (linux_f) {
                    if (fin >= 'A' && fin <= 'E') {
                        static const char* const f[] = {"F1", "F2", "F3", "F4", "F5"};
                        key = f[fin - 'A'];
                    }
                } else if (c == 'O') {
                    key = fin == 'M' ? "Enter" : csi_key("", fin);
                } else {
                    std::string_view params(buf_.data() + 2, i - 2);
                    key = csi_key(params.substr(0, params.find(';')), fin);
                }
                if (key) {
                    out.push_back(key_event(key));
                } else {
                    // An unknown sequence is consumed whole and reported once, so that its tail
                    // doesn't reach the device as typed characters. The ESC byte itself is written
                    // out as a word in the name.
                    std::string name = "ESC";
                    for (std::size_t k = 1; k < used; ++k) name += buf_[k];
                    out.push_back(of_kind(Kind::unusable, name));
                }
                buf_.erase(0, used);
                continue;
            }
            if (c == 0x1B) {
                // Only the first ESC is taken, because the second may open a sequence: ESC ESC [ A
                // gives Esc and then Up.
                out.push_back(named("Esc"));
                buf_.erase(0, 1);
                continue;
            }
            // Alt with a character: its chord with the command bit. Alt with
            // a control key is that key.
            const auto c0 = static_cast<uint8_t>(c);
            if (c0 < 0x20 || c0 == 0x7F) {
                // Drops the ESC without an event; the next pass decodes the control byte by
                // itself, so ESC followed by a carriage return is Enter.
                buf_.erase(0, 1);
                continue;
            }
            unsigned n = utf8_length(c0);
            if (n && buf_.size() < 1 + n) {
                if (!final) return;
                n = 0;
            }
            std::string_view text(buf_.data() + 1, n ? n : 1);
            // The '\0' passed here marks a character without a place in code page 850. It can't be
            // mistaken for typed input, as control bytes were dealt with above.
            std::string cp = n ? cp850::from_utf8(text, '\0') : std::string();
            if (cp.size() == 1 && cp[0] != '\0') {
                KeyEvent e;
                e.name = "Alt+" + std::string(text);
                e.k0 = chord_of(static_cast<uint8_t>(cp[0]));
                e.k1 = K1_CMD;
                out.push_back(e);
            } else {
                out.push_back(of_kind(Kind::unusable, "Alt+" + std::string(text)));
            }
            // The ESC and the whole character go together: Alt+ä is ESC C3 A4, three bytes.
            buf_.erase(0, 1 + text.size());
            continue;
        }
        // Either byte is an Enter of its own, so a carriage return followed by a line feed gives
        // two.
        if (b == '\r' || b == '\n') {
            out.push_back(named("Enter"));
        } else if (b == 0x7F || b == 0x08) {
            out.push_back(named("Backspace"));
        } else if (b == '\t') {
            out.push_back(named("Tab"));
        } else if (b == 0x00) {
            out.push_back(named("Ctrl+Space"));
        } else if (b == 0x03) {
            out.push_back(of_kind(Kind::quit, "Ctrl+C"));
        } else if (b == 0x13) {
            out.push_back(of_kind(Kind::send, "Ctrl+S"));
        } else if (b == 0x0C) {
            out.push_back(of_kind(Kind::list, "Ctrl+L"));
        } else if (b == 0x10) {
            out.push_back(of_kind(Kind::pc_help, "Ctrl+P"));
        } else if (b < 0x20) {
            char name[16];
            // Control bytes count from Ctrl+A as 1, so 0x1A becomes Ctrl+Z. The ones with a
            // meaning must be tested before this branch, which makes all others unusable.
            std::snprintf(name, sizeof name, "Ctrl+%c", 'A' + b - 1);
            out.push_back(of_kind(Kind::unusable, name));
        } else {
            unsigned n = utf8_length(b);
            // A character split between two reads waits for its remaining bytes. If the time runs
            // out, its first byte is reported alone as unusable and the following ones are decoded
            // afresh.
            if (n && buf_.size() < n) {
                if (!final) return;
                n = 0;
            }
            used = n ? n : 1;
            std::string_view text(buf_.data(), used);
            KeyEvent e;
            e.name = std::string(text);
            std::string cp = n ? cp850::from_utf8(text, '\0') : std::string();
            bool ok = false;
            // The character goes back to Unicode so that chord_for_char can apply its own rules;
            // calling chord_of directly, as the Alt branch does, would bypass its special chord
            // for the blank.
            if (cp.size() == 1 && cp[0] != '\0')
                ok = chord_for_char(cp850::to_unicode(static_cast<uint8_t>(cp[0])), e.k0, e.k1);
            if (!ok) {
                e.kind = Kind::unusable;
                if (!n) e.name = "a byte that is no UTF-8";
            }
            out.push_back(e);
        }
        // Reached only by input that doesn't start with ESC; every path of the ESC branch removes
        // its own bytes or returns.
        buf_.erase(0, used);
    }
}

}  // namespace vdev
