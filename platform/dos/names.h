// SPDX-License-Identifier: GPL-3.0-or-later
// Inside the DOS file view: 8.3 names, aliases and pattern matching on code
// page 850 bytes. Kept apart from the drive and folder state so that the
// tests can reach the rules directly.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace dosview {

// Upper case of one code page 850 byte (a-z and the accented letters that
// have a capital in code page 850; ß and ÿ stay as they are).
uint8_t cp_upper(uint8_t b);
std::string cp_upper(std::string_view s);

// A byte DOS allows in a name part (upper-case letters, digits, the DOS
// punctuation set, bytes 0x80-0xFE).
bool dos_name_char(uint8_t b);

// True for a valid 8.3 name in upper case: 1-8 name characters, optionally a
// dot and 1-3 extension characters. "." and ".." are not.
bool valid_83(std::string_view s);

// The 11-byte blank-padded form (name 8, extension 3) of a search pattern:
// '*' fills the rest of its part with '?', characters after it are ignored,
// letters are upper-cased. A pattern without a dot has a blank extension, so
// it finds only names without one ("*" finds "README", not "README.TXT").
std::array<char, 11> fcb_pattern(std::string_view pattern);
// The 11-byte form of an 8.3 name ("." and ".." included).
std::array<char, 11> fcb_name(std::string_view name);
// DOS matching: each pattern byte is '?' or equal.
bool fcb_match(const std::array<char, 11>& pat, const std::array<char, 11>& name);

// A typed name in its lookup form: upper case, each part cut at its first
// blank-padded end and to 8 and 3 characters, as DOS reads a name
// ("abc     .tvd" -> "ABC.TVD", "longname1.txt" -> "LONGNAME.TXT").
// Empty when the name holds wildcards or nothing.
std::string normal_name(std::string_view typed);

// The upper-case 8.3 form of a host name, or "" when it has none (not valid
// UTF-8, a character beyond code page 850, or not a valid 8.3 name).
std::string direct_form(std::string_view host);

// The DOS names of one folder's host names, in the same order. A name whose
// direct form is shared with no other name of the folder keeps that form; all
// others get BASE~N.EXT aliases, never equal to another name of the folder.
// Host names with the same base (the part before the last dot, case aside)
// get the same ~N, so that X.TVD and X.TVI stay a pair under their aliases;
// only names whose alias extensions would clash get further numbers. Numbers
// follow the order of the host names, so the same folder contents give the
// same names. Entries that get no name (the numbers ran out) have "".
std::vector<std::string> dos_names(const std::vector<std::string>& host_names);

// The first alias BASE~N.EXT of a host name, formed as dos_names forms them,
// that `taken` does not hold; "" when the numbers ran out. For a name that
// joins names already handed out, which keep theirs.
std::string free_alias(std::string_view host, const std::function<bool(std::string_view)>& taken);

// Strict UTF-8 to code page 850; false when the text is not valid UTF-8 or a
// character has no code page 850 form.
bool utf8_to_cp850(std::string_view utf8, std::string& out);

}  // namespace dosview
