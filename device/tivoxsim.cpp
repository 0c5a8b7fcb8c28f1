// tivoxsim: a virtual tivox at the far end of a serial line. It serves a
// host serial port, or a pseudo-terminal pair that it opens itself and hands
// to a command (TIVOX_PORTS names the far end), and prints what it does.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "device/comm_device.h"
#include "device/comm_script.h"
#include "device/console_lines.h"
#include "device/host/cable_end.h"
#include "device/host/cable_listener.h"
#include "device/host/child.h"
#include "device/keys_mode.h"
#include "device/updater_device.h"
#include "device/voice.h"
#include "platform/bytes.h"
#include "platform/host/host_machine.h"
#include "platform/host/port_map.h"
#include "platform/host/trace.h"

namespace {

const char* const help =
    "tivoxsim: a virtual tivox for tivoxup1, tivoxup2 and tivoxcom.\n"
    "\n"
    "  tivoxsim [options] -- COMMAND [ARGS...]\n"
    "      lays a virtual cable (a local socket that carries the modem lines\n"
    "      too), starts COMMAND with TIVOX_PORTS set to its far end (so that it\n"
    "      is COM1 there), plays the device until the command ends, and exits\n"
    "      with its exit status.\n"
    "  tivoxsim [options] --pty -- COMMAND [ARGS...]\n"
    "      the same over a pseudo-terminal pair instead of the cable.\n"
    "  tivoxsim [options] --listen PATH\n"
    "      lays the cable at the socket PATH and plays the device for the\n"
    "      programs started by hand with TIVOX_PORTS=unix:PATH, one after the\n"
    "      other, until interrupted.\n"
    "  tivoxsim [options] --port /dev/ttyUSB0\n"
    "      plays the device on a host serial port (null-modem cable to the PC)\n"
    "      until interrupted.\n"
    "  tivoxsim --make-image FILE START END\n"
    "      writes a test firmware image for the range START..END (hex).\n"
    "  tivoxsim --ports\n"
    "      lists COM1 to COM4 as the programs see them: each one's device,\n"
    "      its /dev/serial/by-id name, its driver, a USB adapter's vendor and\n"
    "      product.\n"
    "\n"
    "The cable and a real port with a null-modem cable serve both handshakes,\n"
    "the port search and BIOS mode. A pseudo-terminal has no modem lines: over\n"
    "it only the software handshake and BIOS mode work, and the port must be\n"
    "given (for example 'tivoxsim --pty -- tivoxup2 image.bin -s -1').\n"
    "TIVOX_TRACE=FILE writes a trace of everything on the line to FILE.\n"
    "\n"
    "Options:\n"
    "  --sw1            behave as a device with 'interne Software 1' (for\n"
    "                   tivoxup1: no rate agreement, 115200 Bd throughout)\n"
    "  --busy N         busy answers while erasing (default 2)\n"
    "  --erase-ms N     time between erase answers (default 100)\n"
    "  --refuse         refuse every update\n"
    "  --dump-last N    mark dump block N as the last one\n"
    "  --script FILE    be the device of tivoxcom and play the key script FILE;\n"
    "                   prints what the device was asked to say, in order,\n"
    "                   and each file transfer (direction, name, bytes, time);\n"
    "                   played out, it stays connected and answers a new\n"
    "                   set-up until the command ends or it is interrupted\n"
    "  --received DIR   with --script or --keys: write each file the device\n"
    "                   takes from the PC into the folder DIR (made when\n"
    "                   missing), in the\n"
    "                   device's form: NAME holds the data stream as the device\n"
    "                   keeps it (code page 850, 0x0D line ends, 0x0B empty\n"
    "                   lines, 0x00 0x01 a zero byte, 0x00 x a position mark),\n"
    "                   NAME.hyp its hypertext records, NAME.hdr its 12 header\n"
    "                   bytes; nothing there is overwritten (NAME.1, ...)\n"
    "  --esc-when-done  with --script and a command: the command's standard\n"
    "                   input is a pipe, and ESC is typed into it once the\n"
    "                   script has been played, so that tivoxcom ends\n"
    "  --keys           be the device of tivoxcom and take its keys from this\n"
    "                   keyboard: typed characters go out as the chords that\n"
    "                   type them, named keys give the command chords (F1\n"
    "                   shows them, Ctrl+C ends); what the device is asked to\n"
    "                   say is printed with its braille cells\n"
    "  --speak          with --keys or --script: also speak what the device is\n"
    "                   asked to say aloud (espeak-ng, German voice)\n"
    "  --speak-wav FILE the same, rendered into the WAV file FILE\n"
    "  --quiet          do not print what the device does\n"
    "  -h, --help       this text\n";

// The signal that asked tivoxsim to stop (0: none); it ends with the usual
// 128 + signal status.
volatile std::sig_atomic_t stop_requested = 0;
void on_signal(int sig) {
    stop_requested = sig;
}

int stopped_status() {
    return 128 + stop_requested;
}

// ESC on the command's keyboard (a pipe): with --esc-when-done once the
// script has been played and its last answers have settled, in keyboard mode
// when the user ends. Typed once; a command that has ended already has left
// the pipe without a reader, and that must not end tivoxsim by SIGPIPE.
struct CommandEsc {
    int fd = -1;  // the write end of the command's standard input
    bool played = false;
    int turns = 0;

    // One turn of the line.
    void turn() {
        if (fd >= 0 && played && ++turns >= 25) type();
    }
    void type() {
        if (fd < 0) return;
        sigset_t pipe_set, old;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
        if (write(fd, "\x1b", 1) != 1) {
            if (errno == EPIPE) {
                timespec zero{};
                sigtimedwait(&pipe_set, nullptr, &zero);
            } else {
                std::perror("tivoxsim: ESC");
            }
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        close(fd);
        fd = -1;
    }
};

// A whole argument as a number in `base`, at most `max`.
bool parse_number(const char* s, int base, unsigned long max, uint32_t& v) {
    char* end = nullptr;
    unsigned long x = std::strtoul(s, &end, base);
    if (!*s || *end || x > max) return false;
    v = static_cast<uint32_t>(x);
    return true;
}

bool parse_hex(const char* s, uint32_t& v) {
    return parse_number(s, 16, 0xFFFFFFFFul, v);
}

int make_image(const char* path, const char* s, const char* e) {
    uint32_t start, end;
    if (!parse_hex(s, start) || !parse_hex(e, end) || end < start) {
        std::fprintf(stderr, "tivoxsim: --make-image FILE START END, with hex START <= END\n");
        return 1;
    }
    std::ofstream f(path, std::ios::binary);
    uint8_t head[8];
    plat::put_le32(head, start);
    plat::put_le32(head + 4, end);
    f.write(reinterpret_cast<const char*>(head), sizeof head);
    for (uint32_t a = start; a < end; ++a) f.put(static_cast<char>((a * 2654435761u) >> 24));
    f.close();
    if (!f) {
        std::fprintf(stderr, "tivoxsim: cannot write %s\n", path);
        return 1;
    }
    std::printf("image %s: 0x%X..0x%X, %u bytes of data\n", path, start, end, end - start);
    return 0;
}

bool parse_count(const char* s, unsigned& v) {
    uint32_t x;
    if (!parse_number(s, 10, 1000000ul, x)) return false;
    v = x;
    return true;
}

// The keyboard mode's options, kept apart from the others.
struct KeysSettings {
    bool on = false;
    bool speak = false;
    const char* wav = nullptr;
};

// Takes argument i when it belongs to the keyboard mode; false otherwise.
bool keys_option(int argc, char** argv, int& i, KeysSettings& k) {
    std::string a = argv[i];
    if (a == "--keys") {
        k.on = true;
    } else if (a == "--speak") {
        k.speak = true;
    } else if (a == "--speak-wav" && i + 1 < argc) {
        k.wav = argv[++i];
    } else {
        return false;
    }
    return true;
}

// Checks the keyboard mode's options against the others; 0 when they fit.
int check_keys(const KeysSettings& k, const char* script, bool esc_when_done) {
    if ((k.speak || k.wav) && !k.on && !script) {
        std::fprintf(stderr, "tivoxsim: --speak and --speak-wav go with --keys or --script\n");
        return 1;
    }
    if (k.on && (script || esc_when_done)) {
        std::fprintf(stderr, "tivoxsim: --keys plays the device by hand: not with --script\n");
        return 1;
    }
    return 0;
}

// The command tivoxsim started (-1: none, or ended): it never outlives
// tivoxsim, however tivoxsim ends. A kill that no handler sees is the
// child's own death signal (host_child.h).
struct CommandGuard {
    pid_t& child;
    ~CommandGuard() {
        if (child <= 0) return;
        int code = 0;
        plat::end_child(child, code);
        child = -1;
    }
};

int run(int argc, char** argv) {
    bool sw1 = false, quiet = false, esc_when_done = false;
    vdev::UpdaterConfig cfg;
    const char* port = nullptr;
    const char* listen_path = nullptr;
    bool over_pty = false;
    const char* script = nullptr;
    const char* received = nullptr;
    int cmd = -1;
    KeysSettings keys_mode;
    for (int i = 1; i < argc; ++i) {
        if (keys_option(argc, argv, i, keys_mode)) continue;
        std::string a = argv[i];
        auto value = [&](unsigned& v) {
            if (i + 1 >= argc || !parse_count(argv[i + 1], v)) {
                std::fprintf(stderr, "tivoxsim: %s needs a number\n", a.c_str());
                std::exit(1);
            }
            ++i;
        };
        if (a == "--") {
            cmd = i + 1;
            break;
        } else if (a == "-h" || a == "--help") {
            std::fputs(help, stdout);
            return 0;
        } else if (a == "--ports") {
            std::fputs(
                plat::port_listing(plat::host_port_list(), std::getenv("TIVOX_PORTS")).c_str(),
                stdout);
            return 0;
        } else if (a == "--make-image" && i + 3 < argc) {
            return make_image(argv[i + 1], argv[i + 2], argv[i + 3]);
        } else if (a == "--sw1") {
            sw1 = true;
        } else if (a == "--esc-when-done") {
            esc_when_done = true;
        } else if (a == "--quiet") {
            quiet = true;
        } else if (a == "--refuse") {
            cfg.refuse = true;
        } else if (a == "--busy") {
            value(cfg.busy_answers);
        } else if (a == "--erase-ms") {
            unsigned v;
            value(v);
            cfg.erase_step_ms = v;
        } else if (a == "--dump-last") {
            value(cfg.dump_last_at);
        } else if (a == "--port" && i + 1 < argc) {
            port = argv[++i];
        } else if (a == "--listen" && i + 1 < argc) {
            listen_path = argv[++i];
        } else if (a == "--pty") {
            over_pty = true;
        } else if (a == "--script" && i + 1 < argc) {
            script = argv[++i];
        } else if (a == "--received" && i + 1 < argc) {
            received = argv[++i];
        } else {
            std::fprintf(stderr, "tivoxsim: unknown argument '%s' (see --help)\n", a.c_str());
            return 1;
        }
    }
    bool has_cmd = cmd >= 0 && cmd < argc;
    if ((!has_cmd && !port && !listen_path) || (has_cmd + !!port + !!listen_path) > 1 ||
        (over_pty && !has_cmd)) {
        std::fputs(help, stderr);
        return 1;
    }
    if (received) {
        std::error_code ec;
        if (!script && !keys_mode.on) {
            std::fprintf(stderr, "tivoxsim: --received goes with --script or --keys\n");
            return 1;
        }
        std::filesystem::create_directories(received, ec);
        if (!std::filesystem::is_directory(received, ec)) {
            std::fprintf(stderr, "tivoxsim: --received %s: no folder that can be made\n", received);
            return 1;
        }
    }
    if (int e = check_keys(keys_mode, script, esc_when_done)) return e;
    if (esc_when_done && (!script || !has_cmd)) {
        std::fprintf(stderr, "tivoxsim: --esc-when-done goes with --script and a command\n");
        return 1;
    }
    // The script, and the files it sends, are read before anything starts:
    // one that cannot be used is reported, and no command is left without
    // its device.
    vdev::CommScript loaded;
    if (script) {
        std::string error;
        if (!vdev::load_comm_script(script, loaded, error)) {
            std::fprintf(stderr, "tivoxsim: %s\n", error.c_str());
            return 1;
        }
    }

    plat::trace::start("tivoxsim");
    std::unique_ptr<plat::PtyPair> pty;
    std::unique_ptr<plat::CableEnd> end;
    std::function<bool(int)> step;
    std::string cable_dir;  // the private folder of the cable that `--` lays
    std::string child_port;
    if (port) {
        auto e = plat::HostCableEnd::open_port(port);
        if (e && e->busy()) {
            std::fprintf(stderr, "tivoxsim: %s is in use by another program, left unchanged\n",
                         port);
            return 1;
        }
        if (!e || !e->ok()) {
            std::fprintf(stderr, "tivoxsim: cannot open %s: %s\n", port,
                         std::strerror(e ? e->error() : ENODEV));
            return 1;
        }
        step = [p = e.get()](int ms) { return p->step(ms); };
        end = std::move(e);
    } else if (listen_path || !over_pty) {
        std::string path;
        if (listen_path) {
            path = listen_path;
        } else {
            // A folder only this user can enter, so that no one else can
            // take the cable's place.
            const char* tmp = std::getenv("TMPDIR");
            std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tivoxsim-XXXXXX";
            if (!mkdtemp(templ.data())) {
                std::perror("tivoxsim: mkdtemp");
                return 1;
            }
            cable_dir = templ;
            path = cable_dir + "/cable";
        }
        auto e = std::make_unique<plat::CableListener>(path);
        if (!e->ok()) {
            std::fprintf(stderr, "tivoxsim: cannot lay the cable at %s: %s\n", path.c_str(),
                         e->failure().c_str());
            if (!cable_dir.empty()) rmdir(cable_dir.c_str());
            return 1;
        }
        child_port = "unix:" + path;
        step = [p = e.get()](int ms) { return p->step(ms); };
        end = std::move(e);
    } else {
        pty = std::make_unique<plat::PtyPair>();
        if (!pty->ok()) {
            std::fprintf(stderr, "tivoxsim: no pseudo-terminal: %s\n", std::strerror(pty->error()));
            return 1;
        }
        auto e = plat::HostCableEnd::over_pty_master(pty->master_fd());
        step = [p = e.get()](int ms) { return p->step(ms); };
        end = std::move(e);
        child_port = pty->slave_path();
    }
    // The cable's folder goes when tivoxsim does (its socket with the listener).
    struct RemoveDir {
        std::string& dir;
        std::unique_ptr<plat::CableEnd>& end;
        ~RemoveDir() {
            end.reset();
            if (!dir.empty()) rmdir(dir.c_str());
        }
    } remove_dir{cable_dir, end};

    // Every signal that would end tivoxsim ends it in order instead: the
    // command is ended too and the cable's folder removed.
    for (int sig :
         {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGVTALRM, SIGPROF, SIGTERM})
        std::signal(sig, on_signal);

    pid_t child = -1;
    CommandGuard command_guard{child};
    int keys = -1;  // the write end of the command's standard input, with --esc-when-done
    if (has_cmd) {
        int saved_stdin = -1, p[2] = {-1, -1};
        // The keyboard belongs to the device in keys mode: the command's
        // standard input is a pipe that gets ESC when the user ends.
        if (esc_when_done || keys_mode.on) {
            if (pipe(p) != 0) {
                std::perror("tivoxsim: pipe");
                return 1;
            }
            saved_stdin = dup(0);
            dup2(p[0], 0);
            close(p[0]);
            keys = p[1];
        }
        int e = plat::run_child(argv + cmd, "TIVOX_PORTS", child_port.c_str(), child);
        if (saved_stdin >= 0) {
            dup2(saved_stdin, 0);
            close(saved_stdin);
        }
        if (e) {
            std::fprintf(stderr, "tivoxsim: cannot start %s: %s\n", argv[cmd], std::strerror(e));
            return 1;
        }
    }
    auto pump = [&]() -> bool {
        if (stop_requested) return false;
        if (!step(20)) usleep(20000);  // nothing waits on the line
        // The command's end is looked for every 10 ms, not after every byte.
        static uint64_t next_look_us = 0;
        uint64_t now = end->now_us();
        if (child > 0 && now >= next_look_us) {
            next_look_us = now + 10000;
            int code;
            if (plat::child_ended(child, code)) {
                child = -code - 1;  // remembered, negated
                return false;
            }
        }
        return true;
    };
    // The command writes to tivoxsim's own standard output and errors (it
    // inherits them), so tivoxsim puts its lines there on lines of their own
    // (console_lines.h); keyboard mode writes its own way.
    const bool shared = has_cmd && !keys_mode.on;
    std::FILE* out = shared ? vdev::line_start_stream(stdout) : stdout;
    std::FILE* err = shared ? vdev::line_start_stream(stderr) : stderr;
    auto say = [quiet, err](const std::string& s) {
        if (!quiet) std::fprintf(err, err == stderr ? "\n[tivox] %s\n" : "[tivox] %s\n", s.c_str());
    };

    int result = 0;
    if (keys_mode.on) {
        vdev::KeysOptions ko;
        ko.speak = keys_mode.speak;
        if (keys_mode.wav) ko.wav_path = keys_mode.wav;
        if (received) ko.received_dir = received;
        result = vdev::tivoxsim_keys(*end, pump, ko);
        // ESC on the PC's keyboard ends tivoxcom; serve it while it ends.
        CommandEsc{keys}.type();
        while (child > 0 && pump()) {
        }
    } else if (script) {
        vdev::PlayOptions play;
        if (received) play.received_dir = received;
        // With --speak or --speak-wav the script's requests are spoken too.
        auto voice = vdev::open_voice(keys_mode.speak, keys_mode.wav ? keys_mode.wav : "", stderr);
        play.on_heard = [&voice](const vdev::Heard& h) { voice->say(vdev::spoken_text(h)); };
        // Played out, the device stays: it keeps the link and answers a new
        // set-up until the command ends or tivoxsim is stopped.
        play.stay = true;
        CommandEsc esc{keys};
        play.on_played = [&esc] { esc.played = true; };
        auto speaking_pump = [&]() {
            voice->poll();
            esc.turn();
            return pump();
        };
        result = vdev::tivoxsim_play_script(std::move(loaded), *end, speaking_pump, out, err, play);
        esc.type();
        // The program may still be ending: go on serving it until it has.
        while (child > 0 && pump()) {
        }
        voice->finish();  // what is still to be said
    } else {
        vdev::UpdaterDevice dev(*end, !sw1);
        dev.config = cfg;
        dev.link.on_log = say;
        auto task = dev.run();
        task.start();
        while (pump()) {
        }
    }
    if (child > 0) {
        // Interrupted: end the command too.
        int code = 0;
        plat::end_child(child, code);
        child = -1;
        return stop_requested ? stopped_status() : code;
    }
    if (child < -1) return -(child + 1);
    return stop_requested ? stopped_status() : result;
}

}  // namespace

int main(int argc, char** argv) {
    // An exception ends tivoxsim in order too: the command is ended and the
    // cable's folder removed on the way out.
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tivoxsim: %s\n", e.what());
        return 1;
    }
}
