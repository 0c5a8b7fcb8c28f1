// The device side of tivoxcom's conversation.
#include "device/comm_device.h"

#include <cstdio>

#include "platform/cp850.h"

namespace vdev {

namespace {

constexpr uint32_t PC_BLOCK_MS = 5000;         // the PC's next block after one of ours
constexpr uint32_t AFTER_WITHHELD_MS = 25000;  // the PC waits 20 s for a withheld "spoken"

bool is_speech(const Block& b) {
    return b[0] == 0x00 && b[1] >= 0x06 && b[1] <= 0x09;
}
bool is_number(const Block& b) {
    return b[0] == 0x00 && b[1] == 0x0F;
}

std::string hex_block(const Block& b) {
    unsigned n = (b[0] & 0xF0) ? 2 : 6;
    std::string s;
    char h[4];
    for (unsigned i = 0; i < n; ++i) {
        std::snprintf(h, sizeof h, i ? " %02X" : "%02X", b[i]);
        s += h;
    }
    return s;
}

}  // namespace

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

void CommDevice::record(const Block& b) {
    Heard h;
    if (is_number(b)) {
        h.number = true;
        h.value = static_cast<uint32_t>(b[2]) | (static_cast<uint32_t>(b[3]) << 8) |
                  (static_cast<uint32_t>(b[4]) << 16) | (static_cast<uint32_t>(b[5]) << 24);
        h.format = b[6];
    } else {
        h.mode = static_cast<uint8_t>(b[1] - 0x06);
        // Up to 64 characters; a full block has no terminator.
        for (unsigned i = 2; i < 66 && b[i]; ++i) h.text.push_back(static_cast<char>(b[i]));
    }
    heard_.push_back(h);
    if (on_heard) on_heard(heard_.back());
}

void CommDevice::finish_script() {
    if (done_called_) return;
    done_called_ = true;
    link.log("script played");
    if (on_script_done) on_script_done();
}

// Answers a PC block with `code`, or with the wrong answer a fault asks for.
// DEV_OK, DEV_FAIL, or 1 when the wrong answer went out.
Task<int> CommDevice::answer(uint8_t code, Asked what) {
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
        last_wrong_ = w;
        wrong_acks_.erase(it);
        link.log("answers wrongly");
        int r = co_await link.send_block(w);
        if (r != DEV_OK) co_return r;
        bool same = w[0] == code && w[1] == static_cast<uint8_t>(~code);
        co_return same ? DEV_OK : 1;
    }
    int r = co_await link.send_short(code);
    co_return r;
}

Task<bool> CommDevice::answer_pc(bool key_event) {
    for (;;) {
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
        if (b[0] == 0xA5) {
            link.log("the PC sets the link up anew");
            co_return false;
        }
        if (b[0] == 0xF1 && b[1] == 0x0E) {
            // The PC has our block; a key command goes on until the closing block.
            if (!key_event) co_return true;
            continue;
        }
        if (is_speech(b) || is_number(b)) {
            record(b);
            int a = co_await answer(0xF1, Asked::speech);
            if (a == DEV_FAIL) co_return false;
            // A wrong answer that the PC cannot take (neither 0xF1 nor a short
            // block) ends its request there: no "spoken" follows.
            if (a == 1 && last_wrong_[0] != 0xF1 &&
                last_wrong_[1] != static_cast<uint8_t>(~last_wrong_[0]))
                continue;
            if (no_done_) {
                --no_done_;
                withheld_done_ = true;
                link.log("withholds \"spoken\"");
                continue;
            }
            // Spoken.
            int spoken = co_await link.send_short(0xFA);
            if (spoken != DEV_OK) co_return false;
            continue;
        }
        if (b[0] == 0xFA && b[1] == 0x05) {
            ++closings;
            int a = co_await answer(0xF1, Asked::closing);
            // The PC drops the link after anything but the acknowledgement.
            co_return a == DEV_OK;
        }
        if (b[0] == 0xF2 || b[0] == 0xF3) {
            // The PC's answer to a file header: nothing to acknowledge.
            odd.push_back(hex_block(b));
            co_return true;
        }
        odd.push_back(hex_block(b));
        link.log("unexpected block " + hex_block(b));
        int a = co_await answer(0xF1, Asked::other);
        if (a == DEV_FAIL) co_return false;
    }
}

Task<void> CommDevice::serve() {
    for (;;) {
        if (script_done()) {
            finish_script();
            // Nothing more to press: answer what the PC still sends until it
            // drops the link by its time limit.
            for (;;) {
                bool more = co_await answer_pc(true);
                if (!more) break;
            }
            co_return;
        }
        const CommStep st = script_.steps[next_];
        if (st.kind == CommStepKind::wait) {
            ++next_;
            co_await link.sleep_ms(st.ms);
            continue;
        }
        if (st.kind == CommStepKind::fault) {
            ++next_;
            switch (st.fault) {
                case CommFault::no_done:
                    ++no_done_;
                    break;
                case CommFault::damaged:
                    ++damaged_;
                    break;
                case CommFault::silent:
                    silent_pending_ = true;
                    silent_ms_ = st.ms;
                    break;
                case CommFault::wrong_ack: {
                    WrongAck w{};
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
        if (st.kind == CommStepKind::key) {
            b[1] = 0x0B;
            b[2] = st.k0;
            b[3] = st.k1;
            b[4] = st.spbrk;
        } else {
            std::copy(st.block.begin(), st.block.end(), b.begin());
        }
        bool is_long = (b[0] & 0xF0) == 0;
        if (is_long && damaged_) {
            --damaged_;
            link.faults.bad_crc_block = link.blocks_sent() + 1;
        }
        int r = co_await link.send_block(b);
        link.faults.bad_crc_block = 0;
        // A block that did not get through is sent again on the next link.
        if (r != DEV_OK) co_return;
        ++next_;
        bool key_event = is_long && b[0] == 0x00 && b[1] == 0x0B;
        bool header = is_long && b[0] == 0x00 && b[1] == 0x01;
        bool ok = co_await answer_pc(key_event);
        if (!ok) co_return;
        // After the acknowledgement of a file header the PC still decides.
        if (header) {
            ok = co_await answer_pc(false);
            if (!ok) co_return;
        }
    }
}

Task<void> CommDevice::run() {
    for (;;) {
        // (No co_await inside conditions: g++ 12 leaves their frame slot
        // uninitialised.)
        bool up = co_await link.wait_for_pc();
        if (!up) continue;
        ++connections;
        co_await serve();
        if (script_done()) finish_script();
    }
}

int tivoxsim_play_script(const char* script_path, plat::CableEnd& end,
                         const std::function<bool()>& pump, std::FILE* out, std::FILE* err) {
    CommScript script;
    std::string error;
    if (!load_comm_script(script_path, script, error)) {
        std::fprintf(err, "tivoxsim: %s\n", error.c_str());
        return 1;
    }
    bool done = false;
    CommDevice dev(end, std::move(script));
    dev.on_heard = [out](const Heard& h) {
        if (h.number)
            std::fprintf(out, "say number %u%s\n", h.value, h.format == 2 ? " (year)" : "");
        else
            std::fprintf(out, "say \"%s\" (mode %u)\n", cp850::to_utf8(h.text).c_str(), h.mode);
        std::fflush(out);
    };
    dev.on_script_done = [&done] { done = true; };
    Task<void> t = dev.run();
    t.start();
    while (!done)
        if (!pump()) return 2;
    return 0;
}

}  // namespace vdev
