// SPDX-License-Identifier: GPL-3.0-or-later
// The seeded soak (see soak.h). Every random choice comes from one
// generator seeded with the session's seed; the simulated machine is
// deterministic, so a seed replays the same session byte for byte.
#include "tests/soak/soak.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include "comm/remote/remote.h"
#include "comm/transfer/translate.h"
#include "device/comm_device.h"
#include "device/comm_script.h"
#include "platform/cp850.h"
#include "platform/dos/dos.h"
#include "platform/sim/sim_machine.h"
#include "tests/support/com_run.h"

namespace soak {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

// Plays random scripts of a simulated device against the whole PC program and checks the files,
// the console text and the speech afterwards. run_session builds a Session; its run makes a
// temporary folder and repeats one_run until a limit is reached or a check fails. one_run draws a
// script, takes a snapshot of the folder, runs tivoxcom_main to its end and passes both snapshots
// to check_run, while check_kept judges each file at the moment the device keeps it. The folder
// and the record of sent files last for the session, so later runs can send back what earlier ones
// received.
constexpr uint64_t SEC = 1000000000ull;
// A run that has not ended by then has hung: ESC is pressed there and the
// run fails.
constexpr uint64_t RUN_LIMIT_NS = 3600 * SEC;

// splitmix64: the same numbers on every platform and library.
class Rng {
   public:
    explicit Rng(uint64_t seed) : s_(seed) {}
    uint64_t next() {
        // The state moves on by a constant and only the copy in z is mixed. The sums and products
        // are meant to wrap at 64 bits.
        uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Gives 0 to n - 1. n must not be 0, as the remainder would divide by zero.
    unsigned below(unsigned n) { return static_cast<unsigned>(next() % n); }
    // chance(40) holds for the draws 0 to 39. It uses up one number whatever the percentage, so
    // changing a percentage does not by itself shift the sequence.
    bool chance(unsigned percent) { return below(100) < percent; }
    template <class T>
    const T& pick(const std::vector<T>& v) {
        // The list must not be empty, since below(0) divides by zero. The reference points into v
        // and lives no longer than v does.
        return v[below(static_cast<unsigned>(v.size()))];
    }

   private:
    uint64_t s_;
};

std::string upper(std::string s) {
    // Only a to z change, whatever the locale; bytes from 0x80 up stay as they are.
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
    return s;
}

// The PC's form of a device data stream in a mode: escapes undone, marks
// left out, line ends and empty lines widened (text, ANSI), code page 850
// turned into Windows-1252 (ANSI); in UTF-8 mode line ends 0x0A and code
// page 850 as UTF-8.
Bytes pc_form(const Bytes& stream, tivox::XferMode mode) {
    Bytes out;
    for (std::size_t i = 0; i < stream.size(); ++i) {
        uint8_t b = stream[i];
        if (b == 0) {
            if (i + 1 < stream.size() && stream[++i] == 1) out.push_back(0);
            continue;
        }
        if (mode == tivox::XferMode::utf8 && b == 0x0D) {
            out.push_back(0x0A);
        } else if (mode == tivox::XferMode::utf8 && b == 0x0B) {
            out.insert(out.end(), {0x0A, 0x0A});
        } else if (mode == tivox::XferMode::utf8 && b >= 0x80) {
            std::string u = cp850::to_utf8(std::string(1, static_cast<char>(b)));
            out.insert(out.end(), u.begin(), u.end());
        } else if (mode != tivox::XferMode::binary && b == 0x0D) {
            out.insert(out.end(), {0x0D, 0x0A});
        } else if (mode != tivox::XferMode::binary && b == 0x0B) {
            out.insert(out.end(), {0x0D, 0x0A, 0x0D, 0x0A});
        } else if (mode == tivox::XferMode::ansi && b >= 0x80) {
            out.push_back(tivox::ansasc[b - 0x80]);
        } else {
            out.push_back(b);
        }
    }
    return out;
}

// Windows-1252 bytes that pc_content puts alone into a UTF-8 file, and the
// code page 850 bytes they stand for (ä ü ß ö Ö Ä Ü).
const std::map<uint8_t, uint8_t> lone_1252 = {{0xE4, 0x84}, {0xFC, 0x81}, {0xDF, 0xE1},
                                              {0xF6, 0x94}, {0xD6, 0x99}, {0xC4, 0x8E},
                                              {0xDC, 0x9A}};

// The device's form of a PC file without an information file.
Bytes device_form(const Bytes& pc, tivox::XferMode mode) {
    Bytes out;
    bool text = mode != tivox::XferMode::binary;
    bool utf8 = mode == tivox::XferMode::utf8;
    for (std::size_t i = 0; i < pc.size(); ++i) {
        auto at = [&](std::size_t k, uint8_t v) { return k < pc.size() && pc[k] == v; };
        auto continues = [&](std::size_t k) { return k < pc.size() && (pc[k] & 0xC0) == 0x80; };
        if (text && at(i, 0x0D) && at(i + 1, 0x0A) && at(i + 2, 0x0D) && at(i + 3, 0x0A)) {
            out.push_back(0x0B);
            i += 3;
        } else if (text && at(i, 0x0D) && at(i + 1, 0x0A)) {
            out.push_back(0x0D);
            i += 1;
        } else if (utf8 && at(i, 0x0A) && at(i + 1, 0x0A)) {
            out.push_back(0x0B);
            i += 1;
        } else if (utf8 && at(i, 0x0A)) {
            out.push_back(0x0D);
        } else if (utf8 && pc[i] >= 0x80) {
            // A code page 850 character in UTF-8 (two bytes, or three from
            // 0xE0 on), else one of the lone Windows-1252 bytes.
            std::size_t len = pc[i] >= 0xE0 ? 3 : 2;
            if (continues(i + 1) && (len == 2 || continues(i + 2))) {
                std::string_view seq(reinterpret_cast<const char*>(pc.data() + i), len);
                std::size_t k = 0;
                out.push_back(static_cast<uint8_t>(
                    cp850::from_unicode(static_cast<char32_t>(utf8::next(seq, k)))));
                i += len - 1;
            } else {
                out.push_back(lone_1252.at(pc[i]));
            }
        } else if (pc[i] == 0) {
            out.insert(out.end(), {0x00, 0x01});
        } else if (mode == tivox::XferMode::ansi && pc[i] >= 0x80) {
            out.push_back(tivox::ascans[pc[i] - 0x80]);
        } else {
            out.push_back(pc[i]);
        }
    }
    return out;
}

Bytes read_bytes(const fs::path& p) {
    // Binary mode keeps CR LF pairs as they are. A file that cannot be opened reads as empty,
    // without an error.
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& p, const Bytes& b) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Every file below `root`, by its path relative to it.
std::map<std::string, Bytes> snapshot(const fs::path& root) {
    // Folders themselves are left out, so an empty folder appearing or going does not show in a
    // comparison.
    std::map<std::string, Bytes> m;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) m[fs::relative(e.path(), root).string()] = read_bytes(e.path());
    return m;
}

std::string file_name(const std::string& rel) {
    return fs::path(rel).filename().string();
}

std::string hex(const Bytes& b, std::size_t max = 48) {
    std::string s;
    // Room for two hex digits and the closing zero.
    char t[4];
    for (std::size_t i = 0; i < b.size() && i < max; ++i) {
        std::snprintf(t, sizeof t, "%02X", b[i]);
        s += t;
    }
    // Long content is cut after max bytes, but the count that follows is always that of the whole.
    if (b.size() > max) s += "...";
    return s + " (" + std::to_string(b.size()) + " bytes)";
}

bool starts_with(const Bytes& whole, const Bytes& part) {
    // The length is tested first because std::equal reads as many bytes from whole as part has. An
    // empty part counts as a beginning of anything.
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

class Session {
   public:
    explicit Session(const Config& c) : cfg_(c), rng_(c.seed) {
        rep_.seed = c.seed;
        static const tivox::XferMode modes[] = {tivox::XferMode::text, tivox::XferMode::ansi,
                                                tivox::XferMode::binary, tivox::XferMode::utf8};
        static const char letters[] = {'t', 'w', 'b', 'u'};
        unsigned k = rng_.below(3);
        for (unsigned i = 0; i < std::size(letters); ++i)
            if (c.mode == letters[i]) k = i;
        mode_ = modes[k];
        rep_.mode = letters[k];
        // Code page 850 bytes that survive the way to the PC and back.
        for (unsigned b = 0x80; b < 0x100; ++b) {
            uint8_t a = tivox::ansasc[b - 0x80];
            if (mode_ != tivox::XferMode::ansi || (a >= 0x80 && tivox::ascans[a - 0x80] == b))
                high_.push_back(static_cast<uint8_t>(b));
        }
    }

    Report run() {
        char tmpl[] = "/tmp/tivox-soak-XXXXXX";
        // mkdtemp writes the final name over the X characters, so the template must be a writable
        // array.
        char* d = mkdtemp(tmpl);
        if (!d) {
            rep_.failures.push_back("no temporary folder");
            return rep_;
        }
        root_ = fs::path(d);
        // one_run changes into the temporary folder; the old one is noted so that it can be
        // restored before the folder is removed.
        fs::path old = fs::current_path();
        setup_folder();
        // The first failed run ends the session, because the folder it leaves would make the
        // checks of later runs misleading.
        while (rep_.runs < cfg_.max_runs && rep_.virtual_ns < cfg_.virtual_ns && rep_.ok())
            one_run();
        // The machine pointer and the write failure are global and would otherwise outlive the
        // session.
        plat::use_machine(nullptr);
        dos_inject_write_failure(-1);
        fs::current_path(old);
        std::error_code ec;
        // With an error code given, a folder that cannot be removed raises no exception and the
        // report is still returned.
        fs::remove_all(root_, ec);
        return rep_;
    }

   private:
    // Content of a device file: letters, blanks, line ends, empty lines,
    // data bytes 0x00, code page 850 letters and position marks. In text
    // and ANSI mode a line end is never followed by another line end or an
    // empty line: the PC writes both as the same bytes, so the way back
    // could not tell them apart.
    Bytes device_stream(unsigned max_len) {
        // The length counts content bytes before escaping; the stream that make_stream returns is
        // longer by its escapes and marks.
        unsigned len = rng_.below(max_len + 1);
        Bytes content;
        bool text = mode_ != tivox::XferMode::binary;
        while (content.size() < len) {
            unsigned r = rng_.below(100);
            uint8_t b;
            if (r < 60)
                b = static_cast<uint8_t>('a' + rng_.below(26));
            else if (r < 70)
                b = ' ';
            else if (r < 78)
                b = 0x0D;
            else if (r < 82)
                b = 0x0B;
            else if (r < 86)
                b = 0x00;
            else if (r < 96)
                b = rng_.pick(high_);
            else
                b = static_cast<uint8_t>(text ? '0' + rng_.below(10) : rng_.below(256));
            // The byte is thrown away and another drawn, so the content still reaches its full
            // length.
            if (text && !content.empty() && content.back() == 0x0D && (b == 0x0D || b == 0x0B))
                continue;
            if (text && b == 0x0A) continue;
            content.push_back(b);
        }
        std::vector<vdev::Mark> marks;
        unsigned n = rng_.below(4);
        // Up to three marks, each at a position from 0 to len, so also before the first byte or
        // after the last. Their numbers run from 2 to 255, because 1 after a zero byte stands for
        // a data zero.
        for (unsigned i = 0; i < n; ++i)
            marks.push_back({static_cast<uint32_t>(rng_.below(len + 1)),
                             static_cast<uint8_t>(2 + rng_.below(254))});
        return vdev::make_stream(std::string(content.begin(), content.end()), marks);
    }

    vdev::DeviceFile new_device_file(char letter, unsigned max_len) {
        vdev::DeviceFile f;
        // A letter and three base-36 digits: unique in a session, and four
        // characters, so that a name the PC numbers still shows its origin.
        static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
        // The counter is raised first, so names begin at 001 and repeat only after 46656 files.
        // File 37 with the letter R becomes R011.TVD: 37 / 36 is 1 and the remainder is 1.
        unsigned k = ++named_ % (36 * 36 * 36);
        f.name = std::string(1, letter) + digits[k / 1296] + digits[k / 36 % 36] + digits[k % 36] +
                 ".TVD";
        f.data = device_stream(max_len);
        // None, one or two records of eight random bytes each.
        unsigned recs = rng_.below(3);
        for (unsigned i = 0; i < 8 * recs; ++i)
            f.hypertext.push_back(static_cast<uint8_t>(rng_.next()));
        for (auto& b : f.info) b = static_cast<uint8_t>(rng_.below(256));
        // Noted when the file is drawn, not when it is sent: an entry here does not prove that the
        // device got as far as sending it.
        sent_[f.name] = f;
        return f;
    }

    // PC content in the PC's form: text with CR LF line ends (text, ANSI),
    // UTF-8 text with line ends 0x0A and some CR LF and Windows-1252
    // umlauts (UTF-8) or any bytes (binary).
    Bytes pc_content(unsigned max_len) {
        unsigned len = rng_.below(max_len + 1);
        Bytes b;
        while (b.size() < len) {
            if (mode_ == tivox::XferMode::binary) {
                b.push_back(static_cast<uint8_t>(rng_.below(256)));
                continue;
            }
            if (mode_ == tivox::XferMode::utf8) {
                unsigned r = rng_.below(100);
                if (r < 70) {
                    b.push_back(static_cast<uint8_t>('A' + rng_.below(58)));
                } else if (r < 78) {
                    b.push_back(0x0A);
                } else if (r < 82) {
                    b.insert(b.end(), {0x0D, 0x0A});
                } else if (r < 86) {
                    b.push_back(0);
                } else if (r < 96) {
                    std::string u =
                        cp850::to_utf8(std::string(1, static_cast<char>(0x80 + rng_.below(128))));
                    b.insert(b.end(), u.begin(), u.end());
                } else {
                    auto it = lone_1252.begin();
                    std::advance(it, rng_.below(static_cast<unsigned>(lone_1252.size())));
                    b.push_back(it->first);
                }
                continue;
            }
            unsigned r = rng_.below(100);
            if (r < 70)
                b.push_back(static_cast<uint8_t>('A' + rng_.below(58)));
            else if (r < 82)
                b.insert(b.end(), {0x0D, 0x0A});
            else if (r < 86)
                b.push_back(0);
            else
                b.push_back(static_cast<uint8_t>(0x80 + rng_.below(128)));
        }
        return b;
    }

    void setup_folder() {
        // Three to seven files, so any_name has a name to pick even before anything was received.
        unsigned n = 3 + rng_.below(5);
        for (unsigned i = 1; i <= n; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "P%03u.DAT", i);
            pc_names_.push_back(name);
            // The first file gets a limit of 0 and is therefore empty, so that sending an empty
            // file is tried as well.
            write_bytes(root_ / name, pc_content(i == 1 ? 0 : 3000));
        }
        fs::create_directories(root_ / "SUB");
        // This name does not go into pc_names_, so no copy or deletion asks for it by name.
        write_bytes(root_ / "SUB" / "S001.DAT", pc_content(200));
    }

    // Script text into steps.
    void add(vdev::CommScript& s, const std::string& text) {
        // The text is parsed into a script of its own, so text that fails to parse adds no steps.
        // The failure is recorded, and one_run then stops before starting the program.
        vdev::CommScript part;
        std::string error;
        if (!vdev::parse_comm_script(text, part, error)) {
            rep_.failures.push_back("soak script does not parse: " + error + " in\n" + text);
            return;
        }
        for (auto& st : part.steps) s.steps.push_back(st);
        script_text_ += text;
    }
    void add_send(vdev::CommScript& s, vdev::DeviceFile f) {
        // The name and size are written down before the file is moved into its step. This line is
        // for the report only and is never parsed.
        script_text_ += "send " + f.name + " (" + std::to_string(f.data.size()) + " bytes)\n";
        s.steps.push_back(vdev::make_send_step(std::move(f)));
    }

    std::string device_fault() {
        static const std::vector<std::string> sends = {"header", "hypertext", "data", "data:2"};
        static const std::vector<std::string> kinds = {"silent 3000", "silent 12000", "damaged",
                                                       "late 1500",   "late 11000",   "wrong F3 0C",
                                                       "wrong F1 0E", "wrong 00 0B"};
        // Both draws are made before the step may be replaced by header, so foreign_blocks does
        // not change how many numbers are used here. A result looks like: fault data:2 late 1500.
        std::string step = rng_.pick(sends), kind = rng_.pick(kinds);
        // A block of another kind in place of a hypertext or data block ends
        // a reception as a success with what has arrived (see
        // Config::foreign_blocks); by default such a block replaces only the
        // header.
        if (kind.rfind("wrong", 0) == 0 && !cfg_.foreign_blocks) step = "header";
        return "fault " + step + " " + kind + "\n";
    }
    std::string pc_send_fault() {
        static const std::vector<std::string> steps = {
            "header-ack", "decision", "hypertext-ack",  "data-ack",  "data-ack:2",
            "query-ack",  "report",   "reorganise-ack", "reorganise"};
        static const std::vector<std::string> kinds = {"silent 3000", "damaged",     "late 1500",
                                                       "late 11000",  "wrong F3 0C", "wrong F5 0A",
                                                       "wrong F1 0E"};
        // One time in five the device refuses the file instead of disturbing a step of the
        // transfer.
        if (rng_.chance(20)) return "refuse\n";
        return "fault " + rng_.pick(steps) + " " + rng_.pick(kinds) + "\n";
    }
    std::string key_fault() {
        static const std::vector<std::string> f = {
            "fault no-done\n",   "fault damaged\n",          "fault silent 2500\n",
            "fault ack F3 0C\n", "fault ack speech 00 0B\n", "fault ack closing F3 0C\n"};
        return rng_.pick(f);
    }

    void probe(vdev::CommScript& s) {
        vdev::DeviceFile f = new_device_file('Q', 40);
        // The name is noted before the file is moved away. check_run later looks for it among the
        // receptions to see that the connection came back.
        probes_.push_back(f.name);
        add_send(s, std::move(f));
    }

    std::string any_name() {
        // Names are not taken off either list after a deletion, so the one picked may no longer
        // exist. That is wanted: the program must cope with a name that is not there.
        if (!received_names_.empty() && rng_.chance(40)) return rng_.pick(received_names_);
        return rng_.pick(pc_names_);
    }

    vdev::CommScript make_script() {
        static const std::vector<std::string> chords = {
            "6",       "3",      "cmd+1236",  "space",          "cmd+245", "cmd+1345", "cmd+1",
            "cmd+145", "cmd+26", "cmd+space", "loud+cmd+space", "cmd+8",   "cmd+36",   "loud+36"};
        static const std::vector<std::string> lines = {
            "cd \\",  "cd sub", "cd ..", "*.*",   "p*",      "r*.tvd",
            "cd nix", "c:",     "d:",    "zz?.*", "ncd sub", "cd.\\"};
        vdev::CommScript s;
        script_text_.clear();
        // These are lists of the current run; probes left from the run before would be reported as
        // missing.
        probes_.clear();
        // One episode up to cfg_.episodes, which must therefore be at least 1.
        unsigned n = 1 + rng_.below(cfg_.episodes);
        for (unsigned e = 0; e < n; ++e) {
            // Out of 100 draws, 15 give chords, 10 a typed line, 7 a fault at a key, 28 a file
            // from the device, 28 a file to the device and 12 a deletion.
            unsigned r = rng_.below(100);
            bool fault = false;
            if (r < 15) {
                std::string t;
                for (unsigned k = 1 + rng_.below(4); k > 0; --k) t += rng_.pick(chords) + "\n";
                add(s, t);
            } else if (r < 25) {
                add(s, "type " + rng_.pick(lines) + "\ncmd+space\n");
            } else if (r < 32) {
                add(s, key_fault() + rng_.pick(chords) + "\n");
                fault = true;
            } else if (r < 60) {
                fault = rng_.chance(40);
                if (fault) add(s, device_fault());
                // One file in five may be up to 20000 bytes long, the others up to 2500.
                add_send(s, new_device_file('R', rng_.chance(20) ? 20000 : 2500));
                if (rng_.chance(30)) add(s, "wait " + std::to_string(rng_.below(3000)) + "\n");
            } else if (r < 88) {
                // Copy or store one file of C:\ (or of the folder the run is
                // in, when the name is not there).
                std::string name = any_name();
                bool store = rng_.chance(40);
                std::string t = "type cd \\\ncmd+space\ntype " + name + "\ncmd+space\n6\n";
                t += store ? "cmd+234\n" : "cmd+13\n";
                fault = rng_.chance(40);
                if (fault) t += pc_send_fault();
                if (rng_.chance(20))
                    t += "memory 100000 " + std::to_string(rng_.below(4000)) + " 100000\n";
                // Eight times in ten the question is answered with cmd+245, the chord that
                // confirms a deletion further down; otherwise with one of two others.
                unsigned a = rng_.below(10);
                t += a < 8 ? "cmd+245\n" : a < 9 ? "cmd+1345\n" : "cmd+1\n";
                add(s, t);
                // A failed transfer leaves the file marked: a later deletion
                // takes it too.
                asked_gone_.insert(upper(name));
            } else {
                std::string name = any_name();
                bool yes = rng_.chance(70);
                add(s, "type cd \\\ncmd+space\ntype " + name + "\ncmd+space\n6\ncmd+123\n" +
                           (yes ? "cmd+245\n" : "cmd+1345\n"));
                if (yes) {
                    asked_gone_.insert(upper(name));
                    deletes_asked_ = true;
                }
            }
            // A probe follows each episode that had a fault, so a connection that stays down is
            // noticed close to its cause.
            if (fault) {
                ++rep_.faults;
                probe(s);
            }
        }
        // This probe is sent whether there were faults or not. The status chord has to stay last,
        // since check_run looks for its answer in the final two spoken texts.
        probe(s);
        // Last, the status chord: its answer shows the connection is up.
        add(s, "cmd+26\nwait 1000\n");
        return s;
    }

    void fail(const std::string& what) {
        rep_.failures.push_back("seed " + std::to_string(cfg_.seed) + " run " +
                                std::to_string(rep_.runs) + ": " + what);
    }

    // A file the device kept: the PC file of that name (any folder) in the
    // device's form. A received file with its information file goes out
    // without a name (the device calls it DATEI and a number) and carries
    // what the device sent; one that was received only in part is not
    // checked.
    void check_kept(const vdev::DeviceFile& got, const std::map<std::string, Bytes>& now) {
        // Called during the run with a snapshot taken at that moment, because a later deletion
        // could remove the file to compare with.
        ++rep_.kept;
        bool unnamed = got.name.rfind("DATEI", 0) == 0;
        // check_run uses these two counts up against the transfers that the console reports as
        // done.
        if (unnamed)
            ++kept_unnamed_;
        else
            ++kept_by_name_[got.name];
        bool found = false, matched = false, unknown = false;
        for (auto& [rel, bytes] : now) {
            std::string name = upper(file_name(rel));
            if (!unnamed && name != upper(got.name)) continue;
            // The first four characters and the extension lead back to the name as sent: R0011.TVD
            // comes from R001.TVD.
            auto dev = sent_.find(name.substr(0, 4) + fs::path(name).extension().string());
            bool received = (name[0] == 'R' || name[0] == 'Q') && dev != sent_.end();
            // Without a name, only received data files come into question; files of the PC's own
            // are sent under their names.
            if (unnamed && (!received || name.size() < 4 || name.substr(name.size() - 4) != ".TVD"))
                continue;
            found = true;
            if (received) {
                // The PC file is not the whole of what was sent, so there is nothing sure to
                // compare with. It withholds the verdict rather than failing the run.
                if (bytes != pc_form(dev->second.data, mode_)) {
                    unknown = true;
                    continue;
                }
                if (got.data == dev->second.data && got.hypertext == dev->second.hypertext)
                    matched = true;
            } else if (got.data == device_form(bytes, mode_) && got.hypertext.empty()) {
                // A file without an information file has no hypertext to carry, so the device must
                // have received none.
                matched = true;
            }
        }
        // Several folders may hold the same name; one match is enough, and a file of unknown
        // content keeps the mismatch from being reported.
        if (!found)
            fail("the device kept " + got.name + ", which is no PC file");
        else if (!matched && !unknown)
            fail("the device kept " + got.name + " as " + hex(got.data) +
                 ", not the PC file in the device's form");
    }

    void one_run() {
        ++rep_.runs;
        asked_gone_.clear();
        deletes_asked_ = false;
        kept_by_name_.clear();
        kept_unnamed_ = 0;
        vdev::CommScript script = make_script();
        if (!rep_.ok()) return;
        auto before = snapshot(root_);

        auto m = std::make_unique<plat::SimMachine>(1);
        auto dev = std::make_unique<vdev::CommDevice>(m->device_end(0), std::move(script));
        bool script_done = false, escaped = false;
        dev->on_script_done = [&] {
            if (!escaped) script_done = true;
            m->press_key(27);
        };
        std::function<void()> clear;
        bool disk_failing = false;
        dev->on_transfer = [&](const vdev::Transfer&, const vdev::DeviceFile* kept) {
            if (clear) clear();
            // The disk fails for one transfer, then has room again: one that
            // stays full while it tells of free space would have the device
            // send the same file for ever.
            if (disk_failing) {
                dos_inject_write_failure(-1);
                disk_failing = false;
            }
            if (kept) check_kept(*kept, snapshot(root_));
        };
        // Line faults and the failing disk come at random speech requests.
        Rng live(rng_.next());
        unsigned heard = 0;
        unsigned line_fault_at = live.chance(50) ? 1 + live.below(30) : 0;
        unsigned disk_at = live.chance(20) ? 1 + live.below(30) : 0;
        bool disk_armed = false;
        // A line fault goes on the very next block and is taken away once
        // that has passed: the device would replay a fault still pending at
        // the link test of every later set-up, and never connect again.
        bool line_fault = false;
        unsigned fault_tx = 0, fault_rx = 0;
        auto clear_line_fault = [&] {
            if (line_fault &&
                (dev->link.blocks_sent() >= fault_tx || dev->link.blocks_received() >= fault_rx)) {
                dev->link.faults = vdev::Faults{};
                line_fault = false;
            }
        };
        dev->on_heard = [&](const vdev::Heard&) {
            clear_line_fault();
            ++heard;
            if (heard == line_fault_at) {
                ++rep_.faults;
                line_fault = true;
                fault_tx = dev->link.blocks_sent() + 1;
                fault_rx = dev->link.blocks_received() + 1;
                switch (live.below(4)) {
                    case 0:
                        dev->link.faults.lose_byte_block = fault_tx;
                        break;
                    case 1:
                        dev->link.faults.bad_crc_block = fault_tx;
                        break;
                    case 2:
                        dev->link.faults.wrong_echo_block = fault_rx;
                        break;
                    default:
                        dev->link.faults.late_block = fault_tx;
                        dev->link.faults.late_ms = 500 + live.below(12000);
                }
            }
            if (heard == disk_at) {
                disk_armed = disk_failing = true;
                ++rep_.disk_failures;
                dos_inject_write_failure(live.below(6000));
            }
        };
        dev->link.on_log = [&](const std::string& s) {
            clear_line_fault();
            if (cfg_.verbose && m->now_ns() < 200 * SEC)
                std::printf("  %9.3f device: %s\n", m->now_ns() / 1e9, s.c_str());
        };
        clear = clear_line_fault;
        std::optional<testsupport::ComRun> com;  // made after the device, gone before it
        com.emplace(*m, root_);
        com->start(dev->run());
        if (live.chance(25)) {
            ++rep_.escapes;
            uint64_t at = (1 + live.below(90)) * SEC + live.below(1000) * 1000000ull;
            // The run ends here unless the script has ended first.
            m->press_key(27, at);
            escaped_at_ = at;
        } else {
            escaped_at_ = 0;
        }
        m->press_key(27, RUN_LIMIT_NS);

        int status = com->tivoxcom({"-1", std::string("-") + rep_.mode});
        uint64_t end = m->now_ns();
        escaped = true;
        if (escaped_at_ && end >= escaped_at_) script_done = false;
        rep_.virtual_ns += end;
        std::string console = m->console_utf8();
        std::vector<std::string> said = dev->heard_str();
        dos_inject_write_failure(-1);

        if (cfg_.verbose) {
            std::printf("--- seed %llu run %u, mode -%c, %.1f s, status %d\n%s--- console\n%s\n",
                        static_cast<unsigned long long>(cfg_.seed), rep_.runs, rep_.mode, end / 1e9,
                        status, script_text_.c_str(), console.c_str());
            for (auto& h : said) std::printf("  \"%s\"\n", h.c_str());
            for (auto& t : dev->transfers) std::printf("  transfer %s\n", t.str().c_str());
        }
        if (end >= RUN_LIMIT_NS) fail("the run did not end");
        check_run(before, snapshot(root_), console, said, dev->transfers,
                  script_done && !disk_armed);

        com.reset();
        dev.reset();
        fs::current_path(root_);
        if (!rep_.ok() && !cfg_.verbose) rep_.failures.push_back("script:\n" + script_text_);
    }

    void check_run(const std::map<std::string, Bytes>& before,
                   const std::map<std::string, Bytes>& after, const std::string& console,
                   const std::vector<std::string>& said,
                   const std::vector<vdev::Transfer>& transfers, bool expect_probes) {
        // Files that went or changed.
        unsigned gone = 0;
        for (auto& [rel, bytes] : before) {
            auto it = after.find(rel);
            if (it == after.end()) {
                std::string name = upper(file_name(rel));
                // An information file goes with its data file.
                std::string data_name = name;
                // The data file's name differs in its last letter only: R001.TVI belongs to
                // R001.TVD.
                if (name.size() > 4 && name.substr(name.size() - 4) == ".TVI")
                    data_name.back() = 'D';
                // A lone information file, its data file deleted before, is
                // tidied away at the start.
                bool lone = data_name != name &&
                            !before.count((fs::path(rel).parent_path() / data_name).string());
                // Skipped before it is counted, since nobody asked for it to go and speech does
                // not have to account for it.
                if (lone) continue;
                ++gone;
                // Both are needed: a confirmed deletion somewhere in the run, and this file or its
                // data file among those named.
                if (!deletes_asked_ || (!asked_gone_.count(name) && !asked_gone_.count(data_name)))
                    fail(rel + " went without a deletion asked for it");
            } else if (it->second != bytes) {
                // A file that was there before must keep its content, even when one of the same
                // name is received.
                fail(rel + " changed: " + hex(bytes) + " became " + hex(it->second));
            }
        }
        rep_.deleted += gone;

        // Receptions the console reports.
        std::set<std::string> reported, reported_origin;  // names as stored, as sent
        const std::string tag = "\rDatei '";
        for (auto p = console.find(tag); p != std::string::npos; p = console.find(tag, p + 1)) {
            std::size_t q = p + tag.size();
            // The name fills a field of 12 characters padded with blanks, and the closing words,
            // 12 characters too, must follow directly. Other lines with the same beginning are
            // passed over.
            if (console.compare(q + 12, 12, "' empfangen:") != 0) continue;
            std::string padded = console.substr(q, 12), name;
            for (char c : padded)
                if (c != ' ') name += c;
            // A name without an extension may leave its dot at the end of the field.
            if (!name.empty() && name.back() == '.') name.pop_back();
            reported.insert(name);
            reported_origin.insert(name.substr(0, 4) + fs::path(name).extension().string());
            ++rep_.received;
            auto dev = sent_.find(name.substr(0, 4) + fs::path(name).extension().string());
            if (dev == sent_.end()) {
                fail("received " + name + ", which the device never sent");
                continue;
            }
            Bytes want = pc_form(dev->second.data, mode_);
            bool found = false, equal = false;
            // The console gives no folder, so the name is looked for in all of them, and one file
            // with the right content is enough.
            for (auto& [rel, bytes] : after)
                if (file_name(rel) == name) {
                    found = true;
                    equal = equal || bytes == want;
                }
            // A reception may be missing at the end if the same run named it for copying or
            // deletion.
            if (!found && !asked_gone_.count(name))
                fail("received " + name + " is not on the disk");
            else if (found && !equal)
                fail("received " + name + " differs from what the device sent: want " + hex(want));
            // From the next run on, any_name can choose this file; each name is listed once.
            if (std::find(received_names_.begin(), received_names_.end(), name) ==
                received_names_.end())
                received_names_.push_back(name);
        }
        // New files: only receptions, and one that is not reported holds a
        // beginning of what the device sent.
        for (auto& [rel, bytes] : after) {
            if (before.count(rel)) continue;
            std::string name = file_name(rel);
            auto dev = sent_.find(name.substr(0, 4) + fs::path(name).extension().string());
            bool info = name.size() > 4 && name.substr(name.size() - 4) == ".TVI";
            if (info) {
                std::string data_name = name;
                data_name.back() = 'D';
                if (!sent_.count(data_name.substr(0, 4) + ".TVD"))
                    fail("new file " + rel + " belongs to no reception");
                continue;
            }
            if (dev == sent_.end()) {
                fail("new file " + rel + " belongs to no reception");
                continue;
            }
            Bytes want = pc_form(dev->second.data, mode_);
            // The whole content also counts as a beginning, and so does an empty file.
            if (!starts_with(want, bytes))
                fail("partly received " + rel + " holds " + hex(bytes) + ", not a beginning of " +
                     hex(want));
            if (!reported.count(name)) ++rep_.partial;
        }

        // Transfers to the device that the console calls done.
        const std::string stag = "\n\rDatei \"";
        for (auto p = console.find(stag); p != std::string::npos; p = console.find(stag, p + 1)) {
            std::size_t q = p + stag.size();
            std::size_t e = console.find('"', q);
            if (e == std::string::npos) continue;
            std::string name = console.substr(q, e - q);
            std::size_t next = console.find(stag, e);
            // From the end of the name up to the next such line, so the result of a later transfer
            // is not credited to this one.
            std::string rest =
                console.substr(e, next == std::string::npos ? std::string::npos : next - e);
            bool ok = rest.find(" kopiert: ") != std::string::npos ||
                      rest.find(" gespeichert: ") != std::string::npos;
            bool received = !name.empty() && (name[0] == 'R' || name[0] == 'Q');
            // A received file may have arrived under its own name or without one, so the unnamed
            // count is used when none is left under the name.
            int& kept = received && kept_by_name_[upper(name)] <= 0 ? kept_unnamed_
                                                                    : kept_by_name_[upper(name)];
            // Each reported transfer uses up one kept file: two reports need two. The count goes
            // down only for a transfer called done.
            if (ok && kept-- <= 0)
                fail("the console reports " + name + " sent, the device did not keep it");
        }

        // Speech: counts of files sent or deleted that did not happen.
        unsigned spoken_deleted = 0, spoken_sent = 0;
        for (std::size_t i = 0; i + 1 < said.size(); ++i) {
            // A count is spoken as a text of its own, either the words for one file or # and a
            // number: #3 gives 3. Other texts give 0 and are skipped.
            unsigned n = said[i] == "eine Datei"      ? 1
                         : said[i].rfind('#', 0) == 0 ? std::atoi(said[i].c_str() + 1)
                                                      : 0;
            if (n == 0) continue;
            const std::string& w = said[i + 1];
            const std::string* w2 = i + 2 < said.size() ? &said[i + 2] : nullptr;
            if (w == "gelöscht" || (w == "Dateien" && w2 && *w2 == "gelöscht")) spoken_deleted += n;
            if (w == "Dateien" && w2 && (*w2 == "kopiert" || *w2 == "gespeichert"))
                spoken_sent += n;
        }
        // Only too high a count is an error; files may go without their count having been spoken
        // in full.
        if (spoken_deleted > gone)
            fail("speech reports " + std::to_string(spoken_deleted) + " files deleted, " +
                 std::to_string(gone) + " went");
        // rep_.kept runs through the whole session, so the total before this run is taken off.
        if (spoken_sent > rep_.kept - kept_before_run_)
            fail("speech reports " + std::to_string(spoken_sent) + " files sent, the device kept " +
                 std::to_string(rep_.kept - kept_before_run_));
        kept_before_run_ = rep_.kept;

        // After every fault the connection came back: every probe that the
        // device sent in full arrived (one that it gave up on, the link
        // breaking under it once more, may be missing), and the status
        // chord at the end was answered.
        if (expect_probes && !probes_.empty()) {
            rep_.probes += static_cast<unsigned>(probes_.size());
            std::set<std::string> device_done;
            for (const vdev::Transfer& t : transfers)
                if (t.dir == vdev::Transfer::Dir::to_pc && t.result == vdev::Transfer::Result::done)
                    device_done.insert(t.name);
            for (const std::string& p : probes_) {
                // Compared by the name as sent, because the PC may have stored the probe under a
                // numbered one.
                if (reported_origin.count(p)) continue;
                // A probe that the device finished but the PC did not report is a failure; one
                // that the device did not finish is merely counted.
                if (device_done.count(p))
                    fail("probe " + p + " went out in full, the PC did not report it received");
                else
                    ++rep_.probes_lost;
            }
            // (A line fault may cut its second text short.)
            const std::string status = "Empfangen vom Peh Zeh. Verbindung ist aktiv.";
            bool answered = false;
            // Starts at the second text from the end, or at the first if there are no more than
            // two.
            for (std::size_t i = said.size() > 2 ? said.size() - 2 : 0; i < said.size(); ++i)
                answered = answered || said[i] == status;
            if (!answered)
                fail("the status chord at the end got no answer: the connection stayed down");
        }
    }

    Config cfg_;
    Rng rng_;
    Report rep_;
    tivox::XferMode mode_ = tivox::XferMode::text;
    std::vector<uint8_t> high_;
    fs::path root_;
    std::vector<std::string> pc_names_, received_names_, probes_;
    // Never emptied, because files received in one run may be sent back or deleted in a later one.
    std::map<std::string, vdev::DeviceFile> sent_;  // by name
    unsigned named_ = 0;
    std::set<std::string> asked_gone_;
    bool deletes_asked_ = false;
    std::map<std::string, int> kept_by_name_;
    int kept_unnamed_ = 0;
    unsigned kept_before_run_ = 0;
    // Virtual time of the random ESC in this run; 0 if there is none.
    uint64_t escaped_at_ = 0;
    std::string script_text_;
};

}  // namespace

std::string Report::summary() const {
    char b[400];
    // Hours are nanoseconds divided by 3.6e12. Text that does not fit the buffer is cut off, not
    // written past its end.
    std::snprintf(b, sizeof b,
                  "seed %llu, mode -%c: %u runs, %.2f virtual hours; %u received (%u in part), "
                  "%u kept by the device, %u deleted, %u faults, %u ESC, %u disk failures, %u "
                  "probes (%u given up by the device)",
                  static_cast<unsigned long long>(seed), mode, runs, virtual_ns / 3.6e12, received,
                  partial, kept, deleted, faults, escapes, disk_failures, probes, probes_lost);
    return b;
}

Report run_session(const Config& config) {
    Session s(config);
    return s.run();
}

}  // namespace soak
