// SPDX-License-Identifier: GPL-3.0-or-later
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
#include "comm/transfer/layout.h"
#include "comm/transfer/progress.h"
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
constexpr uint32_t NO_MARK = 0xFFFFFFFF;  // mark_r when no position mark is left

// Time limits, ms.
constexpr uint32_t SEND_MS = 500;
constexpr uint32_t ANSWER_MS = 500;
constexpr uint32_t REPORT_MS = 1000;
constexpr uint32_t DECIDE_FLASH_MS = 3000;
constexpr uint32_t DECIDE_RAM_MS = 10000;
constexpr uint32_t REORG_MS = 240000;

// What a file costs the device, as send_file1 sums it: its length and a
// directory entry, and for a file without a kept header its name besides;
// in working memory 12 bytes for each hypertext record, or 10 for a file
// without them.
constexpr uint64_t COST_ENTRY = 16;
constexpr uint64_t COST_NAME = 13;
constexpr uint64_t COST_RECORD = 12;
constexpr uint64_t COST_PLAIN = 10;

// Spoken kilobytes are 32-bit numbers; a larger figure is spoken as the largest.
uint32_t kb_figure(uint64_t kb) {
    return kb > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(kb);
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
    uint8_t rec[MARK_RECORD_LEN];
    if (!info || std::fread(rec + MARK_AT, 1, 4, info) != 4 ||
        std::fread(rec + MARK_CODE, 1, 1, info) != 1) {
        mark_r = NO_MARK;
        return;
    }
    mark_r = plat::le32(rec + MARK_AT);
    mark_c = rec[MARK_CODE];
}

// One sending of a file: its files, what the count found and what went out.
// Each step after the opening gives SEND_DONE to go on or the result that
// ends the transfer, so that run() closes, shows the cursor and says the
// result line in one place, however the transfer ends.
class Sending {
   public:
    Sending(const char* fname, uint8_t flash) : fname_(fname), flash_(flash) {}

    int run();

   private:
    // Sends `out` and takes the device's acknowledgement. False once the
    // failure is traced: `trace` for the send, + SEND_TRACE_ACK for the
    // answer, + SEND_TRACE_ODD for a wrong answer.
    static bool send_and_ack(int16_t trace);
    // Counts and opens the files; SEND_DONE, or the result that ends the
    // sending before anything was sent (its line is on the console).
    int open();
    int header();
    int decision();
    int hypertext();
    int data();
    // The line after the progress figure.
    void report(int ret);

    const char* fname_;
    uint8_t flash_;
    int stat_ = INFO_NO_FILE;
    char name1_[NAME_SIZE] = {};
    uint32_t len_ = 0;
    uint16_t nhyp_ = 0;
    dos_file data_, info_;
    uint32_t r1_ = 0;  // device position: the bytes sent so far
    HiddenCursor cursor_;
};

bool Sending::send_and_ack(int16_t trace) {
    uint8_t res = block_send(out, SEND_MS);
    if (res) {
        print_err(trace, res);
        return false;
    }
    res = block_empf(in, ANSWER_MS);
    if (res) {
        print_err(static_cast<int16_t>(trace + SEND_TRACE_ACK), res);
        return false;
    }
    if (!is_short(in, SB_ACK)) {
        print_err(static_cast<int16_t>(trace + SEND_TRACE_ODD), in[0]);
        return false;
    }
    return true;
}

int Sending::open() {
    if (huge_size(fname_)) {
        // Its length on the device could wrap in 32 bits: no device takes it.
        cprintf(" zu wenig Speicher!");
        return SEND_REFUSED;
    }
    uint64_t length = 0;
    stat_ = info_stat(fname_, name1_, &length, &nhyp_);
    if (stat_ == INFO_NO_FILE && brk) {
        // ESC during the count: nothing was sent.
        cprintf("%s", " Übertragung abgebrochen"_cp);
        return SEND_LINK;
    }
    if (length > DEVICE_LENGTH_MAX) {
        cprintf(" zu wenig Speicher!");
        return SEND_REFUSED;
    }
    len_ = static_cast<uint32_t>(length);

    // (A file the count could not read is not sent as an empty one.)
    if (stat_ != INFO_NO_FILE) data_ = dos_open(fname_, "rb");
    if (!data_) {
        cprintf("Datei %s nicht gefunden!", fname_);
        return SEND_NOT_FOUND;
    }
    if (stat_ >= INFO_STALE) {
        info_ = dos_open(name1_, "rb");
        if (!info_) {
            cprintf("Datei %s nicht gefunden!", fname_);
            return SEND_NOT_FOUND;
        }
        std::fseek(info_.get(), INFO_LENGTH, SEEK_SET);
    }
    return SEND_DONE;
}

int Sending::header() {
    start_long(out, LB_HEADER);
    if (stat_ == INFO_IN_STEP) {
        // What the information file kept of the header, bytes 2 to 19.
        // (Should it have shrunk since it was checked, what it still holds
        // goes out and the rest stays zero.)
        static_cast<void>(std::fread(out + HDR_KEPT, 1, HDR_KEPT_LEN, info_.get()));
        // The length and record count are those counted, which the blocks
        // below follow (the same as the stored ones while the file is in step).
        put_header_length(out, len_);
        put_header_records(out, nhyp_);
    } else if (stat_ == INFO_STALE) {
        // The stored date and tag (bytes 12 to 18), no records, no name.
        put_header_length(out, len_);
        std::fseek(info_.get(), INFO_DATE, SEEK_SET);
        static_cast<void>(std::fread(out + HDR_DATE, 1, HDR_FLASH - HDR_DATE, info_.get()));
    } else {
        put_header_length(out, len_);
        plat::put_le32(out + HDR_DATE, fdate(fname_));
        std::memcpy(out + HDR_PLAIN_TAG, PLAIN_TAG, HDR_PLAIN_TAG_LEN);
        for (unsigned k = 0; k < HDR_NAME_LEN && fname_[k]; ++k)
            out[HDR_NAME + k] = static_cast<uint8_t>(fname_[k]);
    }
    out[HDR_FLASH] = flash_;
    return send_and_ack(SEND_TRACE_HEADER) ? SEND_DONE : SEND_LINK;
}

// The device's decision on the header.
int Sending::decision() {
    uint8_t res = block_empf(in, flash_ ? DECIDE_FLASH_MS : DECIDE_RAM_MS);
    if (res) {
        if (flash_)
            print_err(SEND_TRACE_DECISION_FLASH, 0);
        else
            print_err(SEND_TRACE_DECISION_RAM, res);
        return SEND_LINK;
    }
    if (is_short(in, SB_REFUSE)) return SEND_REFUSED;
    if (!is_short(in, SB_GO)) {
        print_err(SEND_TRACE_DECISION_ODD, in[0]);
        return SEND_LINK;
    }
    if (switch_debug) cprintf("\n\rBlock 1 ok");
    return SEND_DONE;
}

// The hypertext records, when the information file is in step.
int Sending::hypertext() {
    std::memset(out, 0, BLOCK_SIZE);
    if (stat_ == INFO_IN_STEP) {
        uint32_t n = HYP_RECORD_LEN * nhyp_;
        if (n > 0) std::fseek(info_.get(), INFO_HEAD_LEN, SEEK_SET);
        while (n > 0) {
            std::memset(out, 0, BLOCK_SIZE);
            start_long(out, LB_HYPERTEXT);
            for (unsigned pos = BLK_CONTENT; pos < BLK_CONTENT_END && n > 0; ++pos) {
                int c = std::getc(info_.get());
                if (c == EOF) {
                    n = 0;
                    break;
                }
                out[pos] = static_cast<uint8_t>(c);
                --n;
            }
            if (!send_and_ack(SEND_TRACE_HYPERTEXT)) return SEND_LINK;
        }
    }
    if (switch_debug) cprintf("\n\rBlock 2 ok.");
    return SEND_DONE;
}

// The data in the device's form, with the position marks put back.
int Sending::data() {
    std::rewind(data_.get());
    FILE* df = data_.get();
    PcToDevice src(xfer_mode(), [df] { return std::getc(df); });
    cursor_.hide();
    cprintf("  0%%");
    backspace(4);
    uint32_t n = len_;
    uint8_t mark = 0;  // the second byte of an escape, still to go
    uint32_t mark_r = NO_MARK;
    uint8_t mark_c = 0;
    if (stat_ == INFO_IN_STEP) {
        std::fseek(info_.get(), static_cast<long>(info_marks_at(nhyp_)), SEEK_SET);
        next_mark(info_.get(), mark_r, mark_c);
    }
    while (n > 0) {
        start_long(out, LB_DATA);
        unsigned pos = BLK_CONTENT;
        for (; pos < BLK_CONTENT_END && n > 0; ++pos) {
            --n;
            if (mark != 0) {
                out[pos] = mark;
                mark = 0;
            } else if (r1_ == mark_r) {
                out[pos] = STREAM_ESC;
                mark = mark_c;
                next_mark(info_.get(), mark_r, mark_c);
            } else {
                out[pos] = device_byte(src, mark);
            }
            ++r1_;
        }
        std::memset(out + pos, 0, BLK_CONTENT_END - pos);
        if (n == 0) out[BLK_CODE] = LB_LAST_DATA;
        if (!send_and_ack(SEND_TRACE_DATA)) return SEND_LINK;
        cprintf("%3d", static_cast<int>(static_cast<uint64_t>(r1_) * 100u / len_));
        backspace(3);
    }
    return SEND_DONE;
}

void Sending::report(int ret) {
    uint32_t dt = d_time();
    if (dt == 0) dt = 1;
    if (ret == SEND_DONE) {
        cprintf(flash_ ? " gespeichert: " : " kopiert: ");
        cprintf(" %ld Byte in %ld.%lds (%.1fkB/s)", static_cast<long>(r1_),
                static_cast<long>(dt / 1000), static_cast<long>((dt / 100) % 10),
                static_cast<double>(r1_) / (dt * 1.024));
    } else if (ret == SEND_REFUSED) {
        cprintf(" zu wenig Speicher!");
    } else {
        cprintf("%s", " Übertragung abgebrochen"_cp);
    }
}

int Sending::run() {
    std::memset(out, 0, BLOCK_SIZE);
    if (int r = open(); r != SEND_DONE) return r;

    d_time();
    int ret = header();
    if (ret == SEND_DONE) ret = decision();
    if (ret == SEND_DONE) ret = hypertext();
    if (ret == SEND_DONE) ret = data();

    cursor_.show();
    info_.reset();
    data_.reset();
    report(ret);
    return ret;
}

}  // namespace

int send_file_to_tivox(const char* fname, uint8_t flash) {
    Sending s(fname, flash);
    return s.run();
}

int send_file1(int ind, uint8_t flash) {
    if (is_marked() == 0) {
        if (mark_edit(static_cast<int16_t>(ind), static_cast<uint8_t>(flash + 1)) == 0)
            return ASK_PUT;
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
            n += size + COST_ENTRY + COST_NAME;
            h += COST_PLAIN;
            continue;
        }
        char name1[NAME_SIZE];
        uint64_t nz = 0;
        uint16_t nh = 0;
        int stat = info_stat(name, name1, &nz, &nh);
        // ESC during the count: the program ends, nothing is asked.
        if (brk) return ASK_FAILED;
        if (stat == INFO_NO_FILE) continue;
        ++k;
        n += nz + COST_ENTRY;
        if (stat == INFO_IN_STEP) {
            h += COST_RECORD * nh;
        } else {
            n += COST_NAME;
            h += COST_PLAIN;
        }
    }

    // The device's free memory.
    std::memset(out, 0, BLOCK_SIZE);
    start_long(out, LB_MEM_QUERY);
    if (block_send(out, SEND_MS)) return ASK_FAILED;
    if (block_empf(in, ANSWER_MS) || !is_short(in, SB_ACK)) return ASK_FAILED;
    if (block_empf(in, REPORT_MS) || !is_long(in, LB_MEM_REPORT)) return ASK_FAILED;
    uint64_t ram = plat::le32(in + MEM_RAM);
    uint64_t free = plat::le32(in + MEM_FREE);
    uint64_t avail = plat::le32(in + MEM_AVAIL);

    if (flash == 1) {
        if (ram < h) say("zu wenig Speicher vorhanden");
        flag_flash_sort = n > free ? 1 : 0;
        if (free + avail < n) {
            say("zu wenig Fixspeicher vorhanden");
            speak_num(kb_figure(n / 1024 + 1), SPEAK_AS_NUMBER);
            say("kilobait benötigt"_cp);
            speak_num(kb_figure((free + avail) / 1024), SPEAK_AS_NUMBER);
            say("kilobait frei");
            return ASK_SPOKEN;
        }
    } else if (n + h > ram) {
        say("zu wenig Speicher vorhanden");
        speak_num(kb_figure((n + h) / 1024 + 1), SPEAK_AS_NUMBER);
        say("kilobait benötigt"_cp);
        speak_num(kb_figure(ram / 1024), SPEAK_AS_NUMBER);
        say("kilobait frei");
        return ASK_SPOKEN;
    }

    if (k == 0) {
        say("keine Datei gefunden, Menü Dateiverwaltung Empfangen"_cp);
        return ASK_SPOKEN;
    }
    if (k == 1) {
        say("eine Datei");
    } else {
        speak_num(static_cast<uint32_t>(k), SPEAK_AS_NUMBER);
        say("Dateien");
    }
    say(flash ? "vom Peh Zeh speichern?" : "vom Peh Zeh kopieren?");
    say("ja, nein, Abbruch?");
    return ASK_PUT;
}

namespace {

// Has the device reorganise its Fixspeicher. False (after its message) when
// that fails.
bool reorganise() {
    uint8_t res = send_short(out, SB_REORG, SEND_MS);
    if (res) {
        print_err(SEND_TRACE_REORG, res);
        return false;
    }
    res = block_empf(in, ANSWER_MS);
    if (res) {
        print_err(SEND_TRACE_REORG_ACK, res);
        return false;
    }
    if (!is_short(in, SB_ACK)) {
        print_err(SEND_TRACE_REORG_ODD, in[0]);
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
    if (!is_answer(in)) {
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
        if (!reorganise()) return SENT_NOT_REORG;
    }

    for (int16_t i = 0; i < flist_cnt && i < FLIST_SIZE; ++i) {
        FILE_LIST_STRUCT& e = flist[i];
        if (!e.mark) continue;
        const char* name = reinterpret_cast<const char*>(e.name);
        if (flag_loud) {
            say("Datei");
            parse_txt(name, reading::words);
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
            parse_txt(name, reading::words);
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
        speak_num(static_cast<uint32_t>(sent), SPEAK_AS_NUMBER);
        say("Dateien");
        say(flash ? "gespeichert" : "kopiert");
    }
    if (left == 1) {
        say("eine Datei bleibt markiert");
    } else if (left > 1) {
        speak_num(static_cast<uint32_t>(left), SPEAK_AS_NUMBER);
        say("Dateien bleiben markiert");
    }
    say("Menü Dateiverwaltung, Empfangen"_cp);
    return SENT;
}

}  // namespace tivox
