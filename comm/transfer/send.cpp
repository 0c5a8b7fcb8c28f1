// Copying and storing PC files in the device: the memory question, the
// reorganisation of the Fixspeicher and the transfer of one file in the
// device's form.
#include "comm/transfer/send.h"

#include <cstdio>
#include <cstring>

#include "comm/browser/file_list.h"
#include "comm/speech/speech.h"
#include "comm/state.h"
#include "comm/transfer/info.h"
#include "comm/transfer/translate.h"
#include "link/block_codes.h"
#include "link/link.h"
#include "platform/bytes.h"
#include "platform/cp850.h"
#include "platform/dos/dos.h"
#include "platform/platform.h"

namespace tivox {

uint8_t flag_flash_sort;

namespace {

constexpr unsigned NAME_SIZE = 13;        // 8.3 name and its terminator
constexpr unsigned CONTENT = 66;          // content bytes of a long block
constexpr uint32_t NO_MARK = 0xFFFFFFFF;  // mark_r when no position mark is left

// Time limits, ms.
constexpr uint32_t SEND_MS = 500;
constexpr uint32_t ANSWER_MS = 500;
constexpr uint32_t REPORT_MS = 1000;
constexpr uint32_t DECIDE_FLASH_MS = 3000;
constexpr uint32_t DECIDE_RAM_MS = 10000;
constexpr uint32_t REORG_MS = 240000;

// Spoken kilobytes are 32-bit numbers; a larger figure is spoken as the largest.
uint32_t kb_figure(uint64_t kb) {
    return kb > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(kb);
}

void set_short(uint8_t* b, uint8_t code) {
    b[0] = code;
    b[1] = static_cast<uint8_t>(~code);
}

// Files of 2^31 bytes or more: every PC byte is at most two on the device,
// so only below that size is the length on the device sure to fit the 32
// bits in which it is counted and sent in the header. Their size, or 0 for
// any other file.
constexpr uint64_t HUGE_FILE = 0x80000000ull;
uint64_t huge_size(const char* name) {
    dos_file f = dos_open(name, "rb");
    const int64_t size = f ? plat::host_file_size(f.get()) : -1;
    return size >= static_cast<int64_t>(HUGE_FILE) ? static_cast<uint64_t>(size) : 0;
}

// The next byte of the device's form that comes from the PC file (the
// second byte of an escape goes to `second`). A file that has ended gives
// 0x00: the length in the header has been counted, and the device gets it.
uint8_t device_byte(PcToDevice& enc, uint8_t& second) {
    uint8_t dev[2] = {};
    int n = enc.next(dev);
    if (n == 0) return 0x00;
    if (n == 2) second = dev[1];
    return dev[0];
}

// Reads the next position-mark record; none left gives NO_MARK.
void next_mark(FILE* info, uint32_t& mark_r, uint8_t& mark_c) {
    uint8_t rec[5];
    if (!info || std::fread(rec, 1, 4, info) != 4 || std::fread(rec + 4, 1, 1, info) != 1) {
        mark_r = NO_MARK;
        return;
    }
    mark_r = plat::le32(rec);
    mark_c = rec[4];
}

// Sends `out` and takes the device's acknowledgement. False when that fails,
// with the trace number of the failing step in `num` (`first` for the send,
// + 1 for the answer, + 2 for a wrong answer) and its second value in `code`.
bool send_and_ack(int16_t first, int16_t& num, uint8_t& code) {
    uint8_t res = block_send(out, SEND_MS);
    if (res) {
        num = first;
        code = res;
        return false;
    }
    res = block_empf(in, ANSWER_MS);
    if (res) {
        num = static_cast<int16_t>(first + 1);
        code = res;
        return false;
    }
    if (!is_short(in, SB_ACK)) {
        num = static_cast<int16_t>(first + 2);
        code = in[0];
        return false;
    }
    return true;
}

}  // namespace

int send_file_to_tivox(const char* fname, uint8_t flash) {
    std::memset(out, 0, BLOCK_SIZE);
    if (huge_size(fname)) {
        // Its length on the device could wrap in 32 bits: no device takes it.
        cprintf(" zu wenig Speicher!");
        return SEND_REFUSED;
    }
    char name1[NAME_SIZE] = {};
    uint64_t length = 0;
    uint16_t nhyp = 0;
    int stat = info_stat(fname, name1, &length, &nhyp);
    if (stat == 0 && brk) {
        // ESC during the count: nothing was sent.
        cprintf("%s", " Übertragung abgebrochen"_cp);
        return SEND_LINK;
    }
    if (length > DEVICE_LENGTH_MAX) {
        cprintf(" zu wenig Speicher!");
        return SEND_REFUSED;
    }
    const auto len = static_cast<uint32_t>(length);

    // (A file the count could not read is not sent as an empty one.)
    dos_file data;
    if (stat != 0) data = dos_open(fname, "rb");
    if (!data) {
        cprintf("Datei %s nicht gefunden!", fname);
        return SEND_NOT_FOUND;
    }
    dos_file info;
    if (stat >= 2) {
        info = dos_open(name1, "rb");
        if (!info) {
            cprintf("Datei %s nicht gefunden!", fname);
            return SEND_NOT_FOUND;
        }
        std::fseek(info.get(), 25, SEEK_SET);
    }

    int ret = SEND_DONE;
    bool hidden = false;
    uint32_t r1 = 0;
    d_time();

    int16_t num = 0;
    uint8_t code = 0;

    // The header.
    out[0] = 0x00;
    out[1] = LB_HEADER;
    if (stat == 3) {
        // (Should the information file have shrunk since it was checked,
        // what it still holds goes out and the rest stays zero.)
        static_cast<void>(std::fread(out + 2, 1, 18, info.get()));
        // The length and record count are those counted, which the blocks
        // below follow (the same as the stored ones while the file is in step).
        plat::put_le32(out + 2, len);
        plat::put_le16(out + 6, nhyp);
    } else if (stat == 2) {
        plat::put_le32(out + 2, len);
        std::fseek(info.get(), 35, SEEK_SET);
        static_cast<void>(std::fread(out + 12, 1, 7, info.get()));
    } else {
        plat::put_le32(out + 2, len);
        plat::put_le32(out + 12, fdate(fname));
        out[16] = 0x20;
        out[17] = 0x02;
        out[18] = 0x00;
        for (unsigned k = 0; k < NAME_SIZE - 1 && fname[k]; ++k)
            out[20 + k] = static_cast<uint8_t>(fname[k]);
    }
    out[19] = flash;

    if (!send_and_ack(21, num, code)) {
        print_err(num, code);
        ret = SEND_LINK;
        goto done;
    }

    // The device's decision.
    {
        uint8_t res = block_empf(in, flash ? DECIDE_FLASH_MS : DECIDE_RAM_MS);
        if (res) {
            if (flash)
                print_err(24, 0);
            else
                print_err(25, res);
            ret = SEND_LINK;
            goto done;
        }
        if (is_short(in, SB_REFUSE)) {
            ret = SEND_REFUSED;
            goto done;
        }
        if (!is_short(in, SB_GO)) {
            print_err(26, in[0]);
            ret = SEND_LINK;
            goto done;
        }
        if (switch_debug) cprintf("\n\rBlock 1 ok");
    }

    // Hypertext records.
    std::memset(out, 0, BLOCK_SIZE);
    if (stat == 3) {
        uint32_t n = 8u * nhyp;
        if (n > 0) std::fseek(info.get(), 43, SEEK_SET);
        while (n > 0) {
            std::memset(out, 0, BLOCK_SIZE);
            out[1] = LB_HYPERTEXT;
            for (unsigned pos = 2; pos < CONTENT && n > 0; ++pos) {
                int c = std::getc(info.get());
                if (c == EOF) {
                    n = 0;
                    break;
                }
                out[pos] = static_cast<uint8_t>(c);
                --n;
            }
            if (!send_and_ack(27, num, code)) {
                print_err(num, code);
                ret = SEND_LINK;
                goto done;
            }
        }
    }
    if (switch_debug) cprintf("\n\rBlock 2 ok.");

    // The data in the device's form, with the position marks put back.
    {
        std::rewind(data.get());
        FILE* df = data.get();
        PcToDevice src(xfer_mode(), [df] { return std::getc(df); });
        _setcursortype(_NOCURSOR);
        hidden = true;
        cprintf("  0%%");
        backspace(4);
        uint32_t n = len;
        uint8_t mark = 0;
        uint32_t mark_r = NO_MARK;
        uint8_t mark_c = 0;
        if (stat == 3) {
            std::fseek(info.get(), static_cast<long>(43 + 8ul * nhyp), SEEK_SET);
            next_mark(info.get(), mark_r, mark_c);
        }
        while (n > 0) {
            out[0] = 0x00;
            out[1] = LB_DATA;
            unsigned pos = 2;
            for (; pos < CONTENT && n > 0; ++pos) {
                --n;
                if (mark != 0) {
                    out[pos] = mark;
                    mark = 0;
                } else if (r1 == mark_r) {
                    out[pos] = 0x00;
                    mark = mark_c;
                    next_mark(info.get(), mark_r, mark_c);
                } else {
                    out[pos] = device_byte(src, mark);
                }
                ++r1;
            }
            std::memset(out + pos, 0, CONTENT - pos);
            if (n == 0) out[1] = LB_LAST_DATA;
            if (!send_and_ack(30, num, code)) {
                print_err(num, code);
                ret = SEND_LINK;
                goto done;
            }
            cprintf("%3d", static_cast<int>(static_cast<uint64_t>(r1) * 100u / len));
            backspace(3);
        }
    }

done:
    if (hidden) _setcursortype(_NORMALCURSOR);
    info.reset();
    data.reset();
    uint32_t dt = d_time();
    if (dt == 0) dt = 1;
    if (ret == SEND_DONE) {
        cprintf(flash ? " gespeichert: " : " kopiert: ");
        cprintf(" %ld Byte in %ld.%lds (%.1fkB/s)", static_cast<long>(r1),
                static_cast<long>(dt / 1000), static_cast<long>((dt / 100) % 10),
                static_cast<double>(r1) / (dt * 1.024));
    } else if (ret == SEND_REFUSED) {
        cprintf(" zu wenig Speicher!");
    } else {
        cprintf("%s", " Übertragung abgebrochen"_cp);
    }
    return ret;
}

int send_file1(int ind, uint8_t flash) {
    if (is_marked() == 0) {
        if (mark_edit(static_cast<int16_t>(ind), static_cast<uint8_t>(flash + 1)) == 0) return 0;
    }

    // What the marked files need on the device, summed without wrapping.
    uint64_t n = 0, h = 0;
    int k = 0;
    for (int16_t i = 0; i < flist_cnt && i < FLIST_SIZE; ++i) {
        if (!flist[i].mark) continue;
        const char* name = reinterpret_cast<const char*>(flist[i].name);
        if (uint64_t size = huge_size(name)) {
            // Not counted byte by byte: at least its size, as a plain file.
            ++k;
            n += size + 16 + 13;
            h += 10;
            continue;
        }
        char name1[NAME_SIZE];
        uint64_t nz = 0;
        uint16_t nh = 0;
        int stat = info_stat(name, name1, &nz, &nh);
        // ESC during the count: the program ends, nothing is asked.
        if (brk) return 2;
        if (stat == 0) continue;
        ++k;
        n += nz + 16;
        if (stat == 3) {
            h += 12ull * nh;
        } else {
            n += 13;
            h += 10;
        }
    }

    // The device's free memory.
    std::memset(out, 0, BLOCK_SIZE);
    out[1] = LB_MEM_QUERY;
    if (block_send(out, SEND_MS)) return 2;
    if (block_empf(in, ANSWER_MS) || !is_short(in, SB_ACK)) return 2;
    if (block_empf(in, REPORT_MS) || in[0] != 0x00 || in[1] != LB_MEM_REPORT) return 2;
    uint64_t ram = plat::le32(in + 2);
    uint64_t free = plat::le32(in + 6);
    uint64_t avail = plat::le32(in + 10);

    if (flash == 1) {
        if (ram < h) say("zu wenig Speicher vorhanden");
        flag_flash_sort = n > free ? 1 : 0;
        if (free + avail < n) {
            say("zu wenig Fixspeicher vorhanden");
            speak_num(kb_figure(n / 1024 + 1), 0);
            say("kilobait benötigt"_cp);
            speak_num(kb_figure((free + avail) / 1024), 0);
            say("kilobait frei");
            return 1;
        }
    } else if (n + h > ram) {
        say("zu wenig Speicher vorhanden");
        speak_num(kb_figure((n + h) / 1024 + 1), 0);
        say("kilobait benötigt"_cp);
        speak_num(kb_figure(ram / 1024), 0);
        say("kilobait frei");
        return 1;
    }

    if (k == 0) {
        say("keine Datei gefunden, Menü Dateiverwaltung Empfangen"_cp);
        return 1;
    }
    if (k == 1) {
        say("eine Datei");
    } else {
        speak_num(static_cast<uint32_t>(k), 0);
        say("Dateien");
    }
    say(flash ? "vom Peh Zeh speichern?" : "vom Peh Zeh kopieren?");
    say("ja, nein, Abbruch?");
    return 0;
}

namespace {

// Has the device reorganise its Fixspeicher. False (after its message) when
// that fails.
bool reorganise() {
    set_short(out, SB_REORG);
    uint8_t res = block_send(out, SEND_MS);
    if (res) {
        print_err(11, res);
        return false;
    }
    res = block_empf(in, ANSWER_MS);
    if (res) {
        print_err(12, res);
        return false;
    }
    if (!is_short(in, SB_ACK)) {
        print_err(13, in[0]);
        return false;
    }
    cprintf("\n\rFixspeicher neu ordnen!");
    res = block_empf(in, REORG_MS);
    if (res & BLK_FAIL) {
        cprintf("Fixspeicher ordnen:Time-Out!(Empfang)");
        return false;
    }
    if (res & BLK_CRC) {
        cprintf("Fixspeicher ordnen:CRC-Empfangsfehler!");
        return false;
    }
    if (in[0] != SB_ACK && in[1] != static_cast<uint8_t>(~in[0])) {
        cprintf("Fixspeicher ordnen:Antwort %x", in[0]);
        return false;
    }
    cprintf("\r                         \r");
    return true;
}

}  // namespace

int send_file2(uint8_t flash) {
    int sent = 0;
    if (flash == 1 && flag_flash_sort) {
        if (!reorganise()) return 2;
    }

    for (int16_t i = 0; i < flist_cnt && i < FLIST_SIZE; ++i) {
        FILE_LIST_STRUCT& e = flist[i];
        if (!e.mark) continue;
        const char* name = reinterpret_cast<const char*>(e.name);
        if (flag_loud) {
            say("Datei");
            parse_txt(name, 0);
            say(flash ? "speichern" : "kopieren");
        }
        cprintf("\n\rDatei \"%s\" ", name);
        int r = send_file_to_tivox(name, flash);
        if (r == SEND_DONE) {
            e.mark = 0;
            ++sent;
        } else if (r == SEND_NOT_FOUND) {
            // Not sent, and not there to send: the mark goes, the user hears it.
            e.mark = 0;
            say("Datei");
            parse_txt(name, 0);
            say("nicht gefunden");
        } else if (r == SEND_REFUSED) {
            say("zu wenig Speicher, Übertragung abgebrochen"_cp);
            break;
        } else {
            say("Übertragungsfehler"_cp);
            break;
        }
    }
    cprintf("\n\r");

    int16_t left = is_marked();
    if (sent > 1) {
        speak_num(static_cast<uint32_t>(sent), 0);
        say("Dateien");
        say(flash ? "gespeichert" : "kopiert");
    }
    if (left == 1) {
        say("eine Datei bleibt markiert");
    } else if (left > 1) {
        speak_num(static_cast<uint32_t>(left), 0);
        say("Dateien bleiben markiert");
    }
    say("Menü Dateiverwaltung, Empfangen"_cp);
    return 1;
}

}  // namespace tivox
