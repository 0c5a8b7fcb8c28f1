// SPDX-License-Identifier: GPL-3.0-or-later
// The device side of tivoxcom's conversation.
#include "device/comm_device.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "device/block_codes.h"
#include "device/file_layout.h"
#include "device/i18n.h"
#include "platform/bytes.h"
#include "platform/cp850.h"

namespace vdev {

namespace {

// Both limits belong to answer_blocks(). The longer one covers a single wait: the flag that
// selects it is cleared as soon as recv_block() returns.
constexpr uint32_t PC_BLOCK_MS = 5000;         // the PC's next block after one of ours
constexpr uint32_t AFTER_WITHHELD_MS = 25000;  // the PC waits 20 s for a withheld "spoken"

constexpr uint32_t PC_ACK_MS = 2000;       // the PC acknowledges our block (it takes 500 ms)
constexpr uint32_t PC_DECISION_MS = 5000;  // the PC decides on our file header

// A result of the transfer steps besides DEV_OK and DEV_FAIL: a fault made the
// device fall silent there.
constexpr int SILENCED = -1;

// The reading mode is part of the code, so four codes in a row count as speech. The number request
// 0x0F lies outside that range and has its own test.
bool is_speech(const Block& b) {
    return b[0] == 0x00 && b[1] >= LB_SPEAK && b[1] <= LB_SPEAK_LAST;
}
bool is_number(const Block& b) {
    return is_long(b.data(), LB_SPEAK_NUM);
}
// The complement is cut back to eight bits because ~ works on int: 0xFA becomes 0xFFFFFF05 and is
// stored as 0x05. is_short() makes the same cut, so the two must stay alike.
Block short_block(uint8_t code) {
    Block b{};
    b[0] = code;
    b[1] = static_cast<uint8_t>(~code);
    return b;
}
bool is_file_block(const Block& b) {
    return is_long(b.data(), LB_HYPERTEXT) || is_long(b.data(), LB_DATA) ||
           is_long(b.data(), LB_LAST_DATA);
}

// Text form for the log and the odd list. A long block shows its first six bytes, a short one both
// of its two. The four-character buffer holds exactly a space, two digits and the terminator.
std::string hex_block(const Block& b) {
    unsigned n = is_long_frame(b[0]) ? 6 : 2;
    std::string s;
    char h[4];
    for (unsigned i = 0; i < n; ++i) {
        std::snprintf(h, sizeof h, i ? " %02X" : "%02X", b[i]);
        s += h;
    }
    return s;
}

}  // namespace

// Zero values are left out: number 1999 with format 2 gives "#1999/2", with format 0 just "#1999";
// a text in mode 1 ends in "/1", in mode 0 it stands alone.
std::string Heard::str() const {
    if (number) {
        std::string s = "#" + std::to_string(value);
        if (format) s += "/" + std::to_string(format);
        return s;
    }
    std::string s = cp850::to_utf8(text);
    if (mode) s += "/" + std::to_string(mode);
    return s;
}

std::vector<std::string> CommDevice::heard_str() const {
    std::vector<std::string> v;
    v.reserve(heard_.size());
    for (const Heard& h : heard_) v.push_back(h.str());
    return v;
}

// Expects a block that passed is_speech() or is_number(); anything that is no number is read as a
// text. The mode is the distance from the first speech code, so 0x08 gives 2.
void CommDevice::record(const Block& b) {
    Heard h;
    if (is_number(b)) {
        h.number = true;
        h.value = plat::le32(&b[SPEAK_NUM_VALUE]);
        h.format = b[SPEAK_NUM_FORMAT];
    } else {
        h.mode = static_cast<uint8_t>(b[1] - LB_SPEAK);
        // Up to 64 characters; a full block has no terminator.
        for (unsigned i = SPEAK_TEXT; i < SPEAK_TEXT_END && b[i]; ++i)
            h.text.push_back(static_cast<char>(b[i]));
    }
    heard_.push_back(h);
    if (on_heard) on_heard(heard_.back());
}

// Reached from serve() and again from run() for the same script, so the flag makes sure that the
// callback runs once per device.
void CommDevice::finish_script() {
    if (done_called_) return;
    done_called_ = true;
    link.log("script played");
    if (on_script_done) on_script_done();
}

// Answers a PC block with `code`, or with the wrong answer a fault asks for.
// DEV_OK, DEV_FAIL, or 1 when the wrong answer went out.
Task<int> CommDevice::answer(uint8_t code, Asked what) {
    // Takes the first queued wrong answer whose target fits and leaves the others in their order.
    // One meant for the closing block therefore waits while speech requests pass, and a block
    // asked as Asked::other is met by T::any alone.
    auto it = wrong_acks_.begin();
    while (it != wrong_acks_.end()) {
        using T = CommStep::AckTarget;
        if (it->target == T::any || (it->target == T::closing && what == Asked::closing) ||
            (it->target == T::speech && what == Asked::speech))
            break;
        ++it;
    }
    if (it != wrong_acks_.end()) {
        Block w = it->bytes;
        // Kept for answer_blocks(), which looks at these bytes to decide whether "spoken" still
        // follows.
        last_wrong_ = w;
        wrong_acks_.erase(it);
        link.log("answers wrongly");
        int r = co_await link.send_block(w);
        if (r != DEV_OK) co_return r;
        // A script may ask for an answer that happens to be the right one, such as F1 0E where F1
        // was due. The PC cannot tell the difference, so this counts as DEV_OK.
        bool same = w[0] == code && w[1] == static_cast<uint8_t>(~code);
        co_return same ? DEV_OK : 1;
    }
    int r = co_await link.send_short(code);
    co_return r;
}

// answer_blocks() gives up at many places. This wrapper is where a half-received file is reported
// as failed for all of them, so new exits with false need no clean-up of their own.
Task<bool> CommDevice::answer_pc(bool key_event) {
    bool ok = co_await answer_blocks(key_event);
    if (!ok && incoming_.active) drop_incoming("the link broke off");
    co_return ok;
}

// Serves the PC's blocks until this exchange is over. True means the link stands: the plain
// acknowledgement came (key_event false), the closing block was acknowledged, or the PC decided on
// a header. False means that serve() must give up this link.
Task<bool> CommDevice::answer_blocks(bool key_event) {
    for (;;) {
        // The script only arms the silence. It takes effect here, after the device's next block
        // went out and before the PC's reply is read. Even a limited silence ends with false, so
        // the device then waits for a new set-up.
        if (silent_pending_) {
            silent_pending_ = false;
            if (silent_ms_ == 0) {
                link.log("falls silent for good");
                link.faults.silent = true;
            } else {
                link.log("silent for " + std::to_string(silent_ms_) + " ms");
                co_await link.sleep_ms(silent_ms_);
            }
            co_return false;
        }
        Block b{};
        int r = co_await link.recv_block(b, withheld_done_ ? AFTER_WITHHELD_MS : PC_BLOCK_MS);
        withheld_done_ = false;
        if (r != DEV_OK) {
            link.log(r == DEV_CRC ? "damaged block from the PC" : "no block from the PC");
            co_return false;
        }
        // Only the first byte is compared, without a complement as is_short() would demand. The
        // false takes control back to run(), which waits for the PC again.
        if (b[0] == SB_SETUP) {
            link.log("the PC sets the link up anew");
            co_return false;
        }
        if (is_short(b.data(), SB_ACK)) {
            // The PC has our block; a key command goes on until the closing block.
            if (!key_event) co_return true;
            continue;
        }
        if (is_speech(b) || is_number(b)) {
            record(b);
            int a = co_await answer(SB_ACK, Asked::speech);
            // Only a result of 1 makes last_wrong_ meaningful. Example: F1 00 passes by its first
            // byte and F3 0C by its complement, so "spoken" still follows; 12 34 is neither, and
            // the loop goes back to reading.
            if (a == DEV_FAIL) co_return false;
            // A wrong answer that the PC cannot take (neither 0xF1 nor a short
            // block) ends its request there: no "spoken" follows.
            if (a == 1 && last_wrong_[0] != SB_ACK &&
                last_wrong_[1] != static_cast<uint8_t>(~last_wrong_[0]))
                continue;
            // A counter, not a flag: two such fault steps withhold two answers. The PC still has
            // its acknowledgement, so it sits out its own time limit, and the next wait here must
            // be longer.
            if (no_done_) {
                --no_done_;
                withheld_done_ = true;
                link.log("withholds \"spoken\"");
                continue;
            }
            // Spoken.
            int spoken = co_await link.send_short(SB_DONE);
            if (spoken != DEV_OK) co_return false;
            continue;
        }
        if (is_short(b.data(), SB_DONE)) {
            // Counted before the answer goes out, so that serve() sees the command as closed even
            // when the answer is wrong or fails to get through.
            ++closings;
            // Dropped here under its own reason. Afterwards nothing is active, so answer_pc() does
            // not report the same file a second time.
            if (incoming_.active) drop_incoming("the command ended first");
            int a = co_await answer(SB_ACK, Asked::closing);
            // The PC drops the link after anything but the acknowledgement.
            co_return a == DEV_OK;
        }
        if (b[0] == SB_GO || b[0] == SB_REFUSE) {
            // The PC's answer to a file header: nothing to acknowledge.
            odd.push_back(hex_block(b));
            co_return true;
        }
        // The transfer steps share this result: DEV_OK goes on reading, while DEV_FAIL and
        // SILENCED both end the link.
        int t = DEV_OK;
        bool handled = true;
        if (is_long(b.data(), LB_MEM_QUERY)) {
            t = co_await memory_query();
        } else if (is_short(b.data(), SB_REORG)) {
            t = co_await reorganise();
        } else if (is_long(b.data(), LB_HEADER)) {
            // Hypertext and data blocks belong to a file only after a header was accepted. Without
            // one they fall through to the unexpected blocks below, which are noted and still
            // acknowledged.
            t = co_await file_header(b);
        } else if (incoming_.active && is_file_block(b)) {
            t = co_await file_block(b);
        } else {
            handled = false;
        }
        if (handled) {
            if (t != DEV_OK) co_return false;
            continue;
        }
        odd.push_back(hex_block(b));
        link.log("unexpected block " + hex_block(b));
        // A wrong answer (1) does not end the loop here; only a failed send does.
        int a = co_await answer(SB_ACK, Asked::other);
        if (a == DEV_FAIL) co_return false;
    }
}

// Plays the script on one link. next_ is a member and outlives the link: steps that only change
// state move it on at once, sending steps only after their block or file went through. A step cut
// off by a broken link is thus played again on the next one.
Task<void> CommDevice::serve() {
    for (;;) {
        if (script_done() && keep_alive_ms) {
            bool up = co_await idle();
            if (!up) co_return;
            continue;
        }
        if (script_done()) {
            // The callback may set keep_alive_ms, as tivoxsim_play_script() does for a device that
            // stays. The value is therefore read again after the call, and the loop then goes to
            // idle().
            finish_script();
            // Told to keep the link once the script is played.
            if (keep_alive_ms) continue;
            // Nothing more to press: answer what the PC still sends until it
            // drops the link by its time limit.
            for (;;) {
                bool more = co_await answer_pc(true);
                if (!more) break;
            }
            co_return;
        }
        // A copy, because the step is used across several co_await points and idle() shows that
        // steps can be added in the meantime.
        const CommStep st = script_.steps[next_];
        if (st.kind == CommStepKind::wait) {
            ++next_;
            co_await link.sleep_ms(st.ms);
            continue;
        }
        if (st.kind == CommStepKind::memory) {
            ++next_;
            store.memory = {st.ram, st.free, st.avail};
            continue;
        }
        if (st.kind == CommStepKind::refuse) {
            ++next_;
            // Counts up, so two such steps refuse the next two headers. file_header() uses the
            // count up.
            ++transfer_config.refuse_next;
            continue;
        }
        if (st.kind == CommStepKind::setting) {
            ++next_;
            if (st.setting == CommSetting::decision_ms)
                transfer_config.decision_ms = st.ms;
            else
                transfer_config.reorganise_ms = st.ms;
            continue;
        }
        if (st.kind == CommStepKind::send || st.kind == CommStepKind::send_back) {
            // A borrowed pointer: st holds the file for the length of this pass.
            const DeviceFile* f = st.file.get();
            if (st.kind == CommStepKind::send_back) {
                // A name that the store does not know is logged and passed over, so the script
                // goes on instead of stopping.
                f = store.find(st.name);
                if (!f) {
                    link.log("keeps no file " +
                             (st.name.empty() ? std::string("at all") : cp850::to_utf8(st.name)));
                    ++next_;
                    continue;
                }
            }
            // `fault damaged` takes the next block the device sends: here the header.
            if (damaged_) {
                // send_step() looks at transfer_faults_ and not at damaged_, so the pending damage
                // is turned into a fault of the header step. At the front of the queue it goes
                // before other header faults already set.
                --damaged_;
                CommStep d;
                d.fault = CommFault::transfer;
                d.step = TransferStep::header;
                d.tfault = TransferFaultKind::damaged;
                transfer_faults_.push_front(d);
            }
            // A copy: the store may change while the file goes out.
            DeviceFile copy = *f;
            int r = co_await send_file(copy);
            // A transfer that the link broke off goes out again on the next link.
            if (r != DEV_OK) co_return;
            ++next_;
            continue;
        }
        if (st.kind == CommStepKind::fault) {
            // A fault step sends nothing itself. It arms a counter, a queue entry or a flag that a
            // later answer or block uses up.
            ++next_;
            switch (st.fault) {
                case CommFault::transfer:
                    transfer_faults_.push_back(st);
                    break;
                case CommFault::no_done:
                    ++no_done_;
                    break;
                case CommFault::damaged:
                    ++damaged_;
                    break;
                case CommFault::silent:
                    // There is one pending silence, no queue: a second step before the first took
                    // effect replaces its duration.
                    silent_pending_ = true;
                    silent_ms_ = st.ms;
                    break;
                case CommFault::wrong_ack: {
                    WrongAck w{};
                    // The bytes behind the given ones stay zero. The script's answer must not be
                    // longer than a block, since the copy does not check it.
                    std::copy(st.ack.begin(), st.ack.end(), w.bytes.begin());
                    w.target = st.ack_target;
                    wrong_acks_.push_back(w);
                    break;
                }
                case CommFault::none:
                    break;
            }
            continue;
        }
        Block b{};
        // The block starts zeroed, and a zero first byte already marks a long block, so a key
        // event needs only its code and three values.
        if (st.kind == CommStepKind::key) {
            b[1] = LB_KEY;
            b[KEY_K0] = st.k0;
            b[KEY_K1] = st.k1;
            b[KEY_SPBRK] = st.spbrk;
        } else {
            std::copy(st.block.begin(), st.block.end(), b.begin());
        }
        // Damage is done to the checksum of a long block. When the script sends a short one, the
        // count stays and waits for the next long block or file.
        bool long_block = is_long_frame(b[0]);
        if (long_block && damaged_) {
            --damaged_;
            // The link knows the block to spoil by its running number: with 7 blocks sent, the
            // next is number 8. The number is taken back after the send so that it cannot hit a
            // later block.
            link.faults.bad_crc_block = link.blocks_sent() + 1;
        }
        int r = co_await link.send_block(b);
        link.faults.bad_crc_block = 0;
        // A block that did not get through is sent again on the next link.
        if (r != DEV_OK) co_return;
        ++next_;
        bool key_event = long_block && is_long(b.data(), LB_KEY);
        bool header = long_block && is_long(b.data(), LB_HEADER);
        // answer_pc() also returns false when the closing block came but was answered wrongly.
        // Comparing the count before and after tells that case from a command that was really cut
        // off.
        const unsigned closed_before = closings;
        bool ok = co_await answer_pc(key_event);
        if (!ok) {
            // The link broke off the key command: it is over, unclosed.
            if (key_event && closings == closed_before) ++cut_off;
            co_return;
        }
        // After the acknowledgement of a file header the PC still decides.
        if (header) {
            // The first call ended at the acknowledgement. This second one ends when the PC's F2
            // or F3 arrives and is put into the odd list.
            ok = co_await answer_pc(false);
            if (!ok) co_return;
        }
    }
}

// Live play with nothing to press: waits for a step; when none has come
// within keep_alive_ms, tells the PC that there is nothing to do. False when
// the link broke.
Task<bool> CommDevice::idle() {
    // The wait is cut into slices of 10 ms, so a newly added step is noticed soon. serve() calls
    // this again after each true, so an idle link sees the "nothing to do" block about once per
    // keep_alive_ms.
    const uint64_t until = link.now_ms() + keep_alive_ms;
    while (script_done() && link.now_ms() < until) co_await link.sleep_ms(10);
    if (!script_done()) co_return true;
    int r = co_await link.send_block(short_block(SB_DONE));
    if (r != DEV_OK) co_return false;
    bool ok = co_await answer_pc(false);
    co_return ok;
}

// Loops over the connections and does not return. Script position, pending faults and counters are
// members, so each new link goes on where the last one ended.
Task<void> CommDevice::run() {
    for (;;) {
        // Awaited into a local first: see the note at the top of device/task.h.
        bool up = co_await link.wait_for_pc();
        if (!up) continue;
        ++connections;
        linked_ = true;
        co_await serve();
        linked_ = false;
        // If the link breaks after the last step was counted as played, serve() returns before it
        // gets to finish_script(). This call makes up for that.
        if (script_done()) finish_script();
    }
}

// --- File transfers ---

std::string Transfer::str() const {
    // The fixed English form for the log; text() is the translated twin, so a change to one
    // usually belongs in both.
    std::string s = dir == Dir::to_pc ? "to the PC: " : "from the PC: ";
    s += name.empty() ? std::string("(no name)") : cp850::to_utf8(name);
    if (dir == Dir::from_pc) s += flash ? " (Fixspeicher)" : " (working memory)";
    char t[96];
    if (result == Result::refused) {
        std::snprintf(t, sizeof t, ", %u bytes, refused", bytes);
    } else {
        // Hundredths are cut off, not rounded: 12345 ms gives 12.34 s. The two-digit field keeps
        // 12050 ms from reading as 12.5.
        std::snprintf(t, sizeof t, ", %u bytes in %llu.%02llu s%s", bytes,
                      static_cast<unsigned long long>(ms / 1000),
                      static_cast<unsigned long long>(ms % 1000 / 10),
                      result == Result::failed ? ", broken off" : "");
    }
    return s + t;
}

// Each direction and outcome passes a whole sentence to tr(), so a translation can order its words
// freely. The arguments must match each sentence's placeholders in number and order.
std::string Transfer::text() const {
    std::string who = name.empty() ? std::string(tr("(no name)")) : cp850::to_utf8(name);
    const unsigned long long s = ms / 1000, cs = ms % 1000 / 10;
    std::string where = flash ? tr("Fixspeicher") : tr("working memory");
    if (dir == Dir::to_pc) {
        if (result == Result::refused)
            return strf(tr("to the PC: %s, %u bytes, refused"), who.c_str(), bytes);
        if (result == Result::failed)
            return strf(tr("to the PC: %s, %u bytes in %llu.%02llu s, broken off"), who.c_str(),
                        bytes, s, cs);
        return strf(tr("to the PC: %s, %u bytes in %llu.%02llu s"), who.c_str(), bytes, s, cs);
    }
    if (result == Result::refused)
        return strf(tr("from the PC: %s (%s), %u bytes, refused"), who.c_str(), where.c_str(),
                    bytes);
    if (result == Result::failed)
        return strf(tr("from the PC: %s (%s), %u bytes in %llu.%02llu s, broken off"), who.c_str(),
                    where.c_str(), bytes, s, cs);
    return strf(tr("from the PC: %s (%s), %u bytes in %llu.%02llu s"), who.c_str(), where.c_str(),
                bytes, s, cs);
}

// kept is null unless a file from the PC has just been stored; refused, failed and outgoing
// transfers have nothing to save.
void CommDevice::report(const Transfer& t, const DeviceFile* kept) {
    link.log("file " + t.str());
    transfers.push_back(t);
    if (on_transfer) on_transfer(transfers.back(), kept);
}

// 0 ms means for good, which the link carries out through its silent flag. The caller must leave
// the conversation afterwards, as send_step() does with SILENCED.
Task<void> CommDevice::fall_silent(uint32_t ms) {
    if (ms == 0) {
        link.log("falls silent for good");
        link.faults.silent = true;
        co_return;
    }
    link.log("silent for " + std::to_string(ms) + " ms");
    co_await link.sleep_ms(ms);
}

// Sends block `b`, the n-th of step `st`, with the fault a script set there.
Task<int> CommDevice::send_step(Block b, TransferStep st, unsigned n) {
    // A fault with index 0 fits any block of its step, otherwise the number must match: index 3 on
    // the data step leaves blocks 1 and 2 alone. It is erased when found, so it strikes once.
    auto it = std::find_if(
        transfer_faults_.begin(), transfer_faults_.end(),
        [&](const CommStep& f) { return f.step == st && (f.index == 0 || f.index == n); });
    if (it != transfer_faults_.end()) {
        CommStep f = *it;
        transfer_faults_.erase(it);
        std::string where = std::string(transfer_step_name(st)) + " " + std::to_string(n);
        switch (f.tfault) {
            case TransferFaultKind::silent:
                link.log("fault at " + where);
                co_await fall_silent(f.ms);
                co_return SILENCED;
            case TransferFaultKind::late:
                link.log("late by " + std::to_string(f.ms) + " ms at " + where);
                co_await link.sleep_ms(f.ms);
                break;
            case TransferFaultKind::wrong:
                link.log("wrong block at " + where);
                b = Block{};
                std::copy(f.ack.begin(), f.ack.end(), b.begin());
                break;
            case TransferFaultKind::damaged:
                link.log("damaged block at " + where);
                // A long block is spoiled through its checksum. A short one has its complement to
                // check it, so one flipped bit does the same there: F1 0E goes out as F1 0F.
                if (is_long_frame(b[0]))
                    link.faults.bad_crc_block = link.blocks_sent() + 1;
                else
                    b[1] ^= 0x01;
                break;
        }
    }
    int r = co_await link.send_block(b);
    link.faults.bad_crc_block = 0;
    // Any link error becomes DEV_FAIL, so it cannot be mistaken for the special results SILENCED
    // and 1 that the callers tell apart.
    co_return r == DEV_OK ? DEV_OK : DEV_FAIL;
}

// The device's answer `code` to a PC block of a transfer: a transfer fault
// set for this step, else a wrong answer of `fault ack`, else `code`.
Task<int> CommDevice::answer_step(uint8_t code, TransferStep st, unsigned n) {
    // Only looks and removes nothing; send_step() then finds and erases the same fault. Both
    // conditions must stay the same, or a fault seen here would not be carried out there.
    bool planned = std::any_of(
        transfer_faults_.begin(), transfer_faults_.end(),
        [&](const CommStep& f) { return f.step == st && (f.index == 0 || f.index == n); });
    if (planned) {
        int r = co_await send_step(short_block(code), st, n);
        co_return r;
    }
    int a = co_await answer(code, Asked::other);
    // A wrong answer went out as the script wanted, so the device carries on as if it had
    // acknowledged. What follows is up to the PC.
    co_return a == DEV_FAIL ? DEV_FAIL : DEV_OK;
}

// Acknowledges the query, then sends the report with the values last set in the store. The PC's
// acknowledgement of the report is not awaited here; answer_blocks() takes it like any other.
Task<int> CommDevice::memory_query() {
    ++memory_queries;
    int r = co_await answer_step(SB_ACK, TransferStep::query_ack, 1);
    if (r != DEV_OK) co_return r;
    Block rep{};
    rep[1] = LB_MEM_REPORT;
    plat::put_le32(&rep[MEM_RAM], store.memory.ram);
    plat::put_le32(&rep[MEM_FREE], store.memory.free);
    plat::put_le32(&rep[MEM_AVAIL], store.memory.avail);
    link.log("memory report: ram " + std::to_string(store.memory.ram) + ", free " +
             std::to_string(store.memory.free) + ", avail " + std::to_string(store.memory.avail));
    r = co_await send_step(rep, TransferStep::report, 1);
    co_return r;
}

// The PC gets two acknowledgements: one at once for the request, one when the work is done. The
// store is changed between the pause and the second, so the PC does not hear "done" too early.
Task<int> CommDevice::reorganise() {
    int r = co_await answer_step(SB_ACK, TransferStep::reorganise_ack, 1);
    if (r != DEV_OK) co_return r;
    link.log("reorganises the Fixspeicher (" + std::to_string(transfer_config.reorganise_ms) +
             " ms)");
    co_await link.sleep_ms(transfer_config.reorganise_ms);
    store.reorganise();
    ++reorganisations;
    r = co_await send_step(short_block(SB_ACK), TransferStep::reorganise, 1);
    co_return r;
}

// Acknowledges the header, takes its decision time, then sends go-ahead or refusal. The header's
// values are read first, and the start time is taken before the first answer, so the reported
// duration includes the decision.
Task<int> CommDevice::file_header(const Block& b) {
    if (incoming_.active) drop_incoming("a new header came");
    uint64_t start = link.now_ms();
    uint32_t length = plat::le32(&b[HDR_LENGTH]);
    uint16_t records = plat::le16(&b[HDR_RECORDS]);
    bool flash = b[HDR_FLASH] != 0;
    std::string name = name_of_header(&b[HDR_NAME]);
    int r = co_await answer_step(SB_ACK, TransferStep::header_ack, 1);
    if (r != DEV_OK) co_return r;
    co_await link.sleep_ms(transfer_config.decision_ms);
    bool refuse = !store.fits(length, records, flash);
    // A forced refusal is used up by this header even if the file would not have fitted anyway.
    if (transfer_config.refuse_next) {
        --transfer_config.refuse_next;
        refuse = true;
    }
    r = co_await send_step(short_block(refuse ? SB_REFUSE : SB_GO), TransferStep::decision, 1);
    // The refusal is reported whether or not the answer got through; the send result still goes
    // back to the caller.
    if (refuse) {
        Transfer t;
        t.dir = Transfer::Dir::from_pc;
        t.result = Transfer::Result::refused;
        t.name = name;
        t.bytes = length;
        t.flash = flash;
        t.ms = link.now_ms() - start;
        report(t, nullptr);
        co_return r;
    }
    if (r != DEV_OK) co_return r;
    // Set up only after the go-ahead went out. If that send fails, no file is open and there is
    // nothing to drop.
    incoming_ = Incoming{};
    incoming_.active = true;
    incoming_.start_ms = start;
    incoming_.length = length;
    // Counts the hypertext bytes still to come; file_block() takes them off block by block.
    incoming_.hyp_left = HYP_RECORD_LEN * records;
    // A name that DOS would not accept is replaced by a numbered one. With the counter at 7 it is
    // DATEI007; at 1000 the remainder starts over with DATEI000.
    if (!valid_dos_name(name)) {
        char n[16];
        std::snprintf(n, sizeof n, "DATEI%03u", ++unnamed_ % 1000);
        name = n;
    }
    incoming_.file.name = name;
    incoming_.file.flash = flash;
    std::copy(&b[HDR_INFO], &b[HDR_INFO + HDR_INFO_LEN], incoming_.file.info.begin());
    incoming_.file.hypertext.reserve(incoming_.hyp_left);
    // The length is the PC's claim, so at most 64 MiB are set aside in advance. This limits the
    // reservation, not the file: longer data still grows the buffer.
    incoming_.file.data.reserve(std::min<uint32_t>(length, 64u << 20));
    // Without data and records no further block is needed to complete the file, so it is kept
    // right away.
    if (length == 0 && records == 0) keep_incoming();
    co_return DEV_OK;
}

// Answers first, then stores. The content is taken in even if the answer failed: when this block
// completes the file it is kept, otherwise answer_pc() drops what has come so far.
Task<int> CommDevice::file_block(const Block& b) {
    Incoming& in = incoming_;
    if (is_long(b.data(), LB_HYPERTEXT)) {
        int r = co_await answer_step(SB_ACK, TransferStep::hypertext_ack, ++in.hyp_blocks);
        // A block may be longer than what is left of the records; the surplus is padding and is
        // not stored.
        uint32_t n = std::min<uint32_t>(CONTENT_LEN, in.hyp_left);
        in.file.hypertext.insert(in.file.hypertext.end(), &b[CONTENT_AT], &b[CONTENT_AT + n]);
        in.hyp_left -= n;
        if (in.hyp_left == 0 && in.length == 0) keep_incoming();
        co_return r;
    }
    int r = co_await answer_step(SB_ACK, TransferStep::data_ack, ++in.data_blocks);
    uint32_t got = static_cast<uint32_t>(in.file.data.size());
    // The cut to the announced length keeps got from passing in.length, so the subtraction cannot
    // wrap. With a length of 100, the first block gives 64 bytes and the second 36.
    uint32_t n = std::min<uint32_t>(CONTENT_LEN, in.length - got);
    in.file.data.insert(in.file.data.end(), &b[CONTENT_AT], &b[CONTENT_AT + n]);
    // Either sign ends the file: the code of the last block or the full length. A last block that
    // comes early leaves a shorter file, and the report gives the size really received.
    if (is_long(b.data(), LB_LAST_DATA) || in.file.data.size() == in.length) keep_incoming();
    co_return r;
}

// The report is filled in before the file is moved away. It then relies on store.take() putting
// the file last, so that files.back() is the one just received.
void CommDevice::keep_incoming() {
    Transfer t;
    t.dir = Transfer::Dir::from_pc;
    t.name = incoming_.file.name;
    t.bytes = static_cast<uint32_t>(incoming_.file.data.size());
    t.flash = incoming_.file.flash;
    t.ms = link.now_ms() - incoming_.start_ms;
    incoming_.active = false;
    store.take(std::move(incoming_.file));
    incoming_ = Incoming{};
    report(t, &store.files.back());
}

// Callers check incoming_.active first. Name, size and start time are copied before the state is
// cleared, because the report needs them.
void CommDevice::drop_incoming(const char* why) {
    Transfer t;
    t.dir = Transfer::Dir::from_pc;
    t.result = Transfer::Result::failed;
    t.name = incoming_.file.name;
    t.bytes = static_cast<uint32_t>(incoming_.file.data.size());
    t.flash = incoming_.file.flash;
    t.ms = link.now_ms() - incoming_.start_ms;
    incoming_ = Incoming{};
    link.log(std::string("drops the file: ") + why);
    report(t, nullptr);
}

// Waits for the PC's acknowledgement of our block of step `after`.
Task<int> CommDevice::expect_ack(TransferStep after) {
    // Three results: DEV_OK for the acknowledgement, 1 for some other block while the link still
    // stands, DEV_FAIL when nothing usable came in time. send_file() ends the transfer on 1 but
    // repeats it later on DEV_FAIL.
    Block a{};
    int r = co_await link.recv_block(a, PC_ACK_MS);
    if (r != DEV_OK) {
        link.log(std::string("no acknowledgement of the ") + transfer_step_name(after));
        co_return DEV_FAIL;
    }
    if (!is_short(a.data(), SB_ACK)) {
        odd.push_back(hex_block(a));
        link.log(std::string("the PC answered the ") + transfer_step_name(after) + " with " +
                 hex_block(a));
        co_return 1;
    }
    co_return DEV_OK;
}

// Sends one file to the PC. DEV_OK when the transfer is over (done, refused,
// or ended by a wrong answer of the PC); DEV_FAIL when the link broke off.
Task<int> CommDevice::send_file(const DeviceFile& f) {
    // Header, acknowledgement, the PC's decision, hypertext, then data, with an acknowledgement
    // after each block. On DEV_FAIL serve() keeps the step and sends the whole file again from its
    // header on the next link.
    Transfer t;
    t.dir = Transfer::Dir::to_pc;
    t.name = f.name;
    uint64_t start = link.now_ms();
    // Each way out calls this once. A refused file is reported with its full length, a broken one
    // with the data bytes already acknowledged, which is 0 before the data starts.
    auto finish = [&](Transfer::Result res, uint32_t bytes) {
        t.result = res;
        t.bytes = bytes;
        t.ms = link.now_ms() - start;
        report(t, nullptr);
    };
    uint32_t length = static_cast<uint32_t>(f.data.size());
    Block h{};
    h[1] = LB_HEADER;
    plat::put_le32(&h[HDR_LENGTH], length);
    plat::put_le16(&h[HDR_RECORDS], f.records());
    std::copy(f.info.begin(), f.info.end(), &h[HDR_INFO]);
    auto field = header_name(f.name);
    std::copy(field.begin(), field.end(), &h[HDR_NAME]);
    int r = co_await send_step(h, TransferStep::header, 1);
    // The acknowledgement is awaited only if the header went out. SILENCED takes the DEV_FAIL path
    // below; its fault is used up by then, so the repeat on the next link does not meet it again.
    if (r == DEV_OK) r = co_await expect_ack(TransferStep::header);
    if (r == 1) {
        finish(Transfer::Result::failed, 0);
        co_return DEV_OK;
    }
    if (r != DEV_OK) {
        finish(Transfer::Result::failed, 0);
        co_return DEV_FAIL;
    }
    Block d{};
    r = co_await link.recv_block(d, PC_DECISION_MS);
    if (r != DEV_OK) {
        link.log("no decision from the PC");
        finish(Transfer::Result::failed, 0);
        co_return DEV_FAIL;
    }
    if (is_short(d.data(), SB_REFUSE)) {
        finish(Transfer::Result::refused, length);
        co_return DEV_OK;
    }
    if (!is_short(d.data(), SB_GO)) {
        odd.push_back(hex_block(d));
        link.log("the PC decided with " + hex_block(d));
        finish(Transfer::Result::failed, 0);
        co_return DEV_OK;
    }
    // Hypertext records, 64 bytes a block.
    unsigned n = 0;
    // 150 bytes go out as 64, 64 and 22, the rest of the last block zero. Without hypertext the
    // loop sends nothing.
    for (std::size_t at = 0; at < f.hypertext.size(); at += CONTENT_LEN) {
        Block b{};
        b[1] = LB_HYPERTEXT;
        std::size_t k = std::min<std::size_t>(CONTENT_LEN, f.hypertext.size() - at);
        std::copy(f.hypertext.begin() + static_cast<std::ptrdiff_t>(at),
                  f.hypertext.begin() + static_cast<std::ptrdiff_t>(at + k), &b[CONTENT_AT]);
        r = co_await send_step(b, TransferStep::hypertext, ++n);
        if (r == DEV_OK) r = co_await expect_ack(TransferStep::hypertext);
        if (r != DEV_OK) {
            // 0 because the count covers the data stream only, whatever hypertext has gone
            // through.
            finish(Transfer::Result::failed, 0);
            co_return r == 1 ? DEV_OK : DEV_FAIL;
        }
    }
    // The data stream as it is kept, 64 bytes a block, the last one 04; a
    // file of length 0 still sends its (empty) last block.
    n = 0;
    uint32_t at = 0;
    do {
        Block b{};
        uint32_t k = std::min<uint32_t>(CONTENT_LEN, length - at);
        std::copy(f.data.begin() + at, f.data.begin() + at + k, &b[CONTENT_AT]);
        // A length of 130 gives blocks of 64, 64 and 2, the third marked last. With 128 the second
        // block already reaches the end and is marked, so no empty one follows.
        b[1] = at + k == length ? LB_LAST_DATA : LB_DATA;
        r = co_await send_step(b, TransferStep::data, ++n);
        if (r == DEV_OK) r = co_await expect_ack(TransferStep::data);
        if (r != DEV_OK) {
            // at has not moved on yet, so the block that failed is not counted.
            finish(Transfer::Result::failed, at);
            co_return r == 1 ? DEV_OK : DEV_FAIL;
        }
        at += k;
    } while (at < length);
    finish(Transfer::Result::done, length);
    co_return DEV_OK;
}

// Everything is captured by value, so the returned function can outlive the arguments it was made
// from. An empty received_dir means that received files are reported but not written.
std::function<void(const Transfer&, const DeviceFile*)> transfer_printer(const LineOut& out,
                                                                         const LineOut& err,
                                                                         std::string received_dir,
                                                                         bool translated) {
    return [out, err, dir = std::move(received_dir), translated](const Transfer& t,
                                                                 const DeviceFile* kept) {
        if (translated)
            out.print(tr("file %s\n"), t.text().c_str());
        else
            out.print("file %s\n", t.str().c_str());
        if (kept && !dir.empty()) {
            std::filesystem::path written;
            std::string why;
            // A file that cannot be written gives an error line and nothing more: the transfer
            // itself is over, and the PC has had its answers.
            if (save_host_file(dir, *kept, written, why))
                out.print(translated ? tr("file written to %s\n") : "file written to %s\n",
                          written.string().c_str());
            else
                err.print("tivoxsim: %s\n", why.c_str());
        }
        out.flush();
    };
}

int tivoxsim_play_script(const char* script_path, plat::CableEnd& end,
                         const std::function<bool()>& pump, const LineOut& out,
                         const LineOut& err) {
    return tivoxsim_play_script(script_path, end, pump, out, err, PlayOptions{});
}

// Returns 1 when the script cannot be loaded, before any device exists; otherwise the result of
// the overload that plays it.
int tivoxsim_play_script(const char* script_path, plat::CableEnd& end,
                         const std::function<bool()>& pump, const LineOut& out, const LineOut& err,
                         const PlayOptions& options) {
    CommScript script;
    std::string error;
    if (!load_comm_script(script_path, script, error)) {
        err.print("tivoxsim: %s\n", error.c_str());
        return 1;
    }
    return tivoxsim_play_script(std::move(script), end, pump, out, err, options);
}

// Returns 2 when pump() gives up before the script is over, and 0 otherwise, also when the device
// fell silent for good.
int tivoxsim_play_script(CommScript script, plat::CableEnd& end, const std::function<bool()>& pump,
                         const LineOut& out, const LineOut& err, const PlayOptions& options) {
    bool done = false;
    CommDevice dev(end, std::move(script));
    dev.on_heard = [out, also = options.on_heard](const Heard& h) {
        if (h.number)
            out.print("say number %u%s\n", h.value, h.format == 2 ? " (year)" : "");
        else
            out.print("say \"%s\" (mode %u)\n", cp850::to_utf8(h.text).c_str(), h.mode);
        out.flush();
        if (also) also(h);
    };
    dev.on_transfer = transfer_printer(out, err, options.received_dir);
    // Captures this function's locals by reference, which holds because dev, the owner of the
    // callback, is a local too and does not outlive the call.
    dev.on_script_done = [&] {
        done = true;
        // Played out, the device stays a device: it keeps the link as the
        // live device does and answers every new set-up.
        if (options.stay) dev.keep_alive_ms = options.keep_alive_ms;
        if (options.on_played) options.on_played();
    };
    // Declared after dev and so destroyed before it: the suspended coroutine works on dev's
    // members.
    Task<void> t = dev.run();
    t.start();
    while (!done && !dev.silent_for_good())
        if (!pump()) return 2;
    if (!done) {
        // Nothing more can be played: the script is over all the same, so
        // that a run that waits for its end (--esc-when-done) still ends.
        err.print(
            "tivoxsim: the device is silent for good; the rest of the script is "
            "not played\n");
        if (options.on_played) options.on_played();
    }
    // The device goes on answering as long as pump() returns true; the end of this loop is no
    // error.
    if (options.stay)
        while (pump()) {
        }
    return 0;
}

}  // namespace vdev
