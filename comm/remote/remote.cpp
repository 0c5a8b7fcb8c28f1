// SPDX-License-Identifier: GPL-3.0-or-later
// tivoxcom: start-up, options, the connection loop and the handler of the
// device's command blocks and key chords.
#include "comm/remote/remote.h"

#include <cstring>
#include <string>

#include "comm/announce/announce.h"
#include "comm/browser/file_list.h"
#include "comm/speech/speech.h"
#include "comm/state.h"
#include "comm/transfer/delete.h"
#include "comm/transfer/info.h"
#include "comm/transfer/receive.h"
#include "comm/transfer/send.h"
#include "link/block_codes.h"
#include "link/link.h"
#include "platform/cp850.h"
#include "platform/dos/dos.h"
#include "platform/platform.h"

namespace tivox {

// Chord (one bit per dot) -> character, code page 850. The virtual device
// (device/comm_script.cpp) keeps an independent copy of this table on
// purpose, written from the device's keyboard rather than from this file, so
// that a wrong entry here shows up as a failing test instead of agreeing
// with itself.
const uint8_t ascii[256] = {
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

namespace {

// Reads the current directory; an unreadable one leaves an empty path.
void read_dir(char* dir) {
    if (dos_getcwd(dir, DIR_SIZE) != 0) dir[0] = 0;
}

// Announce the current entry; repeated, it cycles through the reading modes
// words, spelled, as written.
void announce_entry() {
    if (lbef == LBEF_ANNOUNCE)
        ++spell;
    else
        spell = reading::words;
    if (spell > reading::as_written) spell = reading::words;
    list_edge = static_cast<int16_t>(speak_fname(&di, spell));
}

void previous_entry() {
    if (list_edge != 2) --di;
    list_edge = static_cast<int16_t>(speak_fname(&di, reading::words));
}

void next_entry() {
    if (list_edge != 1) ++di;
    list_edge = static_cast<int16_t>(speak_fname(&di, reading::words));
}

void type_char(uint8_t k0) {
    if (lbef != LBEF_TYPED) str_i = 0;
    str[str_i] = static_cast<char>(ascii[k0]);
    if (str_i < 79) ++str_i;
    str[str_i] = 0;
    // The character just typed (the 79th again when the line is full).
    speak_txt(&str[str_i - 1], reading::spelled);
}

void delete_char() {
    if (str_i != 0) {
        --str_i;
        speak_txt(&str[str_i], reading::spelled);
        say("gelöscht"_cp);
        str[str_i] = 0;
    } else {
        say("Zeilenbeginn");
    }
}

bool is_dir_command(const char* s, const char* word) {
    std::size_t n = std::strlen(word);
    if (std::strncmp(s, word, n) != 0) return false;
    char c = s[n];
    return c == ' ' || c == '.' || c == '\\';
}

void execute_line() {
    if (str_i != 0) {
        lbef = LBEF_LINE;
        if (is_dir_command(str, "cd") || is_dir_command(str, "ncd")) {
            change_directory();
            di = 0;
            list_edge = 1;
        } else if (str[0] >= 'a' && str[0] <= 'z' && str[1] == ':' && str[2] == 0) {
            change_disk();
            di = 0;
            list_edge = 1;
        } else {
            // Anything else is a search pattern.
            std::memcpy(s_p, str, sizeof s_p < sizeof str ? sizeof s_p : sizeof str);
            s_p[sizeof s_p - 1] = 0;
            di = 0;
            list_edge = 1;
            get_flist();
            speak_file_num();
            say("gefunden");
        }
        str_i = 0;
        str[0] = 0;
    } else {
        lbef = LBEF_ENTER;
        if (jump_dir(di)) {
            say("kein Verzeichnis angewählt"_cp);
        } else {
            di = 0;
            list_edge = 1;
            say("Verzeichnis");
            parse_txt(new_dir, reading::spelled);
        }
    }
}

// Speak the current directory; repeated, it alternates the reading modes
// spelled and as written.
void speak_dir() {
    if (lbef == LBEF_DIRECTORY)
        ++spell;
    else
        spell = reading::spelled;
    if (spell > reading::as_written) spell = reading::spelled;
    say("Verzeichnis");
    parse_txt(new_dir, spell);
}

// Yes: only the very next command answers a copy, store or delete question.
void answer_yes() {
    if (lbef == LBEF_COPY)
        send_file2(0);
    else if (lbef == LBEF_STORE)
        send_file2(1);
    else if (lbef == LBEF_DELETE)
        delete_file2();
    else
        say("ungültiger Befehl"_cp);
    flag_msg = 1;
}

// No and abort: a pending copy, store or delete question is dropped.
void answer_no() {
    if (lbef == LBEF_COPY || lbef == LBEF_STORE || lbef == LBEF_DELETE)
        say("abgerochen");
    else
        say("ungültiger Befehl"_cp);
}

// The key table. A key event's chord k0 and modifier bits k1 are tried
// against the rows in order; the first row whose chord and condition hold
// runs its handler and then leaves `lbef` as the row says.
struct KeyEvent {
    uint8_t k0, k1, spbrk;
};

// What a row asks of k1 (and of the typed line and spbrk). "Command" is the
// command bit, whatever the other bits; "empty" is an empty typed line.
enum class When {
    plain,                  // k1 = 0
    plain_spbrk,            // k1 = 0 and spbrk non-zero
    loud_command_or_empty,  // k1 = K1_CMD | K1_LOUD exactly, or k1 = 0 and empty
    command_or_empty,       // command, or k1 = 0 and empty
    typing,                 // k1 = 0, or k1 = K1_LOUD and no dots (the blank key)
    command,                // command
    command_only,           // k1 = K1_CMD exactly
    always,
};

bool holds(When when, const KeyEvent& e) {
    const bool command = (e.k1 & K1_CMD) != 0;
    const bool plain_empty = e.k1 == 0 && str_i == 0;
    switch (when) {
        case When::plain:
            return e.k1 == 0;
        case When::plain_spbrk:
            return e.k1 == 0 && e.spbrk != 0;
        case When::loud_command_or_empty:
            return e.k1 == (K1_CMD | K1_LOUD) || plain_empty;
        case When::command_or_empty:
            return command || plain_empty;
        case When::typing:
            return e.k1 == 0 || (e.k1 == K1_LOUD && e.k0 == 0);
        case When::command:
            return command;
        case When::command_only:
            return e.k1 == K1_CMD;
        case When::always:
            return true;
    }
    return false;
}

// A row's chords: one, either of two, or any.
struct Chords {
    static constexpr int16_t ANY = 0x100, NONE = -1;
    int16_t first, second;
    bool has(uint8_t k0) const { return first == ANY || first == k0 || second == k0; }
};
constexpr Chords chord(uint8_t c) {
    return {c, Chords::NONE};
}
constexpr Chords either(uint8_t a, uint8_t b) {
    return {a, b};
}
constexpr Chords any_chord() {
    return {Chords::ANY, Chords::NONE};
}

// The lbef of a row that does not set it: as it was, or the handler's own.
constexpr int16_t LBEF_AS_WAS = -1, LBEF_HANDLER = -2;

// No dots and no modifier: back before the first entry.
void ask_for_file() {
    say("Bitte Peh Zeh Datei auswählen"_cp);
    di = 0;
    list_edge = 1;
}

void mark_entry() {
    list_edge = 0;
    mark_edit(di, 0);
}

void mark_every_file() {
    list_edge = 0;
    mark_all();
}

void speak_status() {
    say("Empfangen vom Peh Zeh. Verbindung ist aktiv.");
    say("Abbrechen mit dem Abbruchbefehl möglich."_cp);
}

struct KeyRow {
    Chords chords;
    When when;
    void (*handler)();
    int16_t lbef;  // set after the handler, unless LBEF_AS_WAS or LBEF_HANDLER
};

// One row per command, in the order that decides: while no line is typed,
// dots 3, 6 and 3-6 move through the list before typing takes them. The
// READMEs and man/tivoxcom.1 quote these chords; the letters are what the
// chords type.
constexpr KeyRow key_table[] = {
    {chord(dots()), When::plain, ask_for_file, LBEF_AS_WAS},
    // A lone dot 7 or 8 of a space-break chord: nothing to do.
    {either(dots(7), dots(8)), When::plain_spbrk, [] {}, LBEF_AS_WAS},
    {chord(dots(3, 6)), When::loud_command_or_empty, announce_entry, LBEF_ANNOUNCE},
    {chord(dots(3)), When::command_or_empty, previous_entry, LBEF_PREVIOUS},
    {chord(dots(6)), When::command_or_empty, next_entry, LBEF_NEXT},
    {any_chord(), When::typing, [] { type_char(in[KEY_K0]); }, LBEF_TYPED},
    // LBEF_LINE, or LBEF_ENTER with an empty line.
    {chord(dots()), When::command, execute_line, LBEF_HANDLER},
    {chord(dots(1, 2, 3, 6)), When::command, speak_dir, LBEF_DIRECTORY},  // "v"
    {chord(dots(1, 7)), When::command, delete_char, LBEF_TYPED},
    {chord(dots(3, 6)), When::command_only, mark_entry, LBEF_MARK},
    {chord(dots(1, 2, 3, 4, 5, 6)), When::command_only, mark_every_file, LBEF_MARK_ALL},
    {chord(dots(1, 3)), When::command, [] { send_file1(di, 0); }, LBEF_COPY},      // "k"
    {chord(dots(2, 3, 4)), When::command, [] { send_file1(di, 1); }, LBEF_STORE},  // "s"
    {chord(dots(1, 2, 3)), When::command, [] { delete_file1(di); }, LBEF_DELETE},  // "l"
    {chord(dots(2, 4, 5)), When::command, answer_yes, LBEF_NONE},                  // "j"
    {chord(dots(1, 3, 4, 5)), When::command, answer_no, LBEF_NONE},                // "n"
    {chord(dots(1)), When::command, answer_no, LBEF_NONE},                         // "a", abort
    {chord(dots(1, 4, 5)), When::command, [] { speak_par(&di); }, LBEF_INFO},      // "d"
    {chord(dots(2, 6)), When::command, speak_status, LBEF_STATUS},                 // "?"
    // Any other chord.
    {any_chord(), When::always, [] { say("ungültiger Befehl"_cp); }, LBEF_NONE},
};

void key_command() {
    const KeyEvent e{in[KEY_K0], in[KEY_K1], in[KEY_SPBRK]};
    flag_loud = (e.k1 & K1_LOUD) ? 1 : 0;
    for (const KeyRow& row : key_table) {
        if (!row.chords.has(e.k0) || !holds(row.when, e)) continue;
        row.handler();
        if (row.lbef >= 0) lbef = row.lbef;
        return;  // the last row takes every event
    }
}

// After every key command: "finished", which the device acknowledges.
// BLOCK_GO_ON, or BLOCK_END when that fails.
int closing_exchange() {
    if (send_short(out, SB_DONE, 1000)) {
        if (switch_debug) cprintf_cp("\n\r Übertragungsfehler 003 \n\r");
        return BLOCK_END;
    }
    uint8_t res = block_empf(in, 500);
    if (res != 0 || !is_short(in, SB_ACK)) {
        if (switch_debug) cprintf_cp("\n\r Übertragungsfehler 004 \n\r");
        return BLOCK_END;
    }
    return BLOCK_GO_ON;
}

// Polls the PC keyboard: F1 prints the help, other extended keys are
// dropped. True when ESC was typed.
bool poll_keyboard() {
    if (!kbhit()) return false;
    int c = getch();
    if (c == KEY_EXTENDED) {
        if (getch() == SCAN_F1) print_help();
        return false;
    }
    return c == KEY_ESC;
}

void usage(const char* arg) {
    // The argument comes from the host in UTF-8; the console speaks code page 850.
    std::string a = cp850::from_utf8(arg);
    cprintf("\n\rtivoxcom: falscher Parameter '%s'", a.c_str());
    cprintf("%s", "\n\r          gültige Parameter: '-b' ..Binärmodus"_cp);
    cprintf("%s", "\n\r                             '-w' ..Windows (ANSI-Übersetzung)"_cp);
    cprintf("%s", "\n\r                             '-u' ..Linux (UTF-8-Übersetzung)"_cp);
    for (int i = 1; i <= 4; ++i)
        cprintf("\n\r                             '-%d' .. COM%d verwenden", i, i);
    cprintf("\n\r                             '-s' .. Softwarehandshake");
    cprintf("\n\r                             '-96'.. Baudrate 9600Bd");
    cprintf("\n\r                             '-192'..Baudrate 19200Bd");
    cprintf("\n\r                             '-bios'..nur bios verwenden (Spezialkabel!)");
    cprintf("\n\r");
}

// Reads the options into the switches; false on a wrong one.
bool parse_options(int argc, char** argv) {
    switch_bin = switch_ansi = switch_utf8 = switch_debug = 0;
    reset_link_options();
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        auto is = [a](const char* s) { return std::strcmp(a, s) == 0; };
        if (parse_link_option(a) != LinkOption::none) continue;
        if (is("-b") || is("b"))
            switch_bin = 1;
        else if (is("-t") || is("t"))
            switch_bin = 0;
        else if (is("-debug"))
            switch_debug = 1;
        else if (is("-w")) {
            // Of -w and -u the later one holds.
            switch_ansi = 1;
            switch_utf8 = 0;
        } else if (is("-u")) {
            switch_utf8 = 1;
            switch_ansi = 0;
        } else {
            usage(a);
            return false;
        }
    }
    return true;
}

// Code page 850 for the console: the German quotation marks, which it
// lacks, become plain ones.
std::string console_text(const std::string& utf8) {
    std::string t;
    for (std::size_t i = 0; i < utf8.size();) {
        if (utf8.compare(i, 3, "\u201E") == 0 || utf8.compare(i, 3, "\u201C") == 0) {
            t += '"';
            i += 3;
        } else {
            t += utf8[i++];
        }
    }
    return cp850::from_utf8(t);
}

// True when TIVOX_DRIVES can be used (or is not set); else its problem is
// printed.
bool drives_usable() {
    dos_drive_check check = dos_check_drives();
    if (check.ok) return true;
    cprintf("\n\rtivoxcom: %s\n\r", console_text(check.message).c_str());
    return false;
}

// True when the current DOS directory is the host folder the program was
// started in. When that folder lies outside every mapped drive (or deeper
// than a DOS path reaches) the program starts elsewhere, and says where.
bool started_in_working_folder() {
    const std::string host = plat::host_working_folder();
    std::string dos = old_dir[0] ? dos_resolve(old_dir) : std::string();
    bool same = !host.empty() && !dos.empty() && plat::same_host_entry(host.c_str(), dos.c_str());
    if (!same) {
        std::string folder = console_text(host.empty() ? "?" : host.c_str());
        cprintf_cp(
            "\n\rDer Startordner %s ist über kein Laufwerk erreichbar; tivoxcom beginnt in %s\n\r",
            folder.c_str(), old_dir[0] ? old_dir : "?");
    }
    return same;
}

// Serves the device block by block until the link fails or ESC is typed.
void serve_connection() {
    while (!brk) {
        if (poll_keyboard()) {
            brk = 1;
            break;
        }
        if (flag_msg) {
            cprintf("\r%76s", "");
            cprintf_cp("\rVerbindung über com%d aktiv!%32s", com_nr, "");
            flag_msg = 0;
        }
        uint8_t res = block_empf(in, time_out_time);
        if (res & BLK_FAIL) {
            if (switch_debug) cprintf_cp("  Abbruch wegen Zeitüberschreitung!\n\r");
            break;
        }
        if (res) {
            cprintf_cp("\n\rungültige Daten!\n\r");
            break;
        }
        if (handle_block() == BLOCK_END) break;
    }
}

}  // namespace

int handle_block() {
    if (time_out_time != 2000) {
        time_out_time = 2000;
        cprintf_cp("\rVerbindung über com%d aktiv!", com_nr);
    }
    if (send_short(out, SB_ACK, 500)) {
        if (switch_debug) cprintf_cp("\n\r Übertragungsfehler 001 \n\r");
        return BLOCK_END;
    }
    if (is_long(in, LB_HEADER)) {
        lbef = LBEF_RECEIVED;
        if (empf_tivox_file() == RECV_FAILED) {
            if (switch_debug) cprintf_cp("\n\r Übertragungsfehler 002 \n\r");
            return BLOCK_END;
        }
    } else if (is_short(in, SB_DONE)) {
        // Nothing to do.
    } else if (is_short(in, SB_WAIT)) {
        time_out_time = 20000;
        cprintf_cp("\rVerbindung über com%d:warten", com_nr);
    } else if (is_long(in, LB_KEY)) {
        key_command();
        return closing_exchange();
    } else {
        cprintf("\n\rBefehl:%x  %x  ", in[0], in[1]);
    }
    return BLOCK_GO_ON;
}

int tivoxcom_main(int argc, char** argv) {
    reset_state();
    brk = 0;
    if (!parse_options(argc, argv)) return 1;
    // A drive setting that cannot be used ends the program before anything
    // is touched, rather than showing other folders than the user named.
    if (!drives_usable()) return 1;

    read_dir(old_dir);
    read_dir(new_dir);
    if (switch_bin) switch_ansi = switch_utf8 = 0;
    if (switch_bin)
        cprintf("%s",
                "\n\n\r***tivoxcom Version 1.6 - Binärmodus (für Hilfe F1 drücken)***\n\r"_cp);
    else if (switch_utf8)
        cprintf("%s",
                "\n\n\r***tivoxcom Version 1.6 - UTF-8-Modus (für Hilfe F1 drücken)***\n\r"_cp);
    else if (switch_ansi)
        cprintf("%s",
                "\n\n\r***tivoxcom Version 1.6 - ANSI-Modus (für Hilfe F1 drücken)***\n\r"_cp);
    else
        cprintf("%s", "\n\n\r***tivoxcom Version 1.6 - Textmodus (für Hilfe F1 drücken)***\n\r"_cp);
    if (switch_debug) cprintf("DEBUG-Modus!\n\r");
    if (switch_swhs) cprintf("Softwarehandshake\n\r");
    if (switch_bios) {
        if (switch_comx == 0) {
            cprintf(
                "\n\rBIOS-Modus: Schnittstelle beim Aufruf angeben, zB 'tivoxcom.exe -bios "
                "-1'\n\r");
            return 1;
        }
        switch_swhs = 1;
        baudrate = RATE_9600;
        cprintf("BIOS-Modus: COM%d  ", switch_comx);
        cprintf("(9600Bd und Softwarehandshake automatisch eingestellt)\n\r");
    }
    trace_link_mode(switch_bin    ? "binary mode"
                    : switch_utf8 ? "UTF-8 mode"
                    : switch_ansi ? "ANSI mode"
                                  : "text mode");
    // Information files are tidied only in the folder the user started in.
    if (started_in_working_folder()) del_lone_info_files();
    save_sci_par(0, 1);
    set_all_pattern();
    get_flist();
    brk = 0;
    time_out_time = 2000;

    while (!brk) {
        if (poll_keyboard()) break;
        set_all_pattern();
        cprintf("\rVerbindung wird aufgebaut: ");
        com_nr = sci_sync();
        if (com_nr == SYNC_GIVE_UP) {
            cprintf("%s", "\n\rtivoxcom mit gültiger Schnittstelle neu aufrufen!"_cp);
            break;
        }
        if (com_nr == SYNC_AGAIN) {
            cprintf(" PC wartet. Bitte tivox aktivieren!");
            continue;
        }
        lbef = LBEF_NONE;
        spell = 0;
        flag_msg = 1;
        serve_connection();
    }

    // Back to the start drive and directory, and the port as it was found.
    if (new_dir[0] != old_dir[0] && old_dir[0]) {
        char drive[3] = {old_dir[0], ':', 0};
        dos_system(drive);
    }
    if (old_dir[0]) dos_chdir(old_dir);
    save_sci_par(0, 0);
    return 0;
}

}  // namespace tivox
