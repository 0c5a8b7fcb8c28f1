// SPDX-License-Identifier: GPL-3.0-or-later
// tivoxcom's conversation with a device that sends anything: tivoxcom runs
// in-process on the simulated machine with a temporary folder (filled from
// the input) as C:, against the virtual device playing a script built from
// the input: chords, arbitrary blocks (sent with valid frames, so that they
// reach the block handler), pauses, faults of the conversation, files sent
// to the PC (arbitrary names, header bytes, hypertext and data streams),
// faults at any step of a transfer either way (answers replaced by
// arbitrary bytes, damaged, late or missing), refusals and memory reports.
// The chords reach the key commands: marking, copying and storing files,
// deleting, typing lines, changing folders.
//
// When that script has been played (or after two minutes of virtual time,
// wherever it stands), the device is cut off in the middle of whatever it
// was doing, and a well-behaved device takes the cable: it waits for the
// PC's next set-up, as a device does that has just been switched on, and
// then sends a small file and the status chord. tivoxcom must serve it:
// after whatever the first device did, whatever state tivoxcom was left in,
// its own time limits bring it back to connecting, and the next device gets
// the normal answers. Only then is ESC pressed. (Or, as the input chooses,
// ESC comes right at the end of the hostile script, in whatever state that
// left tivoxcom, and no device follows.)
//
// Input: option byte (bit 0 binary, bit 1 ANSI: -b, -w; bit 2 software
// handshake, -s; bits 3 and 4 the rate: 1 -192, 2 -96; bit 5 ESC as soon as
// the hostile script has been played, with no device to follow; bit 6 UTF-8,
// -u, after -w, or before it with bit 7), file
// count, files (name, content), then steps (kind byte and its bytes).
// Invariants: tivoxcom never starts a process; it keeps running until ESC
// (nothing else in the input may end it); after the hostile device the
// connection comes back within FOLLOW_NS: the well-behaved device is
// connected, its status chord is answered with exactly the two status texts
// and its closing exchange completes, and its file is received, holding its
// data stream by the character translation; after ESC tivoxcom ends;
// nothing outside the folder changes; a file the PC reports as received
// ("empfangen" with its length) from an orderly transfer holds exactly the
// device's data stream by the character translation; every file the device
// takes is one of the folder's.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "comm/remote/remote.h"
#include "comm/transfer/receive.h"
#include "comm/transfer/translate.h"
#include "device/comm_device.h"
#include "fuzz/fuzz.h"
#include "fuzz/plug.h"
#include "platform/dos/dos.h"
#include "platform/machine.h"
#include "platform/sim/sim_machine.h"
#include "tests/support/com_run.h"

namespace {

namespace fs = std::filesystem;
using fuzz::check;

constexpr uint64_t SEC_NS = 1000000000ull;
// Two minutes of virtual time for the hostile device: a script that has not
// been played by then is cut off there (the simulated machine polls through
// virtual time, so it bounds the run).
constexpr uint64_t HOSTILE_NS = 120 * SEC_NS;
// The time within which the well-behaved device that follows must have been
// served. tivoxcom's longest wait for the device is the 240 s it gives the
// device to reorganise its Fixspeicher, twice that at 9600 and 19200 Bd;
// after that it connects again (a set-up attempt takes under a second), and
// the file and the status chord take a few hundred milliseconds.
constexpr uint64_t FOLLOW_NS = 600 * SEC_NS;
// After ESC tivoxcom ends within this time.
constexpr uint64_t ESC_NS = 30 * SEC_NS;

// The two texts of the status chord, in code page 850 as the device hears
// them.
const char* const STATUS_TEXTS[] = {"Empfangen vom Peh Zeh. Verbindung ist aktiv.",
                                    "Abbrechen mit dem Abbruchbefehl m\x94glich."};

std::string read_host(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> as_bytes(const std::string& s) {
    return {s.begin(), s.end()};
}

// The PC's form of a device data stream in the mode of the run.
std::string pc_form(const std::vector<uint8_t>& stream) {
    tivox::DeviceToPc dec(tivox::xfer_mode());
    std::string out;
    for (uint8_t b : stream) {
        const auto o = dec.put(b);
        out.append(reinterpret_cast<const char*>(o.pc), o.n);
    }
    return out;
}

// The host file of a name in a reception message (the 12-place name; the
// file has its DOS name, the blanks taken out), "" when there is none.
std::string received_host(const std::string& shown_name) {
    char dos[13] = {};
    const std::string name12 = shown_name.substr(0, 12);
    tivox::trimmed_name(name12.c_str(), dos);
    return dos_resolve(dos);
}

// The names in "\rDatei 'NAME' empfangen: " messages, in order.
std::vector<std::string> received_names(const std::string& console) {
    std::vector<std::string> out;
    const std::string head = "\rDatei '", tail = "' empfangen: ";
    for (std::size_t at = console.find(head); at != std::string::npos;
         at = console.find(head, at + 1)) {
        const std::size_t start = at + head.size();
        const std::size_t end = console.find(tail, start);
        if (end == std::string::npos) break;
        if (console.find('\r', start) < end) continue;
        out.push_back(console.substr(start, end - start));
    }
    return out;
}

// The DOS names of the current folder's files.
std::set<std::string> dos_names() {
    std::set<std::string> out;
    dos_find f;
    for (int r = dos_findfirst("*.*", &f, FA_HIDDEN | FA_SYSTEM | FA_ARCH); r == 0;
         r = dos_findnext(&f))
        out.insert(f.name);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static fuzz::Sandbox box;
    box.clear_root();

    fuzz::Input in(data, size);
    const uint8_t opts = in.byte();
    const unsigned count = in.byte() % 8;
    for (unsigned i = 0; i < count && !in.empty(); ++i) {
        const std::string name = fuzz::host_name(in.str(14));
        const std::string content = in.str(200);
        if (name.empty()) continue;
        std::error_code ec;
        if (fs::symlink_status(box.root() / name, ec).type() != fs::file_type::not_found) continue;
        std::ofstream(box.root() / name, std::ios::binary) << content;
    }

    vdev::CommScript script;
    std::vector<vdev::DeviceFile> sent;  // files of the send steps, in order
    bool orderly = true;                 // no faults and no stray blocks
    int steps = 0;
    while (!in.empty() && steps++ < 64) {
        const uint8_t kind = in.byte();
        vdev::CommStep s;
        switch (kind % 8) {
            case 0:
            case 1:  // a chord
                s.kind = vdev::CommStepKind::key;
                s.k0 = in.byte();
                s.k1 = in.byte();
                s.spbrk = in.byte() & 1;
                break;
            case 2: {  // a block of any bytes
                s.kind = vdev::CommStepKind::block;
                const std::string b = in.str(66);
                std::memcpy(s.block.data(), b.data(), b.size());
                orderly = false;
                break;
            }
            case 3:
                s.kind = vdev::CommStepKind::wait;
                s.ms = in.u16() % 8000;
                break;
            case 4: {  // a file to the PC
                vdev::DeviceFile f;
                f.name = in.str(12);
                const std::string info = in.str(12);
                std::memcpy(f.info.data(), info.data(), info.size());
                f.hypertext = as_bytes(in.str(64));
                f.hypertext.resize(f.hypertext.size() / 8 * 8);
                f.data = as_bytes(in.str(255));
                sent.push_back(f);
                s = vdev::make_send_step(std::move(f));
                break;
            }
            case 5: {  // a fault of the conversation or of a transfer
                s.kind = vdev::CommStepKind::fault;
                const uint8_t what = in.byte();
                const std::string b = in.str(66);
                std::memcpy(s.ack.data(), b.data(), b.size());
                s.ms = in.u16() % 8000;
                switch (what % 5) {
                    case 0:
                        s.fault = vdev::CommFault::no_done;
                        break;
                    case 1:
                        s.fault = vdev::CommFault::wrong_ack;
                        s.ack_target = static_cast<vdev::CommStep::AckTarget>((what >> 3) % 3);
                        break;
                    case 2:
                        s.fault = vdev::CommFault::damaged;
                        break;
                    case 3:
                        s.fault = vdev::CommFault::silent;
                        if (s.ms == 0) s.ms = 1;  // never silent for good
                        break;
                    default:
                        s.fault = vdev::CommFault::transfer;
                        s.step = static_cast<vdev::TransferStep>((what >> 3) % 11);
                        s.index = in.byte() % 4;
                        s.tfault =
                            static_cast<vdev::TransferFaultKind>((what >> 7) | (in.byte() & 2));
                        if (s.tfault == vdev::TransferFaultKind::silent && s.ms == 0) s.ms = 1;
                        break;
                }
                orderly = false;
                break;
            }
            case 6:
                s.kind = vdev::CommStepKind::refuse;
                break;
            default:
                s.kind = vdev::CommStepKind::memory;
                s.ram = in.u16() * 64u;
                s.free = in.u16() * 64u;
                s.avail = in.u16() * 64u;
                break;
        }
        script.steps.push_back(std::move(s));
    }

    // One clock for the whole process, as for a program that keeps running:
    // each run's machine starts where the last one stopped (the programs keep
    // timers in process-wide state, which a clock that went back confuses).
    static uint64_t clock_ns = 0;
    plat::SimMachine m{1};
    m.run_until(clock_ns);
    const uint64_t start_ns = m.now_ns();
    setenv("PATH", (box.parent() / "bin").c_str(), 1);
    fuzz::count_children_anew();

    {
        // The runner; its tasks end (below) before the devices they run on.
        std::optional<testsupport::ComRun> com;
        // The hostile device, on a plug that is pulled once its script has
        // been played or its time is up.
        fuzz::Plug hostile_plug(m.device_end(0)), follower_plug(m.device_end(0));
        hostile_plug.pull_at_us = (start_ns + HOSTILE_NS) / 1000;
        vdev::CommDevice dev(hostile_plug, std::move(script));
        dev.on_script_done = [&hostile_plug] { hostile_plug.pull(); };
        std::vector<vdev::Transfer> to_pc;  // transfers to the PC, in order
        std::vector<std::string> taken;     // names of the files the device took
        dev.on_transfer = [&](const vdev::Transfer& t, const vdev::DeviceFile* kept) {
            if (t.dir == vdev::Transfer::Dir::to_pc) to_pc.push_back(t);
            if (kept) taken.push_back(kept->name);
        };

        // The well-behaved device that follows: a small file, then the
        // status chord, then ESC once that command has been closed. (In this
        // order, the device's last block is one that the PC receives: the
        // PC has taken it when the device is done. Had the device ended
        // with the file, its last wait would be for the PC's acknowledgement
        // of the last data block, which in software handshake the PC still
        // waits to see echoed when the device has it; ESC there, as in any
        // wait of the PC, would break the reception off.)
        vdev::CommScript tail;
        vdev::DeviceFile probe;
        probe.name = "PROBE.TXT";
        probe.data = as_bytes(std::string("Probe \x84\r\x00\x01.", 10));
        tail.steps.push_back(vdev::make_send_step(probe));
        vdev::CommStep chord;
        chord.kind = vdev::CommStepKind::key;
        chord.k0 = 0x24;  // dots 2-6 with the command bit: the status chord
        chord.k1 = 0x10;
        tail.steps.push_back(chord);
        vdev::CommDevice follower(follower_plug, std::move(tail));
        uint64_t handed_ns = 0, served_ns = 0, esc_ns = 0;
        bool handed = false, served = false;
        const bool esc_at_end = opts & 0x20;
        hostile_plug.on_pull = [&] {
            handed = true;
            handed_ns = m.now_ns();
            if (esc_at_end) {
                esc_ns = handed_ns;
                m.press_key(27);
                return;
            }
            com->start(follower.run());
            esc_ns = handed_ns + FOLLOW_NS;
            m.press_key(27, esc_ns);
        };
        follower.on_script_done = [&] {
            if (served) return;
            served = true;
            served_ns = esc_ns = m.now_ns();
            m.press_key(27);
        };
        com.emplace(m, box.root());
        std::set<std::string> listed = dos_names();  // what may go to the device
        com->start(dev.run());
        // Should nothing else end the run (the checks below then fail).
        m.press_key(27, start_ns + HOSTILE_NS + FOLLOW_NS + ESC_NS);

        std::vector<std::string> args = {"-1"};
        const bool utf8 = opts & 0x40, utf8_first = opts & 0x80;
        if (opts & 1) args.push_back("-b");
        if (utf8 && utf8_first) args.push_back("-u");
        if (opts & 2) args.push_back("-w");
        if (utf8 && !utf8_first) args.push_back("-u");
        if (opts & 4) args.push_back("-s");
        if ((opts >> 3 & 3) == 1) args.push_back("-192");
        if ((opts >> 3 & 3) == 2) args.push_back("-96");
        const int status = com->tivoxcom(std::move(args));
        const std::string console = m.console_cp850();
        const std::string where = "status " + std::to_string(status);
        if (std::getenv("TIVOX_FUZZ_VERBOSE"))
            std::fprintf(stderr,
                         "hand-over after %.3f s, served %.3f s later, %u connections (%s "
                         "handshake, rate code %u)\n",
                         (handed_ns - start_ns) / 1e9,
                         served ? (served_ns - handed_ns) / 1e9 : -1.0, follower.connections,
                         follower.link.swhs() ? "software" : "hardware", follower.link.rate_code());
        check(fuzz::children_started() == 0, "tivoxcom never starts a process", where);
        check(handed, "tivoxcom keeps running until ESC", where);

        // The connection came back: the follower was connected and its
        // command was served in full, and in time.
        const std::vector<vdev::Heard>& heard = follower.heard();
        std::string said;
        for (const vdev::Heard& h : heard) said += " \"" + fuzz::shown(h.str()) + "\"";
        const std::string back =
            where + ", " + std::to_string(follower.connections) + " connections, " +
            std::to_string(follower.closings) + " closings, heard" + said + ", " +
            std::to_string((m.now_ns() - handed_ns) / 1000000) + " ms after the hand-over";
        if (esc_at_end) {
            check(m.now_ns() - esc_ns < ESC_NS, "tivoxcom ends after ESC", back);
        } else {
            check(served && follower.connections > 0 && follower.cut_off == 0 &&
                      follower.closings == 1,
                  "the connection comes back after the hostile device", back);
            check(served_ns - handed_ns < FOLLOW_NS, "the connection comes back in time", back);
            check(heard.size() == 2 && !heard[0].number && heard[0].text == STATUS_TEXTS[0] &&
                      !heard[1].number && heard[1].text == STATUS_TEXTS[1],
                  "the status chord gets its two texts", back);
            check(m.now_ns() - esc_ns < ESC_NS, "tivoxcom ends after ESC", back);
        }

        // An orderly transfer that the PC reports as received holds the
        // device's stream by the translation of the mode.
        std::vector<std::string> names = received_names(console);
        if (!esc_at_end) {
            // The follower's file came last.
            check(follower.transfers.size() == 1 &&
                      follower.transfers[0].result == vdev::Transfer::Result::done &&
                      !names.empty(),
                  "the follower's file is received", back);
            const std::string host = received_host(names.back());
            check(!host.empty(), "the follower's file is there", fuzz::shown(names.back()));
            check(read_host(host) == pc_form(probe.data), "the follower's file holds its stream",
                  fuzz::shown(read_host(host)));
            names.pop_back();
        }
        if (std::getenv("TIVOX_FUZZ_VERBOSE"))
            std::fprintf(
                stderr, "status %d, %zu received, %zu sent, %zu to the PC, %zu taken, orderly %d\n",
                status, names.size(), sent.size(), to_pc.size(), taken.size(), orderly);
        if (orderly && names.size() == sent.size() && to_pc.size() == sent.size()) {
            // The chords may have deleted files, a received one too: the
            // device heard "eine Datei" or "Dateien", then "gelöscht" (after a
            // typed character, "gelöscht" alone follows the character).
            const std::vector<std::string> spoken = dev.heard_str();
            bool deleted = false;
            for (std::size_t k = 1; k < spoken.size(); ++k)
                deleted = deleted || (spoken[k] == "gelöscht" && (spoken[k - 1] == "eine Datei" ||
                                                                  spoken[k - 1] == "Dateien"));
            for (std::size_t i = 0; i < sent.size(); ++i) {
                if (to_pc[i].result != vdev::Transfer::Result::done) continue;
                const std::string want = pc_form(sent[i].data);
                const std::string host = received_host(names[i]);
                if (host.empty() && deleted) continue;  // gone by a deletion asked for
                check(!host.empty(), "a received file is there", fuzz::shown(names[i]));
                const std::string got = read_host(host);
                if (i + 1 == sent.size() || names[i] != names[i + 1])
                    check(got == want, "a received file holds the device's stream, translated",
                          fuzz::shown(names[i]) + " got " + fuzz::shown(got) + " want " +
                              fuzz::shown(want));
            }
        }
        // Every file the device took came from the folder: one listed
        // before the run, or one received during it.
        for (const std::string& n : dos_names()) listed.insert(n);
        for (const std::string& n : taken)
            check(n.empty() || n.rfind("DATEI", 0) == 0 || listed.count(n) == 1,
                  "only the folder's files go to the device", fuzz::shown(n));
        clock_ns = m.now_ns();
        com.reset();
    }
    box.check_outside("tivoxcom conversation");
    return 0;
}
