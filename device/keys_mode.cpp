// SPDX-License-Identifier: GPL-3.0-or-later
// tivoxsim's keyboard mode.
#include "device/keys_mode.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <vector>

#include "device/block_codes.h"
#include "device/comm_device.h"
#include "device/i18n.h"
#include "device/keyboard.h"
#include "device/keys_input.h"
#include "device/voice.h"
#include "platform/cp850.h"

namespace vdev {

namespace {

// The longest time one of the device's own actions waits for the key
// commands typed before it (the PC's own time limit for a block).
constexpr uint64_t ACTION_WAIT_MS = 5000;

uint64_t now_ms() {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

std::string chord_name(uint8_t k0, uint8_t k1) {
    std::string s;
    if (k1 == (K1_LOUD | K1_CMD)) {
        s = "loud+cmd+";
    } else if (k1 == K1_CMD) {
        s = "cmd+";
    } else if (k1 == K1_LOUD) {
        s = "loud+";
    } else if (k1) {
        char h[16];
        std::snprintf(h, sizeof h, "k1=0x%02X+", k1);
        s = h;
    }
    std::string pressed;
    for (unsigned d = 1; d <= 8; ++d)
        if (k0 & DOT_BIT[d]) pressed += static_cast<char>('0' + d);
    return s + (pressed.empty() ? "space" : pressed);
}

std::vector<std::filesystem::path> files_to_send(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (!it->is_regular_file(ec)) continue;
        const std::string ext = p.extension().string();
        // NAME.hyp and NAME.hdr go with NAME when it is there.
        if ((ext == ".hyp" || ext == ".hdr") && fs::exists(p.parent_path() / p.stem(), ec))
            continue;
        files.push_back(p);
    }
    std::sort(files.begin(), files.end());
    return files;
}

int tivoxsim_keys(plat::CableEnd& end, const std::function<bool()>& pump, const KeysOptions& o) {
    std::FILE* out = o.out;
    // A line of its own: it begins with a line end, as tivoxcom's own lines
    // do on this screen, and ends with one, so that tivoxcom's rewriting of
    // its status line (a carriage return and blanks) never wipes it out.
    auto line = [out](const std::string& s) {
        std::fprintf(out, "\n\r%s\n", s.c_str());
        std::fflush(out);
    };
    // The keys echoed and the device's state: left out with --quiet.
    auto note = [&](const std::string& s) {
        if (!o.quiet) line(s);
    };

    std::unique_ptr<Voice> owned =
        open_voice(o.speak, o.wav_path, o.err, o.voice_program, o.speech_dispatcher);
    Voice& voice = *owned;
    auto speak = [&](const std::string& s) {
        if (voice.error().empty()) voice.say(s);
    };
    // What tivoxsim itself says about the device (a list, a file offered):
    // printed and spoken as the device's own texts are.
    auto tell = [&](const std::string& s) {
        line(s);
        speak(s);
    };

    CommDevice dev(end, CommScript{});
    dev.keep_alive_ms = 1000;
    dev.on_heard = [&](const Heard& h) {
        // The text alone on its line; its cells, when wanted, on the next.
        std::string s = heard_line(h);
        if (o.cells) s += "\n  " + heard_cells(h);
        line(s);
        speak(spoken_text(h));
    };
    dev.on_transfer = [&, print = transfer_printer(out, o.err, o.received_dir, true)](
                          const Transfer& t, const DeviceFile* kept) {
        std::fputs("\n\r", out);
        print(t, kept);
    };
    Task<void> task = dev.run();
    task.start();

    KeysInput keyboard(o.keyboard_fd);
    note(tr("Keyboard mode: type as on the braille keys; F1 shows the keys, Ctrl+C ends."));

    // The send key's choice: the files offered, the one offered now.
    const std::filesystem::path send_dir = o.send_dir.empty() ? o.received_dir : o.send_dir;
    std::vector<std::filesystem::path> offered;
    std::size_t offer = 0;
    auto offer_file = [&] {
        tell(strf(tr("send %s? (%zu of %zu)"), offered[offer].filename().string().c_str(),
                  offer + 1, offered.size()));
    };
    // A key while a file is being chosen; true when it was taken.
    auto choose = [&](const KeyEvent& e) {
        if (offered.empty()) return false;
        voice.interrupt();
        if (e.name == "Down" || e.name == "PgDn" || e.name == "Up" || e.name == "PgUp") {
            const bool next = e.name == "Down" || e.name == "PgDn";
            if (next ? offer + 1 < offered.size() : offer > 0) offer += next ? 1 : -1;
            offer_file();
        } else if (e.name == "Enter") {
            DeviceFile f;
            std::string why;
            std::filesystem::path p = offered[offer];
            offered.clear();
            if (!load_host_file(p, "", f, why)) {
                tell(strf(tr("not sent: %s"), why.c_str()));
            } else if (!dev.linked()) {
                tell(tr("not sent: no PC connected"));
            } else {
                note(strf(tr("the device sends %s"), cp850::to_utf8(f.name).c_str()));
                dev.push_step(make_send_step(std::move(f)));
            }
        } else if (e.name == "Esc") {
            offered.clear();
            tell(tr("nothing sent"));
        } else {
            line(tr("(choosing a file to send: Down and Up offer them, Enter sends, Esc aborts)"));
        }
        return true;
    };
    auto list_memory = [&] {
        voice.interrupt();
        const FileStore& st = dev.store;
        if (st.files.empty())
            tell(tr("The device keeps no files."));
        else
            tell(strf(
                trn("The device keeps %zu file:", "The device keeps %zu files:", st.files.size()),
                st.files.size()));
        for (const DeviceFile& f : st.files)
            tell(strf(tr("%s, %zu bytes, %s"), cp850::to_utf8(f.name).c_str(), f.data.size(),
                      f.flash ? tr("Fixspeicher") : tr("working memory")));
        tell(strf(tr("Free: %u bytes of working memory, %u bytes of Fixspeicher."), st.memory.ram,
                  st.memory.free));
    };
    auto pc_help = [&] {
        if (o.program_keyboard < 0) {
            line(tr("(Ctrl+P: no program on the PC to give F1 to)"));
            return;
        }
        // The program's keyboard is a pipe, whose bytes are its keys as the
        // PC's keyboard gives them: an extended key is 0 and its scan code.
        static const char f1[] = {0x00, 0x3B};
        std::string why;
        if (!write_program_keys(o.program_keyboard, f1, sizeof f1, why))
            line(strf(tr("(Ctrl+P: F1 did not reach the program: %s)"), why.c_str()));
        else
            note(tr("key Ctrl+P: F1 for the program on the PC"));
    };

    KeyDecoder keys;
    std::vector<KeyEvent> events;
    std::deque<KeyEvent> waiting;  // typed, not yet carried out
    uint64_t waiting_since = 0;    // when the first of them began to wait
    bool linked = false;
    // Keys read from a pipe or a file wait there until a PC is connected.
    const bool terminal = keyboard.interactive();
    bool keyboard_gone = false;
    unsigned sent = 0;  // key events given to the device
    for (;;) {
        if (!pump()) {
            voice.finish();
            return 2;
        }
        voice.poll();
        if (dev.linked() != linked) {
            linked = dev.linked();
            note(linked ? tr("(the PC is connected)") : tr("(no PC connected)"));
        }
        if (terminal || linked) {
            char buf[64];
            const long n = keyboard.read(buf, sizeof buf);
            if (n < 0) {
                // The keyboard is gone: what it typed is still sent.
                keys.tick(UINT64_MAX, events);
                keyboard_gone = true;
            } else if (n > 0) {
                keys.feed(std::string_view(buf, static_cast<std::size_t>(n)), now_ms(), events);
            }
        }
        keys.tick(now_ms(), events);
        // Ctrl+C ends at once, whatever waits.
        for (const KeyEvent& e : events) {
            if (e.kind != KeyEvent::Kind::quit) continue;
            keyboard.restore();
            voice.interrupt();
            return 0;
        }
        waiting.insert(waiting.end(), events.begin(), events.end());
        events.clear();
        // Keys in the order typed: one of the device's own actions (a list,
        // a file to send, F1 for the program) waits until the key commands
        // before it are over, and what comes after it waits behind it.
        while (!waiting.empty()) {
            const KeyEvent e = waiting.front();
            const bool own = e.kind == KeyEvent::Kind::send || e.kind == KeyEvent::Kind::list ||
                             e.kind == KeyEvent::Kind::pc_help || !offered.empty();
            const bool busy =
                dev.linked() && (dev.closings + dev.cut_off < sent || !dev.script_done());
            // A key command that the PC ends without its closing block holds
            // nothing up for long.
            if (!own || !busy) waiting_since = 0;
            if (own && busy && !waiting_since) waiting_since = now_ms();
            if (own && busy && now_ms() < waiting_since + ACTION_WAIT_MS) break;
            waiting_since = 0;
            waiting.pop_front();
            if (e.kind != KeyEvent::Kind::help && choose(e)) continue;
            switch (e.kind) {
                case KeyEvent::Kind::help: {
                    std::string t = key_table();
                    std::string s;
                    for (char c : t) s += c == '\n' ? std::string("\n\r") : std::string(1, c);
                    std::fprintf(out, "\n\r%s\n", s.c_str());
                    std::fflush(out);
                    break;
                }
                case KeyEvent::Kind::quit:  // taken above, before it could wait
                    break;
                case KeyEvent::Kind::unusable:
                    line(strf(tr("(%s: no key of the device; F1 shows the keys)"), e.name.c_str()));
                    break;
                case KeyEvent::Kind::send:
                    offered = send_dir.empty() ? std::vector<std::filesystem::path>{}
                                               : files_to_send(send_dir);
                    offer = 0;
                    if (send_dir.empty())
                        tell(tr("no folder to send from: give --send-dir DIR"));
                    else if (offered.empty())
                        tell(strf(tr("no file to send in %s"), send_dir.string().c_str()));
                    else
                        offer_file();
                    break;
                case KeyEvent::Kind::list:
                    list_memory();
                    break;
                case KeyEvent::Kind::pc_help:
                    pc_help();
                    break;
                case KeyEvent::Kind::chord: {
                    if (!dev.linked()) {
                        line(strf(tr("(%s: no PC connected yet, not sent)"), e.name.c_str()));
                        break;
                    }
                    voice.interrupt();
                    CommStep st;
                    st.k0 = e.k0;
                    st.k1 = e.k1;
                    dev.push_step(st);
                    ++sent;
                    note(strf(tr("key %s: %s"), e.name.c_str(), chord_name(e.k0, e.k1).c_str()));
                    break;
                }
            }
        }
        if (keyboard_gone && waiting.empty()) {
            // Until every key command sent is over: closed with the PC, or
            // cut off by a broken link; and a file being sent has gone.
            while (dev.linked() && (dev.closings + dev.cut_off < sent || !dev.script_done()) &&
                   pump())
                voice.poll();
            voice.finish();
            return 0;
        }
    }
}

}  // namespace vdev
