// SPDX-License-Identifier: GPL-3.0-or-later
// tivoxsim: a virtual tivox at the far end of a serial line. It serves a
// host serial port, or a pseudo-terminal pair that it opens itself and hands
// to a command (TIVOX_PORTS names the far end), and prints what it does.
#include <cerrno>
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
#include "device/host/sim_host.h"
#include "device/i18n.h"
#include "device/keys_mode.h"
#include "device/updater_device.h"
#include "device/voice.h"
#include "platform/bytes.h"
#include "platform/host/host_machine.h"
#include "platform/host/port_map.h"
#include "platform/host/trace.h"

namespace {

using vdev::strf;
using vdev::tr;

// The help, in parts for the catalog: what tivoxsim is, how it starts, the
// options.
void print_help() {
#ifdef _WIN32
    // No pseudo-terminals on Windows, and its ports are COMn.
    std::fputs(tr("tivoxsim: a virtual tivox for tivoxup1, tivoxup2 and tivoxcom.\n"
                  "\n"
                  "  tivoxsim [options] -- COMMAND [ARGS...]\n"
                  "      lays a virtual cable (a local socket that carries the modem lines\n"
                  "      too; Windows 10 1803 or later), starts COMMAND with TIVOX_PORTS set\n"
                  "      to its far end (so that it is COM1 there), plays the device until\n"
                  "      the command ends, and exits with its exit status.\n"
                  "  tivoxsim [options] --listen PATH\n"
                  "      lays the cable at the socket PATH and plays the device for the\n"
                  "      programs started by hand with TIVOX_PORTS=unix:PATH, one after the\n"
                  "      other, until interrupted.\n"
                  "  tivoxsim [options] --port COM3\n"
                  "      plays the device on a serial port (null-modem cable to the PC)\n"
                  "      until interrupted.\n"
                  "  tivoxsim --make-image FILE START END\n"
                  "      writes a test firmware image for the range START..END (hex).\n"
                  "\n"
                  "The cable and a real port with a null-modem cable serve both handshakes,\n"
                  "the port search and BIOS mode.\n"
                  "TIVOX_TRACE=FILE writes a trace of everything on the line to FILE.\n"
                  "\n"),
               stdout);
#else
    std::fputs(tr("tivoxsim: a virtual tivox for tivoxup1, tivoxup2 and tivoxcom.\n"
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
                  "\n"
                  "The cable and a real port with a null-modem cable serve both handshakes,\n"
                  "the port search and BIOS mode. A pseudo-terminal has no modem lines: over\n"
                  "it only the software handshake and BIOS mode work, and the port must be\n"
                  "given (for example 'tivoxsim --pty -- tivoxup2 image.bin -s -1').\n"
                  "TIVOX_TRACE=FILE writes a trace of everything on the line to FILE.\n"
                  "\n"),
               stdout);
#endif
    std::fputs(tr("  tivoxsim --ports\n"
                  "      lists COM1 to COM4 as the programs see them: each one's device,\n"
                  "      its /dev/serial/by-id name, its driver, a USB adapter's vendor and\n"
                  "      product.\n"
                  "\n"),
               stdout);
    std::fputs(tr("Options:\n"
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
                  "                   missing), in the device's form: NAME holds the data\n"
                  "                   stream as the device keeps it (code page 850, 0x0D\n"
                  "                   line ends, 0x0B empty lines, 0x00 0x01 a zero byte,\n"
                  "                   0x00 x a position mark), NAME.hyp its hypertext\n"
                  "                   records, NAME.hdr its 12 header bytes; nothing there\n"
                  "                   is overwritten (NAME.1, ...)\n"
                  "  --esc-when-done  with --script and a command: the command's standard\n"
                  "                   input is a pipe, and ESC is typed into it once the\n"
                  "                   script has been played, so that tivoxcom ends\n"),
               stdout);
    std::fputs(tr("  --keys           be the device of tivoxcom and take its keys from this\n"
                  "                   keyboard: typed characters go out as the chords that\n"
                  "                   type them, named keys give the command chords, Ctrl+S\n"
                  "                   sends a file, Ctrl+L lists the device's files, Ctrl+P\n"
                  "                   gives F1 to tivoxcom (F1 shows the keys, Ctrl+C ends);\n"
                  "                   each text the device is asked to say is printed alone\n"
                  "                   on its line\n"
                  "  --send-dir DIR   with --keys: the files Ctrl+S offers (default: the\n"
                  "                   --received folder)\n"
                  "  --cells          print the braille cells of each text on the line after\n"
                  "                   it (the default on a terminal other than TERM=dumb)\n"
                  "  --no-cells       leave the cells out (the default into a pipe or a file;\n"
                  "                   with a screen reader, which reads each cell aloud)\n"
                  "  --speak          with --keys or --script: also speak what the device is\n"
                  "                   asked to say, through speech-dispatcher (so that it\n"
                  "                   takes turns with a screen reader), else espeak-ng\n"
                  "  --speak-wav FILE the same, rendered into the WAV file FILE by espeak-ng\n"
                  "  --quiet          do not print what the device does; with --keys: only\n"
                  "                   what the device says, no echo of keys, no state\n"
                  "  --version        the version of tivoxsim\n"
                  "  -h, --help       this text\n"),
               stdout);
}

// The signal that asked tivoxsim to stop: it ends with the usual 128 +
// signal status.
int stopped_status() {
    return 128 + plat::stop_request();
}

// ESC on the command's keyboard (a pipe): with --esc-when-done once the
// script has been played and its last answers have settled, in keyboard mode
// when the user ends. Typed once; a command that has ended already has left
// the pipe without a reader, and that must not end tivoxsim by SIGPIPE.
struct CommandEsc {
    plat::host::Handle& fd;  // the write end of the command's standard input
    bool played = false;
    int turns = 0;

    // One turn of the line.
    void turn() {
        if (fd != plat::host::no_handle && played && ++turns >= 25) type();
    }
    void type() { plat::type_into_child(fd, 0x1B); }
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
        std::fprintf(stderr, tr("tivoxsim: --make-image FILE START END, with hex START <= END\n"));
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
        std::fprintf(stderr, tr("tivoxsim: cannot write %s\n"), path);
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
    const char* send_dir = nullptr;
    int cells = -1;  // -1: by the terminal
};

// The value of option argv[i] (and i moves on to it), or nullptr after
// saying what the option needs.
const char* option_value(int argc, char** argv, int& i) {
    if (i + 1 < argc) return argv[++i];
    const std::string a = argv[i];
    const char* what = a == "--script" || a == "--speak-wav" ? tr("a file")
                       : a == "--port"                       ? tr("a serial port (/dev/ttyUSB0)")
                       : a == "--listen"                     ? tr("a socket path")
                                                             : tr("a folder");
    std::fprintf(stderr, "%s\n",
                 strf(tr("tivoxsim: %s needs %s (see --help)"), a.c_str(), what).c_str());
    return nullptr;
}

// Takes argument i when it belongs to the keyboard mode: 1 taken, 0 not
// ours, -1 a value missing (said).
int keys_option(int argc, char** argv, int& i, KeysSettings& k) {
    std::string a = argv[i];
    if (a == "--keys") {
        k.on = true;
    } else if (a == "--speak") {
        k.speak = true;
    } else if (a == "--cells" || a == "--no-cells") {
        k.cells = a == "--cells";
    } else if (a == "--speak-wav") {
        if (!(k.wav = option_value(argc, argv, i))) return -1;
    } else if (a == "--send-dir") {
        if (!(k.send_dir = option_value(argc, argv, i))) return -1;
    } else {
        return 0;
    }
    return 1;
}

// Cells by default only on a terminal that shows them: into a pipe or a
// file, or on TERM=dumb (a braille display's or a speech terminal's), a
// screen reader would read each one aloud.
bool cells_wanted(int asked) {
    if (asked >= 0) return asked != 0;
    const char* term = std::getenv("TERM");
    return plat::output_is_terminal() && term && *term && std::strcmp(term, "dumb") != 0;
}

// Checks the keyboard mode's options against the others; 0 when they fit.
int check_keys(const KeysSettings& k, const char* script, bool esc_when_done) {
    if ((k.speak || k.wav) && !k.on && !script) {
        std::fprintf(stderr, "%s\n",
                     tr("tivoxsim: --speak and --speak-wav go with --keys or --script"));
        return 1;
    }
    if (k.on && (script || esc_when_done)) {
        std::fprintf(stderr, "%s\n",
                     tr("tivoxsim: --keys plays the device by hand: not with --script"));
        return 1;
    }
    if (k.send_dir && !k.on) {
        std::fprintf(stderr, "%s\n", tr("tivoxsim: --send-dir goes with --keys"));
        return 1;
    }
    return 0;
}

// The command tivoxsim started: it never outlives tivoxsim, however
// tivoxsim ends. A kill that no handler sees is the child runner's to
// cover (child.h).
struct Command {
    plat::ChildId id = -1;
    bool running = false;
    int code = 0;  // its exit status, once it has ended
    // The write end of its standard input, with --esc-when-done or --keys.
    plat::host::Handle keys = plat::host::no_handle;

    ~Command() {
        if (running) end();
        plat::close_input(keys);
    }
    void end() {
        plat::end_child(id, code);
        running = false;
    }
};

// An option this build of tivoxsim does not have, in one line; true when
// it was one.
bool refused_here([[maybe_unused]] const std::string& a) {
    const char* why = nullptr;
#ifdef _WIN32
    if (a == "--pty")
        why = tr("tivoxsim: --pty has no Windows form: -- COMMAND lays the cable (see --help)");
#endif
    if (why) std::fprintf(stderr, "%s\n", why);
    return why != nullptr;
}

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
        if (refused_here(argv[i])) return 1;
        if (int k = keys_option(argc, argv, i, keys_mode)) {
            if (k < 0) return 1;
            continue;
        }
        std::string a = argv[i];
        auto value = [&](unsigned& v) {
            if (i + 1 >= argc || !parse_count(argv[i + 1], v)) {
                std::fprintf(stderr, "%s\n",
                             strf(tr("tivoxsim: %s needs a number"), a.c_str()).c_str());
                std::exit(1);
            }
            ++i;
        };
        auto text = [&](const char*& v) {
            v = option_value(argc, argv, i);
            return v != nullptr;
        };
        if (a == "--") {
            cmd = i + 1;
            break;
        } else if (a == "-h" || a == "--help") {
            print_help();
            return 0;
        } else if (a == "--ports") {
            std::fputs(
                plat::port_listing(plat::host_port_list(), std::getenv("TIVOX_PORTS")).c_str(),
                stdout);
            return 0;
        } else if (a == "--version") {
            std::printf("tivoxsim %s\n", TIVOX_VERSION);
            return 0;
        } else if (a == "--make-image") {
            if (i + 3 >= argc) {
                std::fprintf(stderr, "%s\n",
                             tr("tivoxsim: --make-image needs FILE START END (see --help)"));
                return 1;
            }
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
        } else if (a == "--port") {
            if (!text(port)) return 1;
        } else if (a == "--listen") {
            if (!text(listen_path)) return 1;
        } else if (a == "--pty") {
            over_pty = true;
        } else if (a == "--script") {
            if (!text(script)) return 1;
        } else if (a == "--received") {
            if (!text(received)) return 1;
        } else {
            std::fprintf(
                stderr, "%s\n",
                strf(tr("tivoxsim: unknown argument '%s' (see --help)"), a.c_str()).c_str());
            return 1;
        }
    }
    bool has_cmd = cmd >= 0 && cmd < argc;
    // What is missing or too much, in one line.
    const char* wrong = nullptr;
    if (cmd >= 0 && !has_cmd)
        wrong = tr("tivoxsim: no command after -- (see --help)");
    else if (!has_cmd && !port && !listen_path)
        wrong =
            tr("tivoxsim: where does the device play? Give -- COMMAND, --listen PATH or --port "
               "DEVICE (see --help)");
    else if (has_cmd + !!port + !!listen_path > 1)
        wrong =
            tr("tivoxsim: only one of -- COMMAND, --listen PATH and --port DEVICE (see --help)");
    else if (over_pty && !has_cmd)
        wrong = tr("tivoxsim: --pty goes with -- COMMAND (see --help)");
    if (wrong) {
        std::fprintf(stderr, "%s\n", wrong);
        return 1;
    }
    if (received) {
        std::error_code ec;
        if (!script && !keys_mode.on) {
            std::fprintf(stderr, "%s\n", tr("tivoxsim: --received goes with --script or --keys"));
            return 1;
        }
        std::filesystem::create_directories(received, ec);
        if (!std::filesystem::is_directory(received, ec)) {
            std::fprintf(
                stderr, "%s\n",
                strf(tr("tivoxsim: --received %s: no folder that can be made"), received).c_str());
            return 1;
        }
    }
    if (int e = check_keys(keys_mode, script, esc_when_done)) return e;
    if (esc_when_done && (!script || !has_cmd)) {
        std::fprintf(stderr, "%s\n",
                     tr("tivoxsim: --esc-when-done goes with --script and a command"));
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
#ifndef _WIN32
    std::unique_ptr<plat::PtyPair> pty;
#endif
    std::unique_ptr<plat::CableEnd> end;
    std::function<bool(int)> step;
    std::string cable_dir;  // the private folder of the cable that `--` lays
    std::string child_port;
    if (port) {
        auto e = plat::HostCableEnd::open_port(port);
        if (e && e->busy()) {
            std::fprintf(stderr, tr("tivoxsim: %s is in use by another program, left unchanged\n"),
                         port);
            return 1;
        }
        if (!e || !e->ok()) {
            // The system's own text: errno's on POSIX, Windows' there.
            const std::string why =
                e && !e->failure().empty() ? e->failure() : std::string(std::strerror(ENODEV));
            std::fprintf(stderr, tr("tivoxsim: cannot open %s: %s\n"), port, why.c_str());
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
            // take the cable's place (on Windows its access list is the
            // only guard: sim_host.h).
            std::string failure;
            if (!plat::make_private_folder(cable_dir, failure)) {
                std::fprintf(stderr, "tivoxsim: %s\n", failure.c_str());
                return 1;
            }
#ifdef _WIN32
            path = cable_dir + "\\cable";
#else
            path = cable_dir + "/cable";
#endif
        }
        auto e = std::make_unique<plat::CableListener>(path);
        if (!e->ok()) {
            std::fprintf(stderr, tr("tivoxsim: cannot lay the cable at %s: %s\n"), path.c_str(),
                         e->failure().c_str());
            if (!cable_dir.empty()) plat::remove_folder(cable_dir);
            return 1;
        }
        child_port = "unix:" + path;
        step = [p = e.get()](int ms) { return p->step(ms); };
        end = std::move(e);
#ifndef _WIN32
    } else {
        pty = std::make_unique<plat::PtyPair>();
        if (!pty->ok()) {
            std::fprintf(stderr, tr("tivoxsim: no pseudo-terminal: %s\n"),
                         std::strerror(pty->error()));
            return 1;
        }
        auto e = plat::HostCableEnd::over_pty_master(pty->master_fd());
        step = [p = e.get()](int ms) { return p->step(ms); };
        end = std::move(e);
        child_port = pty->slave_path();
#endif
    }
    // The cable's folder goes when tivoxsim does (its socket with the listener).
    struct RemoveDir {
        std::string& dir;
        std::unique_ptr<plat::CableEnd>& end;
        ~RemoveDir() {
            end.reset();
            if (!dir.empty()) plat::remove_folder(dir);
        }
    } remove_dir{cable_dir, end};

    // Every request that would end tivoxsim ends it in order instead: the
    // command is ended too and the cable's folder removed.
    plat::catch_stop_requests();

    Command child;
    plat::host::Handle& keys = child.keys;
    if (has_cmd) {
        // The keyboard belongs to the device in keys mode: the command's
        // standard input is a pipe that gets ESC when the user ends.
        const bool piped = esc_when_done || keys_mode.on;
        int e = plat::run_child(argv + cmd, "TIVOX_PORTS", child_port.c_str(), child.id,
                                piped ? &keys : nullptr);
        child.running = e == 0;
        if (e) {
            std::fprintf(stderr, tr("tivoxsim: cannot start %s: %s\n"), argv[cmd],
                         std::strerror(e));
            return 1;
        }
    }
    bool child_failed = false;  // the command ended with a status other than 0
    auto pump = [&]() -> bool {
        if (plat::stop_request()) return false;
        if (!step(20)) plat::pause_ms(20);  // nothing waits on the line
        // The command's end is looked for every 10 ms, not after every byte.
        static uint64_t next_look_us = 0;
        uint64_t now = end->now_us();
        if (child.running && now >= next_look_us) {
            next_look_us = now + 10000;
            if (plat::child_ended(child.id, child.code)) {
                child.running = false;
                // -1: not ours any more
                child_failed = child.code != 0 && child.code != -1;
                return false;
            }
        }
        return true;
    };
    // The command writes to tivoxsim's own standard output and errors (it
    // inherits them), so tivoxsim puts its lines there on lines of their own
    // (console_lines.h); keyboard mode writes its own way.
    const bool shared = has_cmd && !keys_mode.on;
    const vdev::LineOut out = shared ? vdev::LineOut::line_starts(stdout) : vdev::LineOut(stdout);
    const vdev::LineOut err = shared ? vdev::LineOut::line_starts(stderr) : vdev::LineOut(stderr);
    auto say = [quiet, err](const std::string& s) {
        if (quiet) return;
        err.print(err.starts_lines() ? "[tivox] %s\n" : "\n[tivox] %s\n", s.c_str());
        // At once, on every host: Windows' C runtime buffers a standard
        // error that goes into a file or a pipe.
        err.flush();
    };

    int result = 0;
    if (keys_mode.on) {
        vdev::KeysOptions ko;
        ko.speak = keys_mode.speak;
        if (keys_mode.wav) ko.wav_path = keys_mode.wav;
        if (received) ko.received_dir = received;
        if (keys_mode.send_dir) ko.send_dir = keys_mode.send_dir;
        ko.cells = cells_wanted(keys_mode.cells);
        ko.quiet = quiet;
        ko.program_keyboard = keys;
        result = vdev::tivoxsim_keys(*end, pump, ko);
        // ESC on the PC's keyboard ends tivoxcom; serve it while it ends.
        CommandEsc{keys}.type();
        while (child.running && pump()) {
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
        while (child.running && pump()) {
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
    if (child.running) {
        // Interrupted: end the command too.
        child.end();
        return plat::stop_request() ? stopped_status() : child.code;
    }
    if (child_failed) return child.code;
    return plat::stop_request() ? stopped_status() : result;
}

}  // namespace

int main(int argc, char** argv) {
    vdev::init_language(argc > 0 ? argv[0] : nullptr, TIVOX_LOCALEDIR);
    // An exception ends tivoxsim in order too: the command is ended and the
    // cable's folder removed on the way out.
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tivoxsim: %s\n", e.what());
        return 1;
    }
}
