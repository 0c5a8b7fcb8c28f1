// SPDX-License-Identifier: GPL-3.0-or-later
// The files the virtual device keeps, and its two memories: the working
// memory and the Fixspeicher. A file is kept as the device holds it: the 12
// header bytes that travel with it, its hypertext records and its data
// stream in the device's form (code page 850, 0x0D line ends, 0x0B empty
// lines, 0x00 escapes: 0x00 0x01 is a data byte 0x00, 0x00 x a position mark
// with code x).
//
// On the host a kept file is written and read in the same form, as up to
// three files side by side:
//   NAME        the data stream exactly as the device holds it (escapes
//               and position marks included);
//   NAME.hyp    the hypertext records, 8 bytes each (left out when there are
//               none; its length must be a multiple of 8);
//   NAME.hdr    the 12 header bytes 8 to 19 (left out: all zero).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "device/file_layout.h"

namespace vdev {

struct DeviceFile {
    std::string name;                          // "BRIEF.TXT": 8.3, no blanks; may be empty
    std::array<uint8_t, HDR_INFO_LEN> info{};  // header bytes 8 to 19, as they travel
    std::vector<uint8_t> hypertext;            // the records, 8 bytes each
    std::vector<uint8_t> data;                 // the data stream in the device's form
    bool flash = false;                        // kept in the Fixspeicher, not the working memory

    uint16_t records() const { return static_cast<uint16_t>(hypertext.size() / HYP_RECORD_LEN); }
};

// A position mark: the escape 0x00 and `code` go in front of content byte `at`
// (at = the content's length puts it at the very end).
struct Mark {
    uint32_t at;
    uint8_t code;  // 0x02 to 0xFF
};
// The device's data stream for plain content: every 0x00 becomes 0x00 0x01,
// and the marks (in any order) are put in.
std::vector<uint8_t> make_stream(std::string_view content, std::vector<Mark> marks = {});

// The 12 bytes of a header's name field: eight name characters filled up
// with blanks, a dot, three extension characters ("ABC     .TXT").
std::array<uint8_t, HDR_NAME_LEN> header_name(std::string_view name);
// The name in a header's name field: up to its terminator, with the blanks
// taken out (so "ABC     .TXT" and "ABC.TXT" with zeros behind both give
// "ABC.TXT"); empty when the field holds nothing.
std::string name_of_header(const uint8_t* field12);
// True for a name the device takes: one to eight name characters, an
// optional dot with up to three extension characters, each a letter, a digit
// or one of  _ - ! # $ % & ' ( ) @ ^ ` { } ~  (code page 850 letters too).
bool valid_dos_name(std::string_view name);

// What the device has free (the memory report) and what it keeps.
struct MemorySizes {
    uint32_t ram = 2u << 20;      // free working memory
    uint32_t free = 2u << 20;     // Fixspeicher free at once
    uint32_t avail = 512u << 10;  // Fixspeicher that reorganising gains
};

class FileStore {
   public:
    MemorySizes memory;
    std::vector<DeviceFile> files;  // in the order they arrived

    // What a file costs the device: in the Fixspeicher its length plus 16
    // bytes of directory; in the working memory also 12 bytes for each
    // hypertext record. 64 bits, so that no length wraps.
    static uint64_t cost(uint32_t length, uint16_t records, bool flash);
    bool fits(uint32_t length, uint16_t records, bool flash) const;
    // Keeps `f` (after fits()), taking its cost from the memory it goes to.
    void take(DeviceFile f);
    // Moves what reorganising gains into the Fixspeicher free at once.
    void reorganise();
    // The last kept file of that name, or the last file for an empty name;
    // nullptr when there is none.
    const DeviceFile* find(std::string_view name) const;
};

// A host path from a UTF-8 name, and a host path as UTF-8: the device keeps
// its names in UTF-8 on both hosts (a path made from a std::string would
// take it in the ANSI code page on Windows).
std::filesystem::path utf8_path(std::string_view utf8);
std::string path_text(const std::filesystem::path& p);

// Reads a host file in the device's form (with NAME.hyp and NAME.hdr when
// they are there). The device name is `name`, or the file's own name in
// upper case; it must be a valid DOS name. False with `error` set.
bool load_host_file(const std::filesystem::path& path, std::string_view name, DeviceFile& f,
                    std::string& error);
// Writes `f` into `dir` in the device's form and gives the path of the data
// file. Nothing is overwritten: a name already there gets ".1", ".2", ...
// appended. A name that is not a valid DOS name (it came from the PC) is
// written as "DATEI" and a number, so nothing lands outside `dir`.
bool save_host_file(const std::filesystem::path& dir, const DeviceFile& f,
                    std::filesystem::path& written, std::string& error);

}  // namespace vdev
