// SPDX-License-Identifier: GPL-3.0-or-later
#include "updater/updater.h"

#include <cstring>
#include <string>

#include "link/block_codes.h"
#include "link/link.h"
#include "platform/bytes.h"
#include "platform/cp850.h"
#include "platform/platform.h"
#include "updater/layout.h"

namespace tivox {

// These outlive a call, so updater_main sets them anew for each run. switch_dump also controls the
// loop in dump_sequence, and switch_dumparea is the index into d_start and d_end.
uint8_t switch_dump, switch_upd, switch_dumparea, switch_debug;
// Update runs use fin and dump runs use fout. updater_main sets both to null first, so that at the
// end it closes only what was opened.
std::FILE* fin;
std::FILE* fout;
int16_t com_nr;

// Indexed by the menu answer; the end addresses are exclusive. Entry 6 repeats the range of entry
// 1 because it stands for two areas: dump_sequence takes this one first and goes on with entry 5.
const uint32_t d_start[7] = {0x000000, 0x200000, 0x340000, 0x3A0000, 0x580000, 0x5A0000, 0x200000};
const uint32_t d_end[7] = {0x020000, 0x340000, 0x3A0000, 0x400000, 0x5A0000, 0x680000, 0x340000};

namespace {

constexpr bool v1 = variant == Variant::up1;

// Writes the text without formatting, so a percent sign needs no doubling here, as in "  0%".
void puts_(const char* s) {
    con_write(s, std::strlen(s));
}

// Set when a dump could not be written completely (a full disk, say).
bool dump_write_failed;

constexpr const char* usage_text[] = {
    v1 ? "\n\rAufruf: tivoxup1.exe Dateiname [Parameter] "
       : "\n\rAufruf: tivoxup2.exe Dateiname [Parameter] ",
    "\n\rmögliche Parameter: '-1' .. COM1 verwenden"_cp,
    "\n\r                    '-2' .. COM2 verwenden",
    "\n\r                    '-3' .. COM3 verwenden",
    "\n\r                    '-4' .. COM4 verwenden",
    "\n\r                    '-s' .. Softwarehandshake",
    "\n\r                    '-96'.. Baudrate 9600",
    "\n\r                    '-192'..Baudrate 19200",
    "\n\r                    '-bios'..nur bios verwenden (Spezialkabel!)",
    "\n\r",
};

constexpr const char* param_error_text[] = {
    "\n\r          gültige Parameter: '-1' .. COM1 verwenden"_cp,
    "\n\r                             '-2' .. COM2 verwenden",
    "\n\r                             '-3' .. COM3 verwenden",
    "\n\r                             '-4' .. COM4 verwenden",
    "\n\r                             '-s' .. Softwarehandshake",
    "\n\r                             '-96'.. Baudrate 9600",
    "\n\r                             '-192'..Baudrate 19200",
    "\n\r                             '-bios'..nur bios verwenden (Spezialkabel!)",
    "\n\r",
};

constexpr const char* menu_text[] = {
    "\n\rDump: bitte Adreßbereich auswählen:"_cp,
    "\n\r      internes Flash (IF: 0x000000..0x020000)  -> 0",
    "\n\r      User-Flash     (UF: 0x200000..0x340000)  -> 1",
    "\n\r      Speech-Flash   (SF: 0x340000..0x3A0000)  -> 2",
    "\n\r      Progr-Flash    (PF: 0x3A0000..0x400000)  -> 3",
    "\n\r      intern-RAM     (IR: 0x580000..0x5A0000)  -> 4",
    "\n\r      User-RAM       (UR: 0x5A0000..0x680000)  -> 5",
    "\n\r      User-RAM+Flash    \t\t          -> 6",
};

constexpr const char* help_text[] = {
    v1 ? "\n\n\r***************** T I V O X U P 1   Version 1.2a (01/01) *********"
       : "\n\n\r***************** T I V O X U P 2   Version 1.2a (01/01) *********",
    v1 ? "\n\r    ein Updateprogramm für tivox(interne SW 1)  vom PC\n\r"_cp
       : "\n\r    ein Updateprogramm für tivox(interne SW 2)  vom PC\n\r"_cp,
    "\n\rANSCHLUSS: Schließen sie tivox an eine beliebige freie serielle "_cp,
    "\n\r           Schnittstelle (com1 bis com4, wenn vorhanden). Achten Sie",
    "\n\r           darauf, daß die Schnittstelle durch keinen Treiber belegt ist."_cp,
    "\n\rWIN-NT   : unter Windows-NT geben Sie bitte beim Aufruf die Nummer der ",
    "\n\r           verwendeten Schnittstelle an, zB. '-1' bei COM1.",
    "\n\rEINSTELLUNGEN: tivoxupd ermittelt selbständig die gewählte Schnittstelle und "_cp,
    "\n\r           stellt die Verbindung her. Es sind keine Einstellungen erforderlich.",
    "\n\rBEDIENUNG: neue Software für tivox: auf tivox die Taste 4 "_cp,
    "\n\r           und die rechte Rundtaste gedrückt halten, bis"_cp,
    "\n\r           der PC piepst (ca. 6sec). Dann beide Tasten ",
    "\n\r           loslassen und abwarten, bis PC zweimal piepst.",
    "\n\r           Danach auf tivox die rechte Rundtaste so lange drücken, "_cp,
    "\n\r           bis tivox die Einschalttöne abgibt. Taste auslassen. "_cp,
    "\n\r           Abwarten, bis tivox die Installation der neuen Software",
    "\n\r           bestätigt und die Bedienungsanleitung automatisch geladen "_cp,
    "\n\r           hat.",
    "\n\r*****************************************************************\n\r",
};

void beep(unsigned ms) {
    sound(440);
    delay(ms);
    nosound();
}

// Progress in percent; 64-bit so that no range is too long for the figure.
int percent(uint32_t n, uint32_t len) {
    // len must not be 0; the callers ask only inside a loop that is entered while n < len. In 32
    // bits n * 100 would overflow from n = 42949673 on.
    return static_cast<int>(uint64_t{n} * 100 / len);
}

// A key waiting on the keyboard is read: true for ESC. The transfers look
// between blocks, because a device that answers without pause never lets the
// block layer idle long enough to look itself. An extended key is read whole,
// so that its scan code is never taken for a key of its own.
bool esc_pressed() {
    if (!kbhit()) return false;
    int c = getch();
    if (c == KEY_EXTENDED) {
        getch();
        return false;
    }
    return c == KEY_ESC;
}

void transfer_start() {
    puts_("\n\rDaten übertragen:"_cp);
    puts_("  0%");
    // Puts the cursor on the first of the three digit places. The transfers then print "%3d" and
    // go back by 3, so the percent sign stays where it is.
    backspace(4);
    // send_data and empf_data show the cursor again at their single exit, so they must leave their
    // loops with break and not with return.
    _setcursortype(_NOCURSOR);
}

// The dump file is opened at the start of a dump run, before the menu, to
// show that it can be written; it is emptied only once the device has taken
// the start message, so that the last dump survives a run that ends before.
enum class DumpFile { ok, link, linked, fail };

// What the dump file is: a FIFO or device holds nothing to empty.
plat::FileKind dump_kind;

DumpFile open_dump_file() {
    // Written in the working folder only: never through a symbolic link that
    // bears its name, never into a file that has other names too (the dump
    // would overwrite what those names hold). A FIFO without a reader fails
    // at once instead of blocking.
    plat::HostFile f = plat::open_host_file_write("tivox.dmp");
    dump_kind = f.kind;
    if (f.kind == plat::FileKind::link) return DumpFile::link;
    if (!f.stream) return DumpFile::fail;
    if (f.kind == plat::FileKind::regular && f.links > 1) {
        std::fclose(f.stream);
        return DumpFile::linked;
    }
    fout = f.stream;
    return DumpFile::ok;
}

// Empties the dump file for the new dump; false when that fails.
bool empty_dump_file() {
    if (dump_kind != plat::FileKind::regular) return true;
    return plat::empty_host_file(fout);
}

void update_sequence(uint32_t start, uint32_t end) {
    cprintf_cp("\n\rDatenbereich löschen: 0x%lx..0x%lx       ", static_cast<unsigned long>(start),
               static_cast<unsigned long>(end));
    int16_t r = send_start_end(start, end, 0);
    if (r == UPD_REFUSED) {
        puts_("\n\rFehler: tivox kann kein update durchführen!\n\r"_cp);
        return;
    }
    if (r == UPD_LINK_ERROR) {
        puts_("\n\rFehler: Übertragungsfehler!\n\r"_cp);
        return;
    }
    puts_("fertig");
    r = send_data(end - start);
    if (r == UPD_PC_ERROR) {
        puts_("\n\rFehler: Datenfehler am PC\n\r");
        return;
    }
    if (r == UPD_LINK_ERROR) {
        puts_("\n\rFehler: Übertragungsfehler!\n\r"_cp);
        return;
    }
    puts_("\n\rUpdate ist fertig!\n\rBitte tivox mit einem RESET neu starten!\n\r");
    beep(100);
    delay(100);
    beep(100);
}

void dump_sequence() {
    bool first = true;
    while (switch_dump) {
        uint32_t dump_start = d_start[switch_dumparea], dump_end = d_end[switch_dumparea];
        if (switch_dumparea == AREA_USER_BOTH)
            switch_dumparea = AREA_USER_RAM;
        else
            switch_dump = 0;
        cprintf("\n\rDatenbereich laden: 0x%lx..0x%lx       ",
                static_cast<unsigned long>(dump_start), static_cast<unsigned long>(dump_end));
        if (send_start_end(dump_start, dump_end, 1) != UPD_OK) {
            puts_("\n\rFehler: Übertragungsfehler!\n\r"_cp);
            return;
        }
        if (first && !empty_dump_file()) {
            dump_write_failed = true;
            puts_("\n\rFehler: Datenfehler am PC\n\r");
            puts_("\n\rDatei 'tivox.dmp' kann nicht geleert werden!\n\r");
            return;
        }
        first = false;
        int16_t r = empf_data(dump_end - dump_start);
        // Written bytes may still wait in the stream's buffer: only a flush
        // tells whether the disk took them.
        if (r == UPD_OK && std::fflush(fout) != 0) r = UPD_PC_ERROR;
        if (r == UPD_PC_ERROR) {
            dump_write_failed = true;
            puts_("\n\rFehler: Datenfehler am PC\n\r");
            cprintf_cp("\n\rDatei 'tivox.dmp' kann nicht vollständig geschrieben werden!\n\r");
            return;
        }
        if (r != UPD_OK) {
            puts_("\n\rFehler: Übertragungsfehler!\n\r"_cp);
            return;
        }
        puts_("\n\rDump ist fertig!");
    }
}

}  // namespace

void print_help() {
    for (const char* line : help_text) puts_(line);
}

int16_t send_start_end(uint32_t start, uint32_t end, uint8_t typ) {
    start_long(out, typ ? LB_UPD_DUMP : LB_UPD_UPDATE);
    plat::put_le32(&out[START_FROM], start);
    plat::put_le32(&out[START_TO], end);
    std::memset(&out[START_ZERO], 0, BLK_CONTENT_END - START_ZERO);
    if (block_send(out, 500)) return UPD_LINK_ERROR;
    if (block_empf(in, 500)) return UPD_LINK_ERROR;
    if (!is_short(in, SB_ACK)) return UPD_LINK_ERROR;
    if (typ) return UPD_OK;
    for (;;) {
        if (block_empf(in, 10000)) return UPD_LINK_ERROR;
        if (is_short(in, SB_GO)) return UPD_OK;
        if (is_short(in, SB_REFUSE)) return UPD_REFUSED;
        if (!is_short(in, SB_BUSY)) return UPD_LINK_ERROR;
        puts_(".");
        if (esc_pressed()) return UPD_LINK_ERROR;
    }
}

int16_t send_data(uint32_t len) {
    transfer_start();
    uint32_t n = 0;
    int16_t ret = UPD_OK;
    while (n < len) {
        out[0] = LB_LEAD;
        unsigned i = BLK_CONTENT;
        while (i < BLK_CONTENT_END && n < len) {
            int c = std::fgetc(fin);
            if (c == EOF) {
                ret = UPD_PC_ERROR;
                break;
            }
            out[i++] = static_cast<uint8_t>(c);
            ++n;
        }
        for (; i < BLK_CONTENT_END; ++i) out[i] = 0x00;
        // The last-block code goes out only when not one image byte could be
        // read; the device knows the length from the start message.
        out[BLK_CODE] = n > 0 ? LB_UPD_DATA : LB_UPD_LAST;
        if (block_send(out, 500)) {
            ret = UPD_LINK_ERROR;
            break;
        }
        if (block_empf(in, 500) || !is_short(in, SB_ACK)) {
            ret = UPD_LINK_ERROR;
            break;
        }
        cprintf("%3d", percent(n, len));
        backspace(3);
        if (esc_pressed()) {
            ret = UPD_LINK_ERROR;
            break;
        }
        if (block_empf(in, 2000) || !is_short(in, SB_GO)) {
            ret = UPD_LINK_ERROR;
            break;
        }
        if (ret == UPD_PC_ERROR) break;
    }
    _setcursortype(_NORMALCURSOR);
    return ret;
}

int16_t empf_data(uint32_t len) {
    transfer_start();
    uint32_t n = 0;
    int16_t ret = UPD_OK;
    while (n < len) {
        if (block_empf(in, 1000)) {
            ret = UPD_LINK_ERROR;
            break;
        }
        if (!is_long(in, LB_UPD_DATA) && !is_long(in, LB_UPD_LAST)) {
            ret = UPD_LINK_ERROR;
            break;
        }
        if (send_short(out, SB_ACK, 500)) {
            ret = UPD_LINK_ERROR;
            break;
        }
        // A byte the file does not take ends the dump as a PC-side error, so
        // that a short file is never reported as a finished dump.
        for (unsigned i = BLK_CONTENT; i < BLK_CONTENT_END && n < len; ++i, ++n) {
            if (std::fputc(in[i], fout) == EOF) {
                ret = UPD_PC_ERROR;
                break;
            }
        }
        if (ret) break;
        if (in[BLK_CODE] == LB_UPD_LAST || n >= len) break;
        cprintf("%3d", percent(n, len));
        backspace(3);
        if (esc_pressed()) {
            ret = UPD_LINK_ERROR;
            break;
        }
    }
    _setcursortype(_NORMALCURSOR);
    return ret;
}

namespace {

// The updater's own options; false for an argument that is none of them.
bool parse_option(const char* a) {
    if (!std::strcmp(a, "-Y")) {
        switch_dump = 1;
    } else if (!std::strcmp(a, "-debug")) {
        switch_debug = 1;
    } else {
        return false;
    }
    return true;
}

// An argument as the console shows it: the host hands it over in UTF-8, the
// console texts are code page 850. Control bytes are shown as \x1b and the
// like, so that a name cannot move the cursor or talk to the terminal.
std::string shown(const char* arg) {
    std::string out;
    for (char ch : cp850::from_utf8(arg)) {
        auto b = static_cast<unsigned char>(ch);
        if (b < 0x20 || b == 0x7F) {
            static constexpr char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 0x0F];
        } else {
            out += ch;
        }
    }
    return out;
}

// What a name is that is not a file, for the refusal of an image.
const char* kind_text(plat::FileKind k) {
    switch (k) {
        case plat::FileKind::folder:
            return "ein Verzeichnis";
        case plat::FileKind::fifo:
            return "eine benannte Pipe (FIFO)";
        case plat::FileKind::device:
            return "eine Gerätedatei"_cp;
        case plat::FileKind::socket:
            return "ein Socket";
        default:
            return "keine gewöhnliche Datei"_cp;
    }
}

void param_error(const char* arg) {
    cprintf("\n\rtivoxupd: falscher Parameter '%s'", shown(arg).c_str());
    for (const char* line : param_error_text) puts_(line);
}

}  // namespace

int updater_main(int argc, char** argv) {
    uint32_t start = 0, end = 0;
    int ret = 0;

    puts_("\n\r*** tivoxupd Version 1.2a (01/01) (F1 für Hilfe, ESC für Abbruch) ***\n\r"_cp);
    puts_(v1 ? "für tivox mit '...interne Software 1  ...' \n\r"_cp
             : "für tivox mit '...interne Software 2  ...' \n\r"_cp);
    if (argc < 2) {
        for (const char* line : usage_text) puts_(line);
        return 1;
    }

    reset_link_options();
    switch_dump = switch_debug = 0;
    const char* port_arg = nullptr;
    for (int i = 2; i < argc; ++i) {
        LinkOption link = parse_link_option(argv[i]);
        if (link == LinkOption::port) port_arg = argv[i];
        if (link == LinkOption::none && !parse_option(argv[i])) {
            param_error(argv[i]);
            return 1;
        }
    }

    if (switch_bios) {
        if (switch_comx == 0) {
            puts_(
                "\n\rBIOS-Modus: Schnittstelle beim Aufruf angeben, zB 'tivoxup1.exe tvd08g.dat "
                "-bios -1'\n\r");
            return 1;
        }
        // The BIOS serves COM1 to COM4 only.
        if (switch_comx > 4) {
            param_error(port_arg);
            return 1;
        }
        switch_swhs = 1;
        baudrate = RATE_9600;
        cprintf("BIOS-Modus: COM%d  ", switch_comx);
        puts_("(9600Bd und Softwarehandshake automatisch eingestellt)\n\r");
    }

    switch_upd = switch_dump ? 0 : 1;
    trace_link_mode(switch_dump ? "dump" : "update");
    switch_dumparea = 0;
    fin = nullptr;
    fout = nullptr;
    dump_write_failed = false;

    if (switch_upd) {
        plat::HostFile f = plat::open_host_file_read(argv[1]);
        fin = f.stream;
        if (!fin && f.kind != plat::FileKind::none && f.kind != plat::FileKind::regular) {
            // Read only from a file: a FIFO would wait for its writer, a
            // device would hand out whatever comes, a folder has no bytes.
            cprintf_cp("\n\rDatei %s ist kein Update: %s!\n\r", shown(argv[1]).c_str(),
                       kind_text(f.kind));
            return 1;
        }
        if (!fin) {
            cprintf_cp("\n\rDatei %s kann nicht geöffnet werden!", shown(argv[1]).c_str());
            return 1;
        }
        uint8_t header[IMAGE_HEAD_LEN];
        if (std::fread(header, 1, IMAGE_HEAD_LEN, fin) != IMAGE_HEAD_LEN) {
            // Without its header the file names no range: nothing may go out.
            cprintf_cp("\n\rDatei %s ist kein Update: kürzer als ihr Kopf von 8 Bytes!",
                       shown(argv[1]).c_str());
            std::fclose(fin);
            return 1;
        }
        start = plat::le32(header + IMAGE_FROM);
        end = plat::le32(header + IMAGE_TO);
        // The device erases the range before the first data block: an image
        // that cannot fill it would leave the device erased and half written.
        const unsigned long long held = f.size > IMAGE_HEAD_LEN ? f.size - IMAGE_HEAD_LEN : 0;
        if (start > end) {
            cprintf_cp(
                "\n\rDatei %s ist kein Update: Bereich 0x%lx..0x%lx endet vor seinem Anfang (die "
                "Datei hat %llu Bytes hinter ihrem Kopf)!\n\r",
                shown(argv[1]).c_str(), static_cast<unsigned long>(start),
                static_cast<unsigned long>(end), held);
            std::fclose(fin);
            return 1;
        }
        if (held < end - start) {
            cprintf_cp(
                "\n\rDatei %s ist kein Update: Bereich 0x%lx..0x%lx braucht %lu Bytes, die Datei "
                "hat nur %llu Bytes hinter ihrem Kopf!\n\r",
                shown(argv[1]).c_str(), static_cast<unsigned long>(start),
                static_cast<unsigned long>(end), static_cast<unsigned long>(end - start), held);
            std::fclose(fin);
            return 1;
        }
    } else {
        switch (open_dump_file()) {
            case DumpFile::ok:
                break;
            case DumpFile::link:
                puts_(
                    "\n\rDatei 'tivox.dmp' ist ein symbolischer Link und wird nicht beschrieben!");
                return 1;
            case DumpFile::linked:
                puts_("\n\rDatei 'tivox.dmp' hat weitere harte Links und wird nicht beschrieben!");
                return 1;
            case DumpFile::fail:
                puts_("\n\rDatei 'tivox.dmp' kann nicht geöffnet werden!"_cp);
                return 1;
        }
        for (const char* line : menu_text) puts_(line);
        int c = stdin_getc();
        if (c < '0' || c > '6') {
            puts_("\n\rAbbruch");
            std::fclose(fout);
            return 1;
        }
        switch_dumparea = static_cast<uint8_t>(c - '0');
    }

    save_sci_par(0, 1);
    brk = 0;
    while (!brk) {
        if (kbhit()) {
            int c = getch();
            if (c == KEY_EXTENDED) {
                if (getch() == SCAN_F1) print_help();
            } else if (c == KEY_ESC) {
                ret = 2;
                break;
            }
        }
        puts_("\rVerbindung wird aufgebaut: ");
        com_nr = sci_sync();
        if (com_nr == SYNC_GIVE_UP) break;
        if (com_nr == SYNC_AGAIN) {
            puts_(" Taste 4 mit rechter Rundtaste bis PC-beep drücken!"_cp);
            continue;
        }
        cprintf_cp("\rVerbindung über com%d aktiv!%52s", com_nr, "");
        beep(100);
        if (switch_dump)
            dump_sequence();
        else if (switch_upd)
            update_sequence(start, end);
        break;
    }

    if (fin) std::fclose(fin);
    save_sci_par(0, 0);
    if (fout && std::fclose(fout) != 0) dump_write_failed = true;
    if (dump_write_failed) ret = 1;
    return ret;
}

}  // namespace tivox
