// SPDX-License-Identifier: GPL-3.0-or-later
// The DOS file view: drives, directories, 8.3 names, directory search, free
// space, today's date, path search, deleting, attributes, raw files and the
// built-in command interpreter, with DOS meaning, over the host's file system.
//
// Everything the programs see and hand in is code page 850 bytes. Drives map
// to host folders: C: is the host root, or the environment variable
// TIVOX_DRIVES ("C:/home/anna,D:/media/stick") names the folders instead.
// Host names appear as upper-case 8.3 names; a name that is not a valid,
// unique 8.3 name gets a stable alias (BRIEFA~1.TXT). Every name handed out
// resolves back to the same host entry, case-insensitively.
//
// With TIVOX_DRIVES the mapped folders are a boundary: a symbolic link that
// resolves outside all of them is shown only as a system entry and is
// neither entered, opened, changed nor deleted (links within stay usable).
// No open of a host file waits: FIFOs, devices and files of pseudo file
// systems are refused. A setting that cannot be used is reported by
// dos_check_drives.
//
// The view's own creations and deletions update its folder listings in
// place; changes by other programs are seen at the next call (the host's
// folder watch tells of them, or, where there is none, the folder's time
// stamp and a second read).
//
// Results are DOS-like: 0 for success, non-zero (-1) for failure, with the
// reason in dos_errno. Drive numbers are counted as dos_getdisk counts them:
// 0 = A, 1 = B, 2 = C ... 25 = Z.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

// Attribute bits of a directory entry.
enum : uint8_t {
    FA_RDONLY = 0x01,
    FA_HIDDEN = 0x02,
    FA_SYSTEM = 0x04,
    FA_LABEL = 0x08,
    FA_DIREC = 0x10,
    FA_ARCH = 0x20,
};

// Longest full DOS path of a current directory, terminator included
// ("C:\" and up to 62 more characters). This is the one home of that number:
// the programs' directory buffers (new_dir, old_dir, their DIR_SIZE) are
// sized by it.
inline constexpr std::size_t DOS_MAXDIR = 66;
// Number of drive letters (A: to Z:).
inline constexpr int DOS_DRIVES = 26;

// Error indicator, set by a failing call (DOS error codes); never cleared by
// a call that succeeds. The programs clear it themselves.
enum : int {
    DOS_ENOENT = 2,     // file not found
    DOS_ENOPATH = 3,    // path not found (also: a path too deep for DOS)
    DOS_EACCES = 5,     // access denied (read-only, directory, no permission)
    DOS_EINVAL = 13,    // invalid data (bad name or argument, buffer too small)
    DOS_EDRIVE = 15,    // invalid drive (no mapping)
    DOS_ENOMORE = 18,   // no more files
    DOS_ENOTREADY = 21  // drive not ready (mapped folder cannot be read)
};
extern int dos_errno;

// One entry of a directory search. The fields after `name` keep the state of
// the search between dos_findfirst and dos_findnext; the record is plain data
// and may be copied.
struct dos_find {
    uint8_t attrib = 0;  // FA_* bits
    uint16_t time = 0;   // hours << 11 | minutes << 5 | seconds / 2, local time
    uint16_t date = 0;   // (year - 1980) << 9 | month << 5 | day, local time
    uint32_t size = 0;   // bytes; capped at 0xFFFFFFFF for larger files (see host_size)
    char name[13] = {};  // 8.3 name, upper case, code page 850, NUL-terminated
    // search state (not for the programs)
    uint32_t search = 0;  // the search's snapshot of its folder
    uint32_t next = 0;    // index of the next entry to look at
    uint8_t mask = 0;     // attribute mask
    char pat[11] = {};    // pattern, name and extension blank-padded, '?' wild
    // The size in full, 64 bits: a file of 4 GiB or more shows as such here
    // (its `size` above is held at 0xFFFFFFFF, never wrapped).
    uint64_t host_size = 0;
};

// Starts a directory search. `pattern` is a DOS path whose last part may hold
// '*' and '?' ("*.*", "*.TVI", "..\TEXTE\A?.TXT", "D:*.DOC"). Ordinary files
// (with or without read-only and archive) are always found; hidden, system
// entries and directories only when their bit is in `attrib`; a volume label
// never. Returns 0 and fills `f` with the first entry, or -1 (dos_errno
// DOS_ENOMORE when nothing matches, another code when the folder cannot be
// read).
int dos_findfirst(const char* pattern, dos_find* f, int attrib);
// The next entry of the search begun by dos_findfirst: 0, or -1 at the end.
//
// A search goes over the folder's names as they were at dos_findfirst: the
// caller may delete or create files between the calls (deleting each file
// found, say) and is given every other entry exactly once; entries deleted
// meanwhile are skipped, and files created meanwhile are not found by it.
// The 64 most recent searches are kept; an older one that is resumed ends
// (-1), and a search ends for every copy of its record once one copy has
// reached its end.
int dos_findnext(dos_find* f);

// Current drive (0 = A).
int dos_getdisk();
// Selects `drive` when it is mapped (an unmapped letter leaves the current
// drive as it is; a mapped but unreadable folder can be selected, and reading
// its current directory then fails). Returns the number of drive letters
// (DOS_DRIVES), as DOS does; test dos_getdisk() afterwards.
int dos_setdisk(int drive);
// True when `drive` has a mapping.
bool dos_drive_mapped(int drive);
// True when `drive` has a mapping whose folder can be read ("medium present").
bool dos_drive_ready(int drive);

// Full DOS path of the current directory of `drive` ("C:\", "C:\TEXTE"),
// NUL-terminated, into buf[0..size-1]. Returns 0, or -1 (dos_errno set, buf
// holds "" when size > 0) when the drive is unmapped or unreadable, or the path
// does not fit. Nothing is written past buf[size-1].
int dos_getcurdir(int drive, char* buf, std::size_t size);
// The same for the current drive.
int dos_getcwd(char* buf, std::size_t size);

// Changes the current directory of the drive named in `path` (or of the
// current drive), DOS style: absolute ("\A\B", "C:\A") or relative ("TEXTE",
// "..", "..\X"); names case-insensitive, aliases accepted. Does not change the
// current drive. Refused (-1, nothing changes) when the folder does not exist,
// cannot be read, or its full DOS path would not fit DOS_MAXDIR.
int dos_chdir(const char* path);

// Free space of a drive. Counts are capped so that
// avail_clusters * sectors_per_cluster * bytes_per_sector, and the same for
// total_clusters, stay below 2^31 (no 32-bit count wraps, even signed).
struct dos_dfree {
    uint32_t avail_clusters = 0;
    uint32_t total_clusters = 0;
    uint32_t bytes_per_sector = 0;
    uint32_t sectors_per_cluster = 0;
};
// `drive` as dos_getdisk counts, or -1 for the current drive. 0 or -1.
int dos_getdfree(int drive, dos_dfree* d);

// Today's date from the host's calendar, local time.
struct dos_date {
    int year = 0;       // in full, e.g. 2001
    int month = 0;      // 1..12
    int day = 0;        // 1..31
    int dayofweek = 0;  // 0 = Sunday
};
void dos_getdate(dos_date* d);

// Looks for the file `name` in the current directory, then in each folder
// of the host's PATH in turn. Returns a pointer to a static buffer with the
// place found (a DOS path when the folder lies on a drive, else the host path
// in code page 850), or nullptr.
const char* dos_searchpath(const char* name);

// Deletes a file. Refused (-1) for a read-only file (not writable for the
// user), a directory, or a name that does not exist.
int dos_remove(const char* name);
// Attribute byte of a file or directory, or -1.
int dos_getattr(const char* name);
// Sets the attribute byte: FA_RDONLY set makes the file not writable, clear
// (e.g. FA_ARCH alone) makes it writable for the user. Hidden and system
// cannot be changed on the host (hidden is the leading dot) and are ignored.
int dos_setattr(const char* name, uint8_t attrib);

// Size in bytes of a file, in full (64 bits), or -1 (dos_errno set) for a
// name that does not exist, a directory or an entry that is not an ordinary
// file. For callers that must tell a file too large for 32 bits.
long long dos_filesize(const char* name);

// Raw byte files (no line-end translation). `mode` as fopen's: "rb" read,
// "wb" create or empty, "r+b" update, "ab" append ('b' is implied). A name
// that does not exist yet is created on the host in upper case. Returns
// nullptr (dos_errno set) on failure. Close with fclose. Only ordinary files
// are opened, never waiting: FIFOs, devices, files of pseudo file systems
// (proc, sys, debugfs, tracefs ...) and, with TIVOX_DRIVES set, symbolic
// links that lead out of every mapped folder are refused (DOS_EACCES); they
// show as system entries (FA_SYSTEM) in a search.
FILE* dos_fopen(const char* name, const char* mode);
struct dos_fclose_deleter {
    void operator()(FILE* f) const {
        if (f) std::fclose(f);
    }
};
using dos_file = std::unique_ptr<FILE, dos_fclose_deleter>;
// RAII form of dos_fopen.
dos_file dos_open(const char* name, const char* mode);

// Test hook: a full disk on demand. After `after_bytes` more bytes have been
// written in total through files opened for writing by dos_fopen/dos_open
// while the hook is armed, every further write to them fails with ENOSPC (a
// write that crosses the limit is cut short there, as on a disk that fills
// up). A negative value disarms it; dos_reset disarms it too. Files opened
// while it is disarmed are plain host files, so it costs nothing when off.
void dos_inject_write_failure(long long after_bytes);

// The built-in command interpreter; never a host shell. It knows:
//   cd / chdir            prints the current directory
//   cd PATH, cd.., cd\    changes the current directory (as dos_chdir)
//   ncd NAME              changes to the first folder named NAME on the
//                         current drive, searched breadth-first from its root
//   D:                    selects drive D
// and returns 0 for those (a folder or drive that does not exist prints
// "Ungültiges Verzeichnis" or "Ungültige Laufwerksangabe", changes nothing), and
// non-zero (1) for any other line. Output goes to the console (con_write) or
// to the sink set with dos_set_console.
int dos_system(const char* cmdline);

// Console sink of the interpreter (nullptr: back to con_write).
using dos_console_fn = void (*)(const char* text, std::size_t n);
void dos_set_console(dos_console_fn fn);

// The host path (UTF-8) of a DOS path, resolved through the current drive and
// directory and the aliases; "" when it does not resolve. The last part need
// not exist when `allow_new` is set (its host name is then the upper case
// name).
std::string dos_resolve(const char* dos_path, bool allow_new = false);

// The drive setting as the view took it at its (re)start. A TIVOX_DRIVES
// that is set but names no usable drive, holds an entry that is not of the
// form "C:/absolute/path", or maps a folder that does not exist (or is no
// folder) is a problem: `message` is the German text to show (UTF-8, one
// line, no line end) and `entry` the entry or folder it names. The programs
// print it and end with status 1 before they touch a port. A view with such
// a setting never falls back to the host's root: a setting without a usable
// entry maps no drive at all.
struct dos_drive_check {
    bool ok = true;
    std::string message;
    std::string entry;
};
dos_drive_check dos_check_drives();

// Reads TIVOX_DRIVES and the host's working directory afresh and forgets all
// per-drive directories and cached folders (done once by itself at first use;
// tests call it after changing the environment).
void dos_reset();
