// SPDX-License-Identifier: GPL-3.0-or-later
// Drive and directory changes from the device, and the marks of files.
#include <cstring>

#include "comm/browser/file_list.h"
#include "comm/speech/speech.h"
#include "comm/state.h"
#include "platform/cp850.h"
#include "platform/dos/dos.h"

namespace tivox {

namespace {

// Reads the current directory into new_dir. When the system cannot give it
// (a folder that vanished or became unreadable), new_dir keeps its last value
// rather than being left empty.
int read_new_dir() {
    char buf[DIR_SIZE] = {};
    if (dos_getcwd(buf, sizeof buf) != 0) return -1;
    // Ends the path inside the buffer at any length, since new_dir is later spoken and searched as
    // a string.
    buf[sizeof buf - 1] = 0;
    std::memcpy(new_dir, buf, sizeof buf);
    return 0;
}

}  // namespace

// Hands the typed line to the command interpreter as it stands, then asks where that led instead
// of working it out from the text. The list is rebuilt, so indices from before the call no longer
// hold; execute_line sets di back to 0.
void change_directory() {
    char line[STR_SIZE + 1] = {};
    // The extra byte of line stays 0 and ends the command even when all STR_SIZE bytes are in use.
    std::memcpy(line, str, STR_SIZE);
    if (dos_system(line) != 0) {
        say("ungültiger Befehl"_cp);
        return;
    }
    read_new_dir();
    say("Verzeichnis");
    parse_txt(new_dir, reading::spelled);
    // Must come before get_flist, which filters by s_p: a search pattern typed earlier would
    // otherwise still hide entries of the new directory.
    set_all_pattern();
    get_flist();
}

// Only the first character of the line counts, in either case: "c:" gives drive 2, as 'a' is 0.
void change_disk() {
    uint8_t c = static_cast<uint8_t>(str[0]);
    int drive;
    if (c >= 'a' && c <= 'z') {
        drive = c - 'a';
    } else if (c >= 'A' && c <= 'Z') {
        drive = c - 'A';
    } else {
        say("ungültiges Laufwerk"_cp);
        return;
    }

    int old = dos_getdisk();
    dos_setdisk(drive);
    // Success is judged by reading the current drive back. On a mismatch the list, its marks and
    // the pattern stay as they were.
    if (dos_getdisk() != drive) {
        say("Laufwerk nicht verfügbar"_cp);
        return;
    }

    // Cleared first, so that a non-zero value after the call cannot be left over from an earlier
    // one.
    dos_errno = 0;
    char buf[DIR_SIZE] = {};
    if (dos_getcwd(buf, sizeof buf) != 0 || dos_errno != 0) {
        // The old drive has to be current again before read_new_dir runs, as that reads the
        // directory of the current drive.
        dos_setdisk(old);
        say("Laufwerk");
        char letter[2] = {static_cast<char>('a' + old), 0};
        speak_txt(letter, reading::spelled);
        say("unverändert"_cp);
        read_new_dir();
        dos_errno = 0;
    } else {
        buf[sizeof buf - 1] = 0;
        std::memcpy(new_dir, buf, sizeof buf);
        say("Laufwerk gewechselt");
        say("Verzeichnis");
        parse_txt(new_dir, reading::spelled);
    }
    // Runs after a fallback to the old drive as well, so marks and search pattern are lost there
    // too.
    set_all_pattern();
    get_flist();
}

// Result 1 means the index names no directory. A 0 does not promise that the directory was
// entered; the caller speaks new_dir, which is read back from the system.
int jump_dir(int16_t ind) {
    if (ind < 0 || ind >= flist_cnt || ind >= FLIST_SIZE) return 1;
    const FILE_LIST_STRUCT& e = flist[ind];
    if (!(e.attr & FA_DIREC)) return 1;

    if (e.name[0] == '.') {
        dos_system("cd..");
    } else {
        // The path is formed beside new_dir: one that would not fit is not
        // entered, and the directory stays as it was.
        char path[DIR_SIZE + 1 + sizeof e.name] = {};
        std::size_t n = strnlen(new_dir, DIR_SIZE - 1);
        std::memcpy(path, new_dir, n);
        // A root such as "C:\" already ends in a backslash, so "ALT" gives "C:\ALT"; "C:\TEXTE"
        // gets one added and gives "C:\TEXTE\ALT".
        if (n > 0 && path[n - 1] != '\\') path[n++] = '\\';
        std::size_t m = strnlen(reinterpret_cast<const char*>(e.name), sizeof e.name - 1);
        std::memcpy(path + n, e.name, m);
        n += m;
        path[n] = 0;
        if (n < DIR_SIZE) dos_chdir(path);
    }
    set_all_pattern();
    read_new_dir();
    // Overwrites the entries, including the one e refers to, so e must not be used after this.
    get_flist();
    return 0;
}

// Toggles the mark and returns 1 only when it was just set. typ picks the refusal for a directory:
// 1 copy, 2 store, 3 delete, otherwise mark. Setting a mark is announced for typ 0 only, removing
// one for every typ.
int mark_edit(int16_t ind, uint8_t typ) {
    if (ind < 0 || ind >= flist_cnt || ind >= FLIST_SIZE) {
        say("keine Datei gefunden");
        return 0;
    }
    FILE_LIST_STRUCT& e = flist[ind];
    if (e.attr & FA_DIREC) {
        switch (typ) {
            case 1:
                say("Verzeichnis kann nicht kopiert werden");
                break;
            case 2:
                say("Verzeichnis kann nicht gespeichert werden");
                break;
            case 3:
                say("Verzeichnis kann nicht gelöscht werden"_cp);
                break;
            default:
                say("Verzeichnis kann nicht markiert werden");
                break;
        }
        return 0;
    }
    if (e.mark) {
        e.mark = 0;
        say("Markierung aufgehoben");
        return 0;
    }
    e.mark = 1;
    if (typ == 0) say("Datei markiert");
    return 1;
}

// Sets marks without toggling, so files already marked stay marked and are counted in the result.
int16_t mark_all() {
    int16_t n = 0;
    for (int16_t i = 0; i < flist_cnt && i < FLIST_SIZE; ++i) {
        if (flist[i].attr & FA_DIREC) continue;
        flist[i].mark = 1;
        ++n;
    }
    if (n == 0) {
        say("keine Datei gefunden");
    } else if (n == 1) {
        say("eine Datei markiert");
    } else {
        speak_num(static_cast<uint32_t>(n), SPEAK_AS_NUMBER);
        say("Dateien markiert");
    }
    return n;
}

// Returns the number of marks, not just yes or no. Directories need no test, as mark_edit and
// mark_all pass them over.
int16_t is_marked() {
    int16_t n = 0;
    for (int16_t i = 0; i < flist_cnt && i < FLIST_SIZE; ++i)
        if (flist[i].mark) ++n;
    return n;
}

}  // namespace tivox
