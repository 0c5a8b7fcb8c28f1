// SPDX-License-Identifier: GPL-3.0-or-later
// The sentences that describe the file list, and the console help text.
#include "comm/announce/announce.h"

#include <cstring>

#include "comm/browser/file_list.h"
#include "comm/packed_date.h"
#include "comm/speech/speech.h"
#include "comm/state.h"
#include "comm/transfer/info.h"
#include "link/link.h"
#include "platform/cp850.h"
#include "platform/dos/dos.h"
#include "platform/platform.h"

namespace tivox {

// Brings an index that has run off the list back and says so. The result is 0 for a spoken entry,
// 1 past the start, 2 past the end. The callers in remote.cpp keep it in list_edge, so the first
// move back inward does not step: "previous" at entry 0 gives -1, which becomes 0 with result 1,
// and "next" then speaks entry 0 instead of skipping it.
int speak_fname(int16_t* d, uint8_t mode) {
    if (*d < 0) {
        *d = 0;
        say("keine weitere Datei");
        return 1;
    }
    // Takes the empty list too: index 0 with flist_cnt 0 becomes -1 with result 2. In a list of 5,
    // index 5 becomes 4, the last entry.
    if (*d >= flist_cnt) {
        *d = static_cast<int16_t>(*d - 1);
        say("keine weitere Datei");
        return 2;
    }
    const FILE_LIST_STRUCT& f = flist[*d];
    // The name as a string of its own: the list's 13 bytes need not end in 0.
    char name[sizeof f.name + 1] = {};
    std::memcpy(name, f.name, sizeof f.name);
    // Tested before the directory bit, which the parent entry carries as well; otherwise its dots
    // would be read out after "Verzeichnis".
    if (std::strcmp(name, "..") == 0) {
        say("übergeordnetes Verzeichnis"_cp);
        return 0;
    }
    if (f.attr & FA_DIREC) say("Verzeichnis");
    parse_txt(name, mode);
    if (f.mark) say(" ist markiert");
    return 0;
}

// Builds on speak_fname, which corrects *d and speaks the name; a non-zero edge result is passed
// on and nothing more is said. After a 0 the index is known to lie in the list, so flist can be
// read without another check.
int speak_par(int16_t* d) {
    int r = speak_fname(d, reading::words);
    if (r) return r;
    const FILE_LIST_STRUCT& f = flist[*d];
    // For a directory the name is the whole announcement; size, date and information file are for
    // files only.
    if (f.attr & FA_DIREC) return 0;

    char name[sizeof f.name + 1] = {};
    std::memcpy(name, f.name, sizeof f.name);
    char name1[13] = {};
    uint64_t size = 0;
    uint16_t nhyp = 0;
    // The size spoken below is the one info_stat delivers, not f.size, while the date is taken
    // from the list entry.
    int stat = info_stat(name, name1, &size, &nhyp);
    // ESC during the count: the program ends, nothing more is said.
    if (brk) return 0;
    if (stat == INFO_NO_FILE) {
        say("Datei nicht gefunden");
        return 0;
    }
    say("Größe"_cp);
    // Below 10240 the exact byte count is spoken. From there on it is whole kilobytes plus one, so
    // the figure is never below the real size: 10239 is spoken as bytes, 10240 gives 10240 / 1024
    // + 1 = 11.
    if (size >= 10240) {
        // Computed in 64 bits; a figure beyond 32 bits (from 4 TiB on) is
        // spoken as the largest number.
        uint64_t kb = size / 1024 + 1;
        speak_num(kb > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(kb), SPEAK_AS_NUMBER);
        say("kilobait");
    } else {
        speak_num(static_cast<uint32_t>(size), SPEAK_AS_NUMBER);
        say("bait");
    }
    // No device takes a file whose length there does not fit its 32 bits.
    if (size > DEVICE_LENGTH_MAX) say("zu groß für tivox"_cp);
    say("Datum");
    speak_num(date_day(f.date), SPEAK_AS_NUMBER);
    speak_num(date_month(f.date), SPEAK_AS_NUMBER);
    speak_num(date_year(f.date), SPEAK_AS_YEAR);
    // INFO_NO_FILE has already returned above, so the last branch takes every remaining status. A
    // new status value needs a branch of its own here, or it is announced as a valid information
    // file.
    if (stat == INFO_PLAIN)
        say("keine tevox-Parameterdatei gefunden");
    else if (stat == INFO_STALE)
        say("teilweise gültige tevox-Parameterdatei gefunden"_cp);
    else
        say("gültige tevox-Parameterdatei gefunden"_cp);
    return 0;
}

// Speaks a phrase such as "2 Verzeichnisse und eine Datei". The counts come from get_file_num,
// which leaves out directories whose name starts with a dot. execute_line adds "gefunden"
// afterwards, so the phrase has to stay open at its end.
void speak_file_num() {
    int16_t v = 0, d = 0;
    get_file_num(&v, &d);
    if (v > 0) {
        if (v == 1) {
            say("ein Verzeichnis");
        } else {
            speak_num(static_cast<uint32_t>(v), SPEAK_AS_NUMBER);
            say("Verzeichnisse");
        }
        // Joins the two halves only when a file count follows.
        if (d > 0) say("und");
    }
    if (d > 0) {
        if (d == 1) {
            say("eine Datei");
        } else {
            speak_num(static_cast<uint32_t>(d), SPEAK_AS_NUMBER);
            say("Dateien");
        }
    }
    // Also reached in a folder that holds nothing but the parent entry, as that one is not
    // counted.
    if (v <= 0 && d <= 0) say("keine Datei");
}

// A line with umlauts or ß needs the _cp suffix, so that it reaches the console in code page 850.
void print_help() {
    static const char* const lines[] = {
        "\n\n\r**************** T I V O X C O M    Version 1.6 (2/2001) ********",
        "\n\r       ein Kommunikationsprogramm für tivox und PC\n\r"_cp,
        "\n\rANSCHLUSS: Schließen sie tivox an eine beliebige freie serielle "_cp,
        "\n\r           Schnittstelle (com1 bis com4, wenn vorhanden). Achten Sie",
        "\n\r           darauf, daß die Schnittstelle durch keinen Treiber belegt ist."_cp,
        "\n\rEINSTELLUNGEN: tivoxcom ermittelt selbständig die gewählte Schnittstelle und"_cp,
        "\n\r           stellt die Verbindung her. Es sind keine Einstellungen nötig."_cp,
        "\n\rWINDOWS NT: unter Windows NT bitte die benützte Schnittstelle beim"_cp,
        "\n\r           Aufruf von tivoxcom angeben, zB. 'tivoxcom.exe -1'.",
        "\n\rLAPTOPs:   bei Laptops wird manchmal Software-Handshake benötigt."_cp,
        "\n\r           Aufruf: 'tivoxcom -s' ",
        "\n\rMODUS:     tivoxcom arbeitet normalerweise im Textmodus, das heißt"_cp,
        "\n\r           es behandelt die Dateien wie Textdateien. Möchten Sie"_cp,
        "\n\r           jedoch binäre Daten bearbeiten, so können Sie tivoxcom"_cp,
        "\n\r           mit dem Parameter '-b' im Binärmodus aufrufen."_cp,
        "\n\rANSI:      möchten Sie Texte mit Windows-Programmen austauschen, so können"_cp,
        "\n\r           Sie mit dem Parameter '-w' den ANSI-Zeichenübersetzer einschalten."_cp,
        "\n\rBEDIENUNG: tivoxcom wird ausschließlich über tivox bedient. Von tivox aus"_cp,
        "\n\r           können direkt Dateien ausgewählt, gesendet oder geladen werden."_cp,
        "\n\rBEENDEN:   ESCape beendet tivoxcom, andere Tastendrücke werden ignoriert."_cp,
        "\n\rHANDSHAKE: für maximale Geschwindigkeit verwendet tivoxcom normalerweise "_cp,
        "\n\r           Hardware-Handshake. Stehen keine funktionsfähigen Handshakeleitungen"_cp,
        "\n\r           zur Verfügung, kann tivoxcom mit dem Parameter '-s' aufgerufen"_cp,
        "\n\r           werden. tivoxcom verwendet dann Software-Handshake.",
        "\n\r           tivox erkennt das verwendete Handshake automatisch.",
        "\n\r*****************************************************************\n\r",
    };
    // Passed as an argument, not as the format, so a percent sign in the help text would print as
    // it stands.
    for (const char* l : lines) cprintf("%s", l);
}

}  // namespace tivox
