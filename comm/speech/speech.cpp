// Speech requests to the device and the sentences that describe the file list.
#include "comm/speech/speech.h"

#include <cstring>

#include "comm/browser/file_list.h"
#include "comm/remote/remote.h"
#include "comm/transfer/info.h"
#include "link/link.h"
#include "platform/cp850.h"
#include "platform/platform.h"

namespace tivox {

namespace {

// Waits for one answer of the device to a speech request (`number`: the
// number request, which does not look at brk). 0 when it is acceptable.
int speak_reply(uint32_t limit, bool number) {
    uint8_t r[BLOCK_SIZE] = {};
    uint8_t res = block_empf(r, limit);
    if (!number && brk) return 1;
    if (res & BLK_FAIL) {
        cprintf("speak_txt:Time-Out!(Empfang)");
        return 1;
    }
    if (res & BLK_CRC) {
        cprintf("speak_txt:CRC-Empfangsfehler!");
        return 1;
    }
    // The acknowledgement, or any short block with its complement.
    if (r[0] != 0xF1 && r[1] != static_cast<uint8_t>(~r[0])) {
        cprintf("speak_txt:Antwort %x", r[0]);
        return 1;
    }
    return 0;
}

// Sends a request block and waits for both answers: received, then spoken.
int speak_request(uint8_t* req, bool number) {
    if (block_send(req, 500)) {
        if (switch_debug)
            cprintf(number ? "\n\rspeak_num: Sendefehler" : "\n\rspeak_txt: Sendefehler");
        return 1;
    }
    if (speak_reply(500, number)) return 1;
    if (speak_reply(20000, number)) return 1;
    return 0;
}

void say(const char* txt) {
    speak_txt(txt, 0);
}

}  // namespace

int speak_txt(const char* txt, uint8_t spell) {
    uint8_t req[BLOCK_SIZE] = {};
    req[0] = 0x00;
    req[1] = static_cast<uint8_t>(0x06 + (spell > 3 ? 3 : spell));
    // At most 64 characters; a text of exactly 64 has no terminator in the block.
    for (unsigned i = 0; i < 64 && txt[i]; ++i) req[2 + i] = static_cast<uint8_t>(txt[i]);
    return speak_request(req, false);
}

int speak_num(uint32_t n, uint8_t attr) {
    uint8_t req[BLOCK_SIZE] = {};
    req[0] = 0x00;
    req[1] = 0x0F;
    req[2] = static_cast<uint8_t>(n);
    req[3] = static_cast<uint8_t>(n >> 8);
    req[4] = static_cast<uint8_t>(n >> 16);
    req[5] = static_cast<uint8_t>(n >> 24);
    req[6] = attr;
    return speak_request(req, true);
}

uint8_t low_case(uint8_t c) {
    if (c >= 0x41 && c <= 0x5A) return static_cast<uint8_t>(c + 0x20);
    if (c == 0x8E) return 0x84;  // Ä
    if (c == 0x99) return 0x94;  // Ö
    if (c == 0x9A) return 0x81;  // Ü
    return c;
}

uint8_t is_char(uint8_t c) {
    return (c >= 0x41 && c <= 0x5A) || (c >= 0x61 && c <= 0x7A);
}

int parse_txt(const char* txt, uint8_t spell) {
    char buf[80];
    // A longer text is cut to the 79 characters the buffer holds.
    std::size_t n = 0;
    while (n < sizeof buf - 1 && txt[n]) {
        buf[n] = txt[n];
        ++n;
    }
    buf[n] = 0;
    if (spell < 3)
        for (std::size_t i = 0; i < n; ++i)
            buf[i] = static_cast<char>(low_case(static_cast<uint8_t>(buf[i])));
    if (spell != 0) return speak_txt(buf, spell);

    // Words of letters are spoken, every other sign is spelled.
    std::size_t i = 0;
    while (i < n) {
        std::size_t j = i;
        while (j < n && is_char(static_cast<uint8_t>(buf[j]))) ++j;
        if (j > i) {
            char word[80];
            std::memcpy(word, buf + i, j - i);
            word[j - i] = 0;
            if (speak_txt(word, 0)) return 1;
            i = j;
        } else {
            char sign[2] = {buf[i], 0};
            if (speak_txt(sign, 1)) return 1;
            ++i;
        }
    }
    return 0;
}

int speak_fname(int16_t* d, uint8_t spell) {
    if (*d < 0) {
        *d = 0;
        say("keine weitere Datei");
        return 1;
    }
    if (*d >= flist_cnt) {
        *d = static_cast<int16_t>(*d - 1);
        say("keine weitere Datei");
        return 2;
    }
    const FILE_LIST_STRUCT& f = flist[*d];
    // The name as a string of its own: the list's 13 bytes need not end in 0.
    char name[sizeof f.name + 1] = {};
    std::memcpy(name, f.name, sizeof f.name);
    if (std::strcmp(name, "..") == 0) {
        say("übergeordnetes Verzeichnis"_cp);
        return 0;
    }
    if (f.attr & 0x10) say("Verzeichnis");
    parse_txt(name, spell);
    if (f.mark) say(" ist markiert");
    return 0;
}

int speak_par(int16_t* d) {
    int r = speak_fname(d, 0);
    if (r) return r;
    const FILE_LIST_STRUCT& f = flist[*d];
    if (f.attr & 0x10) return 0;

    char name[sizeof f.name + 1] = {};
    std::memcpy(name, f.name, sizeof f.name);
    char name1[13] = {};
    uint32_t size = 0;
    uint16_t nhyp = 0;
    int stat = info_stat(name, name1, &size, &nhyp);
    if (stat == 0) {
        say("Datei nicht gefunden");
        return 0;
    }
    say("Größe"_cp);
    if (size >= 10240) {
        speak_num(size / 1024 + 1, 0);
        say("kilobait");
    } else {
        speak_num(size, 0);
        say("bait");
    }
    say("Datum");
    speak_num(f.date & 0xFF, 0);
    speak_num((f.date >> 8) & 0xFF, 0);
    speak_num(f.date >> 16, 2);
    if (stat == 1)
        say("keine tevox-Parameterdatei gefunden");
    else if (stat == 2)
        say("teilweise gültige tevox-Parameterdatei gefunden"_cp);
    else
        say("gültige tevox-Parameterdatei gefunden"_cp);
    return 0;
}

void speak_file_num() {
    int16_t v = 0, d = 0;
    get_file_num(&v, &d);
    if (v > 0) {
        if (v == 1) {
            say("ein Verzeichnis");
        } else {
            speak_num(static_cast<uint32_t>(v), 0);
            say("Verzeichnisse");
        }
        if (d > 0) say("und");
    }
    if (d > 0) {
        if (d == 1) {
            say("eine Datei");
        } else {
            speak_num(static_cast<uint32_t>(d), 0);
            say("Dateien");
        }
    }
    if (v <= 0 && d <= 0) say("keine Datei");
}

void print_err(int16_t num, uint8_t code) {
    if (switch_debug) cprintf(" err%d:%x ", num, code);
}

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
    for (const char* l : lines) cprintf("%s", l);
}

}  // namespace tivox
