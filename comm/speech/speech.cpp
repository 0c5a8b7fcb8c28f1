// SPDX-License-Identifier: GPL-3.0-or-later
// Speech requests to the device.
#include "comm/speech/speech.h"

#include <cstring>

#include "comm/state.h"
#include "link/block_codes.h"
#include "link/link.h"
#include "platform/bytes.h"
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
    if (!is_answer(r)) {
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

}  // namespace

int speak_txt(const char* txt, uint8_t mode) {
    uint8_t req[BLOCK_SIZE] = {};
    start_long(req,
               static_cast<uint8_t>(LB_SPEAK + (mode > SPEAK_MODE_LAST ? SPEAK_MODE_LAST : mode)));
    // At most 64 characters; a text of exactly 64 has no terminator in the block.
    for (unsigned i = 0; i < SPEAK_TEXT_LEN && txt[i]; ++i)
        req[SPEAK_TEXT + i] = static_cast<uint8_t>(txt[i]);
    return speak_request(req, false);
}

int speak_num(uint32_t n, uint8_t attr) {
    uint8_t req[BLOCK_SIZE] = {};
    start_long(req, LB_SPEAK_NUM);
    plat::put_le32(req + SPEAK_NUM_VALUE, n);
    req[SPEAK_NUM_FORMAT] = attr;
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

int parse_txt(const char* txt, uint8_t mode) {
    char buf[80];
    // A longer text is cut to the 79 characters the buffer holds.
    std::size_t n = 0;
    while (n < sizeof buf - 1 && txt[n]) {
        buf[n] = txt[n];
        ++n;
    }
    buf[n] = 0;
    if (mode < reading::kept_case)
        for (std::size_t i = 0; i < n; ++i)
            buf[i] = static_cast<char>(low_case(static_cast<uint8_t>(buf[i])));
    if (mode != reading::words) return speak_txt(buf, mode);

    // Words of letters are spoken, every other sign is spelled.
    std::size_t i = 0;
    while (i < n) {
        std::size_t j = i;
        while (j < n && is_char(static_cast<uint8_t>(buf[j]))) ++j;
        if (j > i) {
            char word[80];
            std::memcpy(word, buf + i, j - i);
            word[j - i] = 0;
            if (speak_txt(word, reading::words)) return 1;
            i = j;
        } else {
            char sign[2] = {buf[i], 0};
            if (speak_txt(sign, reading::spelled)) return 1;
            ++i;
        }
    }
    return 0;
}

void print_err(int16_t num, uint8_t code) {
    if (switch_debug) cprintf(" err%d:%x ", num, code);
}

}  // namespace tivox
