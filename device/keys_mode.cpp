// tivoxsim's keyboard mode.
#include "device/keys_mode.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "device/block_codes.h"
#include "device/comm_device.h"
#include "device/keyboard.h"
#include "device/voice.h"
#include "platform/host/restore.h"

namespace vdev {

namespace {

// Set while a RawTerminal holds the keyboard: one at a time.
bool keyboard_taken = false;

uint64_t now_ms() {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

// The settings found are given back by the host layer's restore (at exit,
// on the signals that end tivoxsim, while it is stopped), and by restore().
RawTerminal::RawTerminal(int fd) : fd_(fd) {
    if (keyboard_taken || !isatty(fd) || tcgetattr(fd, &saved_) != 0) return;
    termios t = saved_;
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | ISIG | IEXTEN);
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    plat::host::register_keyboard(&saved_, &t, fd);
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        plat::host::register_keyboard(nullptr);
        return;
    }
    keyboard_taken = true;
    active_ = true;
}

RawTerminal::~RawTerminal() {
    restore();
}

void RawTerminal::restore() {
    if (!active_) return;
    active_ = false;
    keyboard_taken = false;
    // Registered without the raw settings first, so that a continue signal
    // in between cannot make the keyboard raw again.
    plat::host::register_keyboard(&saved_, nullptr, fd_);
    tcsetattr(fd_, TCSANOW, &saved_);
    plat::host::register_keyboard(nullptr);
}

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

int tivoxsim_keys(plat::CableEnd& end, const std::function<bool()>& pump, const KeysOptions& o) {
    std::FILE* out = o.out;
    auto line = [out](const std::string& s) {
        // Lines begin with a line end, as tivoxcom's own do on this screen.
        std::fprintf(out, "\n\r%s", s.c_str());
        std::fflush(out);
    };

    std::unique_ptr<Voice> owned = open_voice(o.speak, o.wav_path, o.err, o.voice_program);
    Voice& voice = *owned;

    CommDevice dev(end, CommScript{});
    dev.keep_alive_ms = 1000;
    dev.on_heard = [&](const Heard& h) {
        line("tivox: " + heard_line(h));
        if (voice.error().empty()) voice.say(spoken_text(h));
    };
    dev.on_transfer = [&, print = transfer_printer(out, o.err, o.received_dir)](
                          const Transfer& t, const DeviceFile* kept) {
        std::fputs("\n\r", out);
        print(t, kept);
    };
    Task<void> task = dev.run();
    task.start();

    RawTerminal raw(o.keyboard_fd);
    line("Keyboard mode: type as on the braille keys; F1 shows the keys, Ctrl+C ends.");

    KeyDecoder keys;
    std::vector<KeyEvent> events;
    bool linked = false;
    // Keys read from a pipe or a file wait there until a PC is connected.
    const bool terminal = isatty(o.keyboard_fd) != 0;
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
            line(linked ? "(the PC is connected)" : "(no PC connected)");
        }
        pollfd p{o.keyboard_fd, POLLIN, 0};
        if ((terminal || linked) && poll(&p, 1, 0) > 0) {
            char buf[64];
            ssize_t n = read(o.keyboard_fd, buf, sizeof buf);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
                // The keyboard is gone: what it typed is still sent.
                keys.tick(UINT64_MAX, events);
                keyboard_gone = true;
            } else if (n > 0) {
                keys.feed(std::string_view(buf, static_cast<std::size_t>(n)), now_ms(), events);
            }
        }
        keys.tick(now_ms(), events);
        for (const KeyEvent& e : events) {
            switch (e.kind) {
                case KeyEvent::Kind::help: {
                    std::string t = key_table();
                    std::string s;
                    for (char c : t) s += c == '\n' ? std::string("\n\r") : std::string(1, c);
                    std::fprintf(out, "\n\r%s", s.c_str());
                    std::fflush(out);
                    break;
                }
                case KeyEvent::Kind::quit:
                    raw.restore();
                    line("");
                    voice.interrupt();
                    return 0;
                case KeyEvent::Kind::unusable:
                    line("(" + e.name + ": no key of the device; F1 shows the keys)");
                    break;
                case KeyEvent::Kind::chord: {
                    if (!dev.linked()) {
                        line("(" + e.name + ": no PC connected yet, not sent)");
                        break;
                    }
                    voice.interrupt();
                    CommStep st;
                    st.k0 = e.k0;
                    st.k1 = e.k1;
                    dev.push_step(st);
                    ++sent;
                    line("key " + e.name + ": " + chord_name(e.k0, e.k1));
                    break;
                }
            }
        }
        events.clear();
        if (keyboard_gone) {
            // Until every key command sent is over: closed with the PC, or
            // cut off by a broken link.
            while (dev.linked() && dev.closings + dev.cut_off < sent && pump()) voice.poll();
            voice.finish();
            return 0;
        }
    }
}

}  // namespace vdev
