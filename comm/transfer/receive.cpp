// SPDX-License-Identifier: GPL-3.0-or-later
// Receiving a file from the device.
#include "comm/transfer/receive.h"

#include <cerrno>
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

namespace {

constexpr uint32_t SEND_LIMIT = 500;   // ms for each answer of the PC
constexpr uint32_t RECV_LIMIT = 1000;  // ms for each block of the device

// The refusal: RECV_REFUSED, or RECV_FAILED when it cannot be sent (trace
// `num`, 0).
int refuse(int16_t num) {
    if (send_short(out, SB_REFUSE, SEND_LIMIT)) {
        print_err(num, 0);
        return RECV_FAILED;
    }
    return RECV_REFUSED;
}

// Kilobytes of 1024 bytes, rounded up, without wrapping.
unsigned long long kbytes(unsigned long long x) {
    return (x + 1023) / 1024;
}

// Signs a DOS file name cannot hold besides control bytes and blanks.
bool forbidden_sign(uint8_t c) {
    return c < 0x20 || c == 0x7F || std::strchr("\"*+,./:;<=>?[\\]| ", c) != nullptr;
}

// DOS device names: with any extension they name the device, not a file
// (CON.TXT is the console), and no Windows share takes them.
bool device_name(const char* base) {
    static constexpr const char* devices[] = {"CON", "PRN", "AUX", "NUL", "CLOCK$"};
    for (const char* d : devices)
        if (std::strcmp(base, d) == 0) return true;
    return (std::strncmp(base, "COM", 3) == 0 || std::strncmp(base, "LPT", 3) == 0) &&
           base[3] >= '1' && base[3] <= '9' && base[4] == 0;
}

// A name for the console: control bytes shown as '?'.
void printable(const char* s, char shown[13]) {
    std::size_t i = 0;
    for (; i < 12 && s[i]; ++i) {
        auto c = static_cast<uint8_t>(s[i]);
        shown[i] = (c < 0x20 || c == 0x7F) ? '?' : s[i];
    }
    shown[i] = 0;
}

bool taken(const char* name12) {
    char dos[13];
    trimmed_name(name12, dos);
    // Anything of that name counts, a folder or a file this user may not
    // read included: a reception never writes over what is there.
    return dos_getattr(dos) >= 0;
}

// Gives name1 and name2 the counter i (1 to 9999) in their first eight
// characters, blanks there becoming '_'.
void number_names(char* name1, char* name2, unsigned i) {
    for (char* n : {name1, name2}) {
        for (int k = 0; k < 8; ++k)
            if (n[k] == ' ') n[k] = '_';
        n[7] = static_cast<char>('0' + i % 10);
        if (i >= 10) n[6] = static_cast<char>('0' + i / 10 % 10);
        if (i >= 100) n[5] = static_cast<char>('0' + i / 100 % 10);
        if (i >= 1000) n[4] = static_cast<char>('0' + i / 1000 % 10);
    }
}

// One reception: both files and what has been written.
class Reception {
   public:
    Reception() : dec_(xfer_mode()) {}

    int run();

   private:
    bool write_data(const uint8_t* b, unsigned n);
    bool write_info(const uint8_t* b, unsigned n);
    // A block of the device (trace num), and the acknowledgement (trace num);
    // RECV_STORED (go on), or RECV_FAILED once the failure is on the screen.
    int receive(int16_t num);
    int acknowledge(int16_t num);
    // Takes the data bytes of the block in `in`; false when a write failed.
    bool take_data();
    // Ends a reception whose write failed: no acknowledgement goes out, so
    // the device sees a failed transfer; the console says what failed.
    // RECV_FAILED.
    int write_failed();
    // Ends a reception whose link failed (`res`, the block result).
    // RECV_FAILED.
    int link_failed(uint8_t res);
    // The line that ends a reception that failed once the files were made;
    // `why` in code page 850.
    void not_received(const char* why);
    // Hands what the files' buffers hold to the system, so that a block is
    // in its files before the device is told it arrived.
    bool flush();
    // The recorded length in the information file, both files closed.
    bool finish();

    DeviceToPc dec_;
    dos_file data_, info_;
    // No information file for a name whose last character is already its I
    // (CONFIG.INI): both would be one file.
    bool with_info_ = true;
    char name1_[13] = {}, name2_[13] = {};
    char dos1_[13] = {}, dos2_[13] = {};
    uint32_t nz_ = 0, n_ = 0, nh_ = 0, len_ = 0;
    int err_ = 0;  // errno of the failed write
    HiddenCursor cursor_;
};

bool Reception::write_data(const uint8_t* b, unsigned n) {
    if (n == 0) return true;
    if (std::fwrite(b, 1, n, data_.get()) != n) {
        err_ = errno;
        return false;
    }
    len_ += n;
    return true;
}

bool Reception::write_info(const uint8_t* b, unsigned n) {
    if (!with_info_ || n == 0) return true;
    if (std::fwrite(b, 1, n, info_.get()) != n) {
        err_ = errno;
        return false;
    }
    return true;
}

bool Reception::flush() {
    for (FILE* f : {data_.get(), info_.get()}) {
        if (f && (std::fflush(f) != 0 || std::ferror(f))) {
            err_ = errno;
            return false;
        }
    }
    return true;
}

bool Reception::finish() {
    if (with_info_) {
        // The recorded length: the device position of the whole stream.
        uint8_t r1[4];
        plat::put_le32(r1, dec_.position());
        if (std::fseek(info_.get(), static_cast<long>(INFO_LENGTH), SEEK_SET) != 0 ||
            !write_info(r1, sizeof r1) || !flush())
            return false;
    }
    bool closed = std::fclose(data_.release()) == 0;
    if (info_) closed = std::fclose(info_.release()) == 0 && closed;
    if (!closed) {
        err_ = errno;
        return false;
    }
    dos_setattr(dos1_, FA_ARCH);
    if (with_info_) dos_setattr(dos2_, FA_ARCH);
    return true;
}

void Reception::not_received(const char* why) {
    cursor_.show();
    char shown[13];
    printable(dos1_, shown);
    cprintf("\n\rDatei '%s' nicht empfangen: %s\n\r", shown, why);
}

int Reception::link_failed(uint8_t res) {
    if (brk)
        not_received("abgebrochen!");
    else if (res & BLK_CRC)
        not_received("CRC-Empfangsfehler!");
    else
        not_received("Verbindung unterbrochen!");
    return RECV_FAILED;
}

int Reception::receive(int16_t num) {
    uint8_t res = block_empf(in, RECV_LIMIT);
    if (res) {
        print_err(num, res);
        return link_failed(res);
    }
    return RECV_STORED;
}

int Reception::acknowledge(int16_t num) {
    uint8_t res = send_short(out, SB_ACK, SEND_LIMIT);
    if (res) {
        print_err(num, res);
        return link_failed(res);
    }
    return RECV_STORED;
}

bool Reception::take_data() {
    for (unsigned k = 0; k < BLK_CONTENT_LEN && n_ > 0; ++k) {
        --n_;
        DeviceToPc::Out o = dec_.put(in[BLK_CONTENT + k]);
        if (o.mark) {
            uint8_t rec[MARK_RECORD_LEN];
            put_mark_record(rec, o.at, o.code);
            if (!write_info(rec, sizeof rec)) return false;
        }
        if (!write_data(o.pc, o.n)) return false;
    }
    return true;
}

int Reception::write_failed() {
    data_.reset();
    info_.reset();
    not_received(err_ == ENOSPC ? "Datenträger voll!"_cp : "Schreibfehler!"_cp);
    print_err(RECV_TRACE_WRITE, 0);
    return RECV_FAILED;
}

int Reception::run() {
    d_time();
    nz_ = header_length(in);
    nh_ = HYP_RECORD_LEN * header_records(in);

    // Space: computed wide, so that a length near 4 GiB is no small need.
    unsigned long long need = static_cast<unsigned long long>(nz_) + nh_ + 12;
    unsigned long long avail = 0;
    dos_dfree df;
    if (dos_getdfree(-1, &df) == 0)
        avail = static_cast<unsigned long long>(df.avail_clusters) * df.bytes_per_sector *
                df.sectors_per_cluster;
    if (need > avail) {
        cprintf_cp("\n\rzu wenig Speicher am PC: benötigt:%llukB  verfügbar:%llukB ", kbytes(need),
                   kbytes(avail));
        return refuse(RECV_TRACE_SPACE);
    }

    // Names. The device's name is only a name: one that could reach beyond
    // the current folder, or that DOS cannot hold, is refused. So is X.TVI:
    // it would be the information file of an X.TVD that is not there, which
    // the tidying at start deletes.
    if (!received_name(in + HDR_NAME, name1_) ||
        std::memcmp(name1_ + NAME_EXT, "TVI", NAME_EXT_LEN) == 0) {
        char raw[HDR_NAME_LEN + 1] = {};
        std::memcpy(raw, in + HDR_NAME, HDR_NAME_LEN);
        char shown[13];
        printable(raw, shown);
        cprintf_cp("\n\rungültiger Dateiname '%s': Datei abgelehnt\n\r", shown);
        return refuse(RECV_TRACE_NAME);
    }
    // A name whose last character is already the I of the information file's
    // name (CONFIG.INI) is stored as its data file alone.
    constexpr unsigned last = HDR_NAME_LEN - 1;
    with_info_ = name1_[last] != 'I';
    std::memcpy(name2_, name1_, sizeof name2_);
    name2_[last] = 'I';
    char asked[13];
    trimmed_name(name1_, asked);
    for (unsigned i = 1; taken(name1_) || (with_info_ && taken(name2_)); ++i) {
        if (i > 9999) {
            char shown[13];
            printable(asked, shown);
            cprintf_cp("\n\rkein freier Dateiname für '%s': Datei abgelehnt\n\r", shown);
            return refuse(RECV_TRACE_NAME);
        }
        number_names(name1_, name2_, i);
    }
    trimmed_name(name1_, dos1_);
    trimmed_name(name2_, dos2_);

    data_ = dos_open(dos1_, "wb");
    if (data_ && with_info_) info_ = dos_open(dos2_, "wb");
    if (!data_ || (with_info_ && !info_)) {
        data_.reset();
        info_.reset();
        return refuse(RECV_TRACE_NAME);
    }

    if (uint8_t res = send_short(out, SB_GO, SEND_LIMIT)) {
        print_err(RECV_TRACE_GO, res);
        return link_failed(res);
    }
    cprintf("\n\rDatei '%s' empfangen", name1_);

    // The information file: header text, header bytes 2 to 19; on disk
    // before the data, so that a reception that fails keeps it.
    if (!write_info(reinterpret_cast<const uint8_t*>(info_kng), INFO_KNG_LEN) ||
        !write_info(in + HDR_KEPT, HDR_KEPT_LEN) || !flush())
        return write_failed();

    // Hypertext phase; the first block of another kind is the first data
    // block. Every block is acknowledged once its bytes are in the files, so
    // that what the device was told arrived is there whatever ends the
    // program next, and a failed write leaves the device without the
    // acknowledgement.
    if (int r = receive(RECV_TRACE_FIRST)) return r;
    while (in[BLK_CODE] == LB_HYPERTEXT) {
        unsigned k = nh_ < BLK_CONTENT_LEN ? nh_ : BLK_CONTENT_LEN;
        if (!write_info(in + BLK_CONTENT, k) || !flush()) return write_failed();
        nh_ -= k;
        if (int r = acknowledge(RECV_TRACE_FIRST_ACK)) return r;
        if (int r = receive(RECV_TRACE_FIRST)) return r;
    }

    cursor_.hide();
    cprintf("   0%%");
    backspace(4);

    n_ = nz_;
    int16_t ack_num = RECV_TRACE_FIRST_ACK;
    while (in[BLK_CODE] == LB_DATA || in[BLK_CODE] == LB_LAST_DATA) {
        if (!take_data()) return write_failed();
        // The last block is acknowledged once both files are complete.
        if (in[BLK_CODE] != LB_DATA || n_ == 0) break;
        if (!flush()) return write_failed();
        if (int r = acknowledge(ack_num)) return r;
        if (int r = receive(RECV_TRACE_DATA)) return r;
        ack_num = RECV_TRACE_DATA_ACK;
        if (in[BLK_CODE] != LB_DATA && in[BLK_CODE] != LB_LAST_DATA) {
            // A block of another kind amid the data, while announced bytes
            // are missing, is a broken transfer, never a file received. It
            // is acknowledged as every block of the data phase is; the
            // partial files stay as after a link failure.
            if (int r = acknowledge(ack_num)) return r;
            print_err(RECV_TRACE_DATA, 0);
            not_received("unerwarteter Block!");
            return RECV_FAILED;
        }
        unsigned long long pct = (static_cast<unsigned long long>(nz_ - n_) * 100) / nz_;
        cprintf("%3d", static_cast<int>(pct));
        backspace(3);
    }
    // Right after the header a block of another kind ends the reception as
    // it stands (an empty file). Either way the recorded length is written
    // and both files are closed before the device hears that all arrived:
    // a failure there is no file received.
    if (!finish()) return write_failed();
    if (int r = acknowledge(ack_num)) return r;

    uint32_t dt = d_time();
    if (dt == 0) dt = 1;

    cursor_.show();
    cprintf("\rDatei '%s' empfangen: ", name1_);
    cprintf(" %lu Byte in %lu.%lus (%.1fkB/s)\n\r", static_cast<unsigned long>(nz_),
            static_cast<unsigned long>(dt / 1000), static_cast<unsigned long>((dt / 100) % 10),
            nz_ / (dt * 1.024));

    // The new file in the list, under the DOS name the view gives it.
    FILE_LIST_STRUCT f{};
    dos_find found;
    const char* listed =
        dos_findfirst(dos1_, &found, FA_HIDDEN | FA_SYSTEM) == 0 ? found.name : dos1_;
    std::memcpy(f.name, listed, sizeof f.name - 1);
    f.attr = FA_ARCH;
    f.mark = 0;
    f.size = len_;
    f.date = get_date();
    insert_flist(f);
    return RECV_STORED;
}

}  // namespace

int received_name(const uint8_t raw[12], char name1[13]) {
    // Name and extension as sent, each without its blanks at the end.
    char base[13] = {}, ext[13] = {};
    unsigned nb = 0, ne = 0;
    bool dot = false;
    unsigned k = 0;
    for (; k < HDR_NAME_LEN && raw[k]; ++k) {
        uint8_t c = raw[k];
        if (c == '.' && !dot) {
            dot = true;
            continue;
        }
        if (c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 0x20);
        (dot ? ext[ne++] : base[nb++]) = static_cast<char>(c);
    }
    while (nb > 0 && base[nb - 1] == ' ') base[--nb] = 0;
    while (ne > 0 && ext[ne - 1] == ' ') ext[--ne] = 0;
    if (nb == 0 || nb > NAME_BASE_LEN || ne > NAME_EXT_LEN || device_name(base)) return 0;
    for (unsigned i = 0; i < nb; ++i)
        if (forbidden_sign(static_cast<uint8_t>(base[i]))) return 0;
    for (unsigned i = 0; i < ne; ++i)
        if (forbidden_sign(static_cast<uint8_t>(ext[i]))) return 0;

    // The padded form: eight name characters, a dot, three extension ones.
    std::memset(name1, ' ', HDR_NAME_LEN);
    std::memcpy(name1, base, nb);
    name1[NAME_DOT] = '.';
    std::memcpy(name1 + NAME_EXT, ext, ne);
    name1[HDR_NAME_LEN] = 0;
    return 1;
}

void trimmed_name(const char* name12, char dos[13]) {
    unsigned n = 0;
    unsigned k = 0;
    for (; k < NAME_BASE_LEN && name12[k] && name12[k] != '.'; ++k)
        if (name12[k] != ' ') dos[n++] = name12[k];
    while (k < HDR_NAME_LEN && name12[k] && name12[k] != '.') ++k;
    if (k < HDR_NAME_LEN && name12[k] == '.') {
        unsigned dotpos = n;
        dos[n++] = '.';
        for (++k; k < HDR_NAME_LEN && name12[k]; ++k)
            if (name12[k] != ' ') dos[n++] = name12[k];
        if (n == dotpos + 1) --n;  // no extension: no dot
    }
    dos[n] = 0;
}

int empf_tivox_file() {
    Reception r;
    return r.run();
}

}  // namespace tivox
