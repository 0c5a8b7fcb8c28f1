// SPDX-License-Identifier: GPL-3.0-or-later
// The updater against the virtual device in the simulated machine: update,
// dump, refusals, faults, exit codes and options. Built once per variant.
#include "updater/updater.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <numeric>
#include <optional>
#include <thread>

#include "device/device.h"
#include "link/link.h"
#include "platform/sim/sim_machine.h"
#include "tests/support/host_path.h"
#include "tests/support/sim_fixture.h"

using testsupport::read_file;
using testsupport::write_file;

namespace {

// The variants differ in program name, usage and help texts, and in whether a rate is agreed with
// the device. The negated value goes to each virtual device, so program and device match.
constexpr bool v1 = tivox::variant == tivox::Variant::up1;
// Passed as argv[0], which updater_main does not read: argv[1] is the file name and the options
// start at argv[2].
const std::string prog = v1 ? "tivoxup1" : "tivoxup2";

// Builds an update file: start and end address, each as four bytes with the lowest first, then
// data_len bytes of a pattern. For start 0x200000 the file begins 00 00 20 00. data_len is
// independent of the range, so a test can make the file shorter or longer than its header says.
std::vector<uint8_t> image(uint32_t start, uint32_t end, size_t data_len, uint8_t seed = 1) {
    std::vector<uint8_t> v(8 + data_len);
    for (int i = 0; i < 4; ++i) {
        v[i] = static_cast<uint8_t>(start >> (8 * i));
        v[4 + i] = static_cast<uint8_t>(end >> (8 * i));
    }
    // The factor 7 is odd, so the pattern runs through all 256 byte values before it repeats, and
    // another seed changes every byte.
    for (size_t i = 0; i < data_len; ++i) v[8 + i] = static_cast<uint8_t>(i * 7 + seed);
    return v;
}

class Updater : public ::testing::Test {
   protected:
    Updater() : dev(m.device_end(0), !v1) { plat::use_machine(&m); }

    // The device starts with the first run, so that a test can set its faults first.
    int run(std::vector<std::string> args) {
        if (!started) {
            task.start();
            started = true;
        }
        testsupport::Args a(std::move(args));
        return tivox::updater_main(a.argc(), a.argv());
    }
    std::string console() const { return m.console_utf8(); }
    std::vector<uint8_t> image_bytes(const std::vector<uint8_t>& img) {
        return {img.begin() + 8, img.end()};
    }

    testsupport::TempDir dir;
    plat::SimMachine m{1};
    // Must stay declared after m, whose device end it takes, and before task, which runs on it.
    // Destruction goes the other way round: task, then dev, then m.
    vdev::UpdaterDevice dev;
    vdev::Task<void> task = dev.run();
    bool started = false;
};

TEST_F(Updater, FullUpdateWritesTheImageInBothHandshakes) {
    for (bool sw : {false, true}) {
        SCOPED_TRACE(sw ? "software handshake" : "hardware handshake");
        auto img = image(0x200000, 0x200000 + 1000, 1000, sw ? 3 : 5);
        write_file("img.bin", img);
        m.clear_console();
        EXPECT_EQ(run({prog, "img.bin", "-1", sw ? "-s" : "-debug"}), 0);
        EXPECT_EQ(dev.memory.bytes(0x200000, 0x200000 + 1000), image_bytes(img));
        EXPECT_EQ(dev.link.swhs(), sw);
        std::string c = console();
        EXPECT_NE(c.find("\rVerbindung über com1 aktiv!" + std::string(52, ' ')),
                  std::string::npos);
        EXPECT_NE(c.find("\n\rDatenbereich löschen: 0x200000..0x2003e8       ..fertig"),
                  std::string::npos)
            << c;
        EXPECT_NE(c.find("\n\rUpdate ist fertig!\n\rBitte tivox mit einem RESET neu starten!\n\r"),
                  std::string::npos);
        // The figure is written over the three places before the "%".
        EXPECT_NE(c.find("\n\rDaten übertragen:  0%\b\b\b\b  6\b\b\b 12\b\b\b"), std::string::npos)
            << c;
        EXPECT_NE(c.find("100\b\b\b"), std::string::npos);
        EXPECT_TRUE(m.cursor_visible);
    }
    EXPECT_EQ(dev.updates_done, 2u);
}

TEST_F(Updater, BiosModeAndSlowRatesUpdate) {
    struct Case {
        std::vector<std::string> opts;
        uint8_t rate_code;
        bool swhs;
    };
    // "-96" sets rate code 7 and "-192" sets 8. In the last case "-192" follows "-bios" and still
    // loses, because updater_main applies the BIOS settings after all options are parsed.
    const Case cases[] = {
        {{"-1", "-96"}, 7, false},
        {{"-192", "-s", "-1"}, 8, true},
        {{"-bios", "-1", "-192"}, 7, true},  // BIOS mode forces 9600 Bd and echoes
    };
    // The cases write the same range, so each needs its own pattern to prove that the memory was
    // written anew.
    uint8_t seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opts[0] + " " + c.opts[1]);
        auto img = image(0x5A0000, 0x5A0000 + 200, 200, seed++);
        write_file("img.bin", img);
        std::vector<std::string> a = {prog, "img.bin"};
        a.insert(a.end(), c.opts.begin(), c.opts.end());
        EXPECT_EQ(run(a), 0);
        EXPECT_EQ(dev.memory.bytes(0x5A0000, 0x5A0000 + 200), image_bytes(img));
        EXPECT_EQ(dev.link.swhs(), c.swhs);
        // tivoxup1 agrees on no rate: its device stays at 115200 Bd in UART mode.
        if (!v1) {
            EXPECT_EQ(dev.link.rate_code(), c.rate_code);
        }
    }
    // The console is not cleared between the cases, and this text can only come from the last one,
    // the only case with "-bios".
    EXPECT_NE(console().find(
                  "BIOS-Modus: COM1  (9600Bd und Softwarehandshake automatisch eingestellt)\n\r"),
              std::string::npos);
}

TEST_F(Updater, EraseAnswersBusyAnyNumberOfTimesWithinTheLimit) {
    // Twelve answers at 9.5 s make 114 s of erasing. That passes because send_start_end gives each
    // answer a new wait of 10000 ms and sets no limit on the sum.
    dev.config.busy_answers = 12;
    dev.config.erase_step_ms = 9500;  // each answer just inside the 10 s limit
    write_file("img.bin", image(0x000000, 0x40, 0x40));
    EXPECT_EQ(run({prog, "img.bin", "-1"}), 0);
    // Twelve dots for twelve busy answers. The start address zero prints as 0x0, since the format
    // adds no leading zeros.
    EXPECT_NE(console().find("0x0..0x40       ............fertig"), std::string::npos) << console();
    EXPECT_NE(console().find("Update ist fertig!"), std::string::npos);
}

TEST_F(Updater, EraseAnswerLaterThanTheLimitFails) {
    dev.config.busy_answers = 1;
    // 10600 ms is more than the 10000 ms that send_start_end waits, so it returns 2 before any
    // data block is sent.
    dev.config.erase_step_ms = 10600;
    write_file("img.bin", image(0x000000, 0x40, 0x40));
    // A transmission error is reported on the console only; the exit code stays 0.
    EXPECT_EQ(run({prog, "img.bin", "-1"}), 0);
    EXPECT_NE(console().find("\n\rFehler: Übertragungsfehler!\n\r"), std::string::npos);
    // The bare word covers both the end of the erase line and the final message, so neither may
    // have been printed.
    EXPECT_EQ(console().find("fertig"), std::string::npos);
}

TEST_F(Updater, RefusalIsReportedAndNothingIsWritten) {
    // Read before the run because this test does not fill the memory itself and so has no fixed
    // content to compare with.
    auto before = dev.memory.bytes(0x200000, 0x200100);
    dev.config.refuse = true;
    write_file("img.bin", image(0x200000, 0x200100, 0x100));
    // A refusal is result 1 of send_start_end and has its own message, but like a transmission
    // error it leaves the exit code at 0.
    EXPECT_EQ(run({prog, "img.bin", "-1"}), 0);
    EXPECT_NE(console().find("\n\rFehler: tivox kann kein update durchführen!\n\r"),
              std::string::npos);
    EXPECT_EQ(dev.memory.bytes(0x200000, 0x200100), before);
    // A finished update beeps twice more, so a larger count would mean that the run went on past
    // the refusal.
    EXPECT_TRUE(m.tones.size() == 2);  // the connection beep only
}

TEST_F(Updater, ShortAndOddImages) {
    struct Case {
        const char* what;
        uint32_t start, end;
        size_t data;       // image bytes in the file
        uint32_t written;  // bytes the device ends up with from the image
        const char* text;  // expected ending
        uint8_t after;     // the byte behind them: erased (0xFF) or untouched (0xAA)
    };
    const Case cases[] = {
        {"empty range", 0x200000, 0x200000, 0, 0, "\n\rUpdate ist fertig!", 0xAA},
        {"longer than its header says", 0x200000, 0x200080, 0x200, 0x80, "\n\rUpdate ist fertig!",
         0xAA},
        {"not a multiple of 64", 0x200000, 0x200000 + 130, 130, 130, "\n\rUpdate ist fertig!",
         0xAA},
        {"a single byte", 0x200000, 0x200001, 1, 1, "\n\rUpdate ist fertig!", 0xAA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dev.memory.fill(0x200000, std::vector<uint8_t>(0x300, 0xAA));
        auto img = image(c.start, c.end, c.data);
        write_file("img.bin", img);
        m.clear_console();
        EXPECT_EQ(run({prog, "img.bin", "-1"}), 0);
        std::string out = console();
        EXPECT_NE(out.find(c.text), std::string::npos) << out;
        EXPECT_NE(out.find("fertig\n\rDaten übertragen:  0%\b\b\b\b"), std::string::npos) << out;
        // What the device holds: the image bytes, then zeros up to the range's end.
        std::vector<uint8_t> want(img.begin() + 8,
                                  img.begin() + 8 + std::min<size_t>(c.data, c.written));
        want.resize(c.written, 0x00);
        EXPECT_EQ(dev.memory.bytes(c.start, c.start + c.written), want);
        // Nothing behind the range is touched.
        EXPECT_EQ(dev.memory.read(c.start + c.written), c.after);
    }
    // Percentages: the last of the odd range is 100.
    EXPECT_NE(console().find("100\b\b\b\n\rUpdate ist fertig!"), std::string::npos);
}

// The device erases the whole range before the first data block: an image
// whose header names a range it cannot fill is refused before any port is
// touched, so the device is never left erased and half written.
TEST_F(Updater, ImageThatCannotFillItsRangeIsRefusedBeforeAnyPort) {
    struct Case {
        const char* what;
        uint32_t start, end;
        size_t data;
        const char* text;
    };
    const Case cases[] = {
        {"reversed range", 0x3a1000, 0x3a0000, 0x1000,
         "\n\rDatei img.bin ist kein Update: Bereich 0x3a1000..0x3a0000 endet vor seinem Anfang "
         "(die Datei hat 4096 Bytes hinter ihrem Kopf)!\n\r"},
        {"all of the address space", 0, 0xffffffff, 0x40,
         "\n\rDatei img.bin ist kein Update: Bereich 0x0..0xffffffff braucht 4294967295 Bytes, "
         "die Datei hat nur 64 Bytes hinter ihrem Kopf!\n\r"},
        {"header only", 0x200000, 0x200040, 0,
         "\n\rDatei img.bin ist kein Update: Bereich 0x200000..0x200040 braucht 64 Bytes, die "
         "Datei hat nur 0 Bytes hinter ihrem Kopf!\n\r"},
        {"shorter than its header says", 0x200000, 0x200100, 0x90,
         "Bereich 0x200000..0x200100 braucht 256 Bytes, die Datei hat nur 144 Bytes"},
        {"one byte short", 0x200000, 0x200100, 0xFF,
         "Bereich 0x200000..0x200100 braucht 256 Bytes, die Datei hat nur 255 Bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file("img.bin", image(c.start, c.end, c.data));
        plat::SimMachine mm{1};
        plat::use_machine(&mm);
        vdev::UpdaterDevice d(mm.device_end(0), !v1);
        auto t = d.run();
        t.start();
        mm.press_key(27, 20'000'000'000ull);  // ends a run that went on to connect
        EXPECT_EQ(run({prog, "img.bin", "-1"}), 1);
        std::string out = mm.console_utf8();
        EXPECT_NE(out.find(c.text), std::string::npos) << out;
        EXPECT_EQ(out.find("Verbindung"), std::string::npos) << out;
        EXPECT_EQ(mm.now_ns() / 1000000, 0u) << "no port was waited on";
        EXPECT_EQ(mm.port(0).uart().lcr(), 0x03) << "no port was programmed";
        EXPECT_FALSE(mm.device_end(0).rx_avail()) << "no byte went to the device";
        EXPECT_EQ(d.connections, 0u);
    }
}

// A FIFO with nobody writing would hold a blocking open for good; for the
// test a writer comes after some seconds, so that a program stuck there fails
// the test instead of hanging it.
class LateWriter {
   public:
    explicit LateWriter(const char* fifo)
        : t_([this, fifo] {
              for (int i = 0; i < 300 && !done_; ++i)
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
              while (!done_) {
                  int fd = ::open(fifo, O_WRONLY | O_NONBLOCK);
                  if (fd >= 0) {
                      ::close(fd);
                      return;
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
              }
          }) {}
    ~LateWriter() {
        done_ = true;
        t_.join();
    }

   private:
    std::atomic<bool> done_{false};
    std::thread t_;
};

// Only a regular file is read as an image; anything else is named for what it
// is, at once, before any port is touched.
TEST_F(Updater, ImageThatIsNoFileIsRefusedForWhatItIs) {
    namespace fs = std::filesystem;
    fs::create_directory("folder");
    struct Case {
        const char* name;
        const char* text;
    };
#ifdef _WIN32
    // Windows' devices: its device names in any folder and with any
    // extension, and the device namespace.
    const Case cases[] = {
        {"folder", "\n\rDatei folder ist kein Update: ein Verzeichnis!\n\r"},
        {"NUL", "\n\rDatei NUL ist kein Update: eine Gerätedatei!\n\r"},
        {"folder\\nul.bin", "\n\rDatei folder\\nul.bin ist kein Update: eine Gerätedatei!\n\r"},
        {"\\\\.\\COM1", "\n\rDatei \\\\.\\COM1 ist kein Update: eine Gerätedatei!\n\r"},
    };
#else
    ASSERT_EQ(mkfifo("pipe", 0600), 0);
    fs::create_symlink("/dev/null", "null");
    const Case cases[] = {
        {"folder", "\n\rDatei folder ist kein Update: ein Verzeichnis!\n\r"},
        {"pipe", "\n\rDatei pipe ist kein Update: eine benannte Pipe (FIFO)!\n\r"},
        {"/dev/null", "\n\rDatei /dev/null ist kein Update: eine Gerätedatei!\n\r"},
        {"null", "\n\rDatei null ist kein Update: eine Gerätedatei!\n\r"},
    };
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plat::SimMachine mm{1};
        plat::use_machine(&mm);
        mm.press_key(27, 20'000'000'000ull);  // ends a run that went on to connect
        int r;
        {
            LateWriter writer("pipe");
            r = run({prog, c.name, "-1"});
        }
        EXPECT_EQ(r, 1);
        std::string out = mm.console_utf8();
        EXPECT_NE(out.find(c.text), std::string::npos) << out;
        EXPECT_EQ(mm.now_ns() / 1000000, 0u) << "no port was waited on";
        EXPECT_EQ(mm.port(0).uart().lcr(), 0x03) << "no port was programmed";
    }
}

// An image that shrinks while the program waits for the device still ends
// in a data error at the block whose read fails, never in a finished update.
TEST_F(Updater, ImageThatShrinksDuringTheUpdateEndsInADataError) {
    const uint32_t len = 64 * 256;
    write_file("img.bin", image(0x200000, 0x200000 + len, len));
    dev.hook = [&](const char* what, unsigned n) {
        if (std::string(what) == "data_ack" && n == 1) std::filesystem::resize_file("img.bin", 8);
    };
    EXPECT_EQ(run({prog, "img.bin", "-1"}), 0);
    std::string out = console();
    EXPECT_NE(out.find("\n\rFehler: Datenfehler am PC\n\r"), std::string::npos) << out;
    EXPECT_EQ(out.find("Update ist fertig!"), std::string::npos);
    EXPECT_EQ(dev.updates_done, 0u);
    EXPECT_TRUE(m.cursor_visible);
}

// One program after the other, as demo.sh runs them: an update, then a dump
// and another dump, in both handshakes. Each program finds the device at its
// first set-up, and the device never takes a program's set-up for a block.
TEST_F(Updater, ProgramsOneAfterTheOtherFindTheDeviceWithoutAnAlarm) {
    std::vector<std::string> log;
    dev.link.on_log = [&](const std::string& s) { log.push_back(s); };
    write_file("img.bin", image(0x200000, 0x200000 + 640, 640));
    for (bool sw : {false, true}) {
        SCOPED_TRACE(sw ? "software handshake" : "hardware handshake");
        std::vector<std::string> opts = {"-1"};
        if (sw) opts.push_back("-s");
        auto with = [&](std::vector<std::string> a) {
            a.insert(a.end(), opts.begin(), opts.end());
            return a;
        };
        EXPECT_EQ(run(with({prog, "img.bin"})), 0);
        m.set_stdin("1\n");
        EXPECT_EQ(run(with({prog, "x", "-Y"})), 0);
        m.set_stdin("1\n");
        EXPECT_EQ(run(with({prog, "x", "-Y"})), 0);
    }
    EXPECT_EQ(dev.updates_done, 2u);
    EXPECT_EQ(dev.dumps_done, 4u);
    EXPECT_EQ(dev.connections, 6u);
    for (const std::string& s : log) EXPECT_EQ(s.find("unexpected"), std::string::npos) << s;
}

TEST_F(Updater, DumpOfOneAreaAndOfBothUserAreas) {
    // The sizes are the lengths of the areas in d_start and d_end: 0x5A0000 - 0x580000 = 0x20000
    // for answer 4, 0x140000 for answer 1 and 0xE0000 for area 5.
    std::vector<uint8_t> ir(0x20000), uf(0x140000), ur(0xE0000);
    for (size_t i = 0; i < ir.size(); ++i) ir[i] = static_cast<uint8_t>(i * 3);
    // Mixing in the higher bits makes neighbouring 256-byte pages differ, so a block stored at the
    // wrong place shows up even when it is off by a whole page.
    for (size_t i = 0; i < uf.size(); ++i) uf[i] = static_cast<uint8_t>(i ^ (i >> 8));
    for (size_t i = 0; i < ur.size(); ++i) ur[i] = static_cast<uint8_t>(i * 13 + 1);
    dev.memory.fill(0x580000, ir);
    dev.memory.fill(0x200000, uf);
    dev.memory.fill(0x5A0000, ur);

    m.set_stdin("4\n");
    // "x" fills the place of the file name, which a dump run does not open.
    EXPECT_EQ(run({prog, "x", "-Y", "-1"}), 0);
    EXPECT_EQ(read_file("tivox.dmp"), ir);
    EXPECT_NE(console().find("\n\rDatenbereich laden: 0x580000..0x5a0000       "),
              std::string::npos);
    EXPECT_NE(console().find("\n\rDump ist fertig!"), std::string::npos);

    m.set_stdin("6");
    m.clear_console();
    // This run meets the file of the first dump. The comparison below covers the whole file, so
    // nothing of the old content may remain.
    EXPECT_EQ(run({prog, "x", "-Y", "-1", "-s"}), 0);
    // Answer 6 puts user flash and user RAM into one file with nothing between them: 0x140000 +
    // 0xE0000 = 0x220000 bytes.
    auto both = uf;
    both.insert(both.end(), ur.begin(), ur.end());
    EXPECT_EQ(read_file("tivox.dmp"), both);
    std::string c = console();
    auto first = c.find("0x200000..0x340000"), second = c.find("0x5a0000..0x680000");
    EXPECT_NE(first, std::string::npos);
    EXPECT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
    // One dump for answer 4 and two for answer 6, because each area gets its own start message.
    EXPECT_EQ(dev.dumps_done, 3u);
}

TEST_F(Updater, DumpMenuShowsAreaZeroWithoutLeadingZeros) {
    m.set_stdin("0\n");
    EXPECT_EQ(run({prog, "x", "-Y", "-1"}), 0);
    std::string c = console();
    EXPECT_NE(c.find("\n\rDump: bitte Adreßbereich auswählen:"), std::string::npos);
    EXPECT_NE(c.find("\n\r      User-RAM+Flash    \t\t          -> 6"), std::string::npos);
    EXPECT_NE(c.find("\n\rDatenbereich laden: 0x0..0x20000       "), std::string::npos);
    EXPECT_EQ(read_file("tivox.dmp").size(), 0x20000u);
}

TEST_F(Updater, DeviceMayEndADumpEarly) {
    dev.config.dump_last_at = 3;
    m.set_stdin("4");
    EXPECT_EQ(run({prog, "x", "-Y", "-1"}), 0);
    EXPECT_EQ(read_file("tivox.dmp").size(), 3u * 64);
    EXPECT_NE(console().find("\n\rDump ist fertig!"), std::string::npos);
}

#ifndef _WIN32
// A file-size limit stands in for a full disk: writes beyond it fail (the
// signal it would raise is ignored for the test).
class FileSizeLimit {
   public:
    explicit FileSizeLimit(rlim_t bytes) {
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_);
        rlimit r = old_;
        r.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &r);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }

   private:
    rlimit old_{};
    void (*old_handler_)(int);
};

TEST_F(Updater, DumpThatCannotBeWrittenIsNotReportedFinished) {
    m.set_stdin("4");
    int r;
    {
        FileSizeLimit limit(10000);
        r = run({prog, "x", "-Y", "-1"});
    }
    EXPECT_EQ(r, 1);
    EXPECT_EQ(console().find("Dump ist fertig!"), std::string::npos);
    EXPECT_NE(console().find("\n\rFehler: Datenfehler am PC\n\r"), std::string::npos);
    EXPECT_NE(console().find("Datei 'tivox.dmp' kann nicht vollständig geschrieben werden!"),
              std::string::npos);
}
#endif  // a file-size limit: POSIX only

// tivox.dmp is written in the working folder only: a symbolic link of that
// name, wherever it points, is refused before the menu, and its target stays
// as it was.
TEST_F(Updater, DumpNeverWritesThroughALink) {
    namespace fs = std::filesystem;
    fs::create_directory("elsewhere");
    write_file("elsewhere/precious", {'k', 'e', 'e', 'p'});
    struct Case {
        const char* what;
        const char* target;
        const char* answer;
    };
    // The link to nothing matters because the open may create a missing file: followed, it would
    // bring "elsewhere/new" into being. An invalid menu answer would end with 1 as well, so the
    // message and the missing menu have to tell the two apart.
    const Case cases[] = {
        {"link to a file", "elsewhere/precious", "4"},
        {"link to a file, menu answer invalid", "elsewhere/precious", "a"},
        {"link to nothing yet", "elsewhere/new", "4"},
        {"link to a folder", "elsewhere", "4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove("tivox.dmp");
        fs::create_symlink(c.target, "tivox.dmp");
        plat::SimMachine mm{1};
        plat::use_machine(&mm);
        mm.set_stdin(c.answer);
        mm.press_key(27, 2'000'000'000ull);  // no device: ends a run that went on
        EXPECT_EQ(run({prog, "x", "-Y", "-1"}), 1);
        std::string out = mm.console_utf8();
        EXPECT_NE(out.find("\n\rDatei 'tivox.dmp' ist ein symbolischer Link und wird nicht "
                           "beschrieben!"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("Dump: bitte"), std::string::npos) << "no menu after the refusal";
        EXPECT_EQ(mm.now_ns() / 1000000, 0u) << "no port was waited on";
        EXPECT_TRUE(fs::is_symlink("tivox.dmp"));
        EXPECT_EQ(read_file("elsewhere/precious"), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
        EXPECT_FALSE(fs::exists("elsewhere/new"));
        // One entry is left, "precious", so the run created nothing beside it under any other name
        // either.
        EXPECT_EQ(std::distance(fs::directory_iterator("elsewhere"), fs::directory_iterator()), 1);
    }
}

// A FIFO named tivox.dmp with nobody reading it would hold the open for good.
TEST_F(Updater, DumpFileThatWouldBlockIsNotOpened) {
    ASSERT_EQ(mkfifo("tivox.dmp", 0600), 0);
    m.set_stdin("4");
    EXPECT_EQ(run({prog, "x", "-Y", "-1"}), 1);
    // A FIFO is no link, so the general message is expected here and not the one about symbolic
    // links.
    EXPECT_NE(console().find("\n\rDatei 'tivox.dmp' kann nicht geöffnet werden!"),
              std::string::npos);
}

// A FIFO named tivox.dmp with a reader takes the dump as it comes: there is
// nothing in it to empty first.
TEST_F(Updater, DumpIntoAFifoGoesToItsReader) {
    ASSERT_EQ(mkfifo("tivox.dmp", 0600), 0);
    int reader = ::open("tivox.dmp", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    std::vector<uint8_t> ir(0x20000);
    for (size_t i = 0; i < ir.size(); ++i) ir[i] = static_cast<uint8_t>(i * 5 + 3);
    dev.memory.fill(0x580000, ir);
    dev.config.dump_last_at = 3;  // three blocks: they fit in the pipe
    m.set_stdin("4");
    EXPECT_EQ(run({prog, "x", "-Y", "-1"}), 0);
    EXPECT_NE(console().find("\n\rDump ist fertig!"), std::string::npos) << console();
    std::vector<uint8_t> got(1024);
    ssize_t n = ::read(reader, got.data(), got.size());
    ::close(reader);
    ASSERT_EQ(n, 3 * 64);
    got.resize(3 * 64);
    EXPECT_EQ(got, std::vector<uint8_t>(ir.begin(), ir.begin() + 3 * 64));
}

// A tivox.dmp that has other names too is refused as a symbolic link is: the
// dump would overwrite what those names hold.
TEST_F(Updater, DumpNeverWritesIntoAFileWithOtherNames) {
    namespace fs = std::filesystem;
    fs::create_directory("elsewhere");
    const std::vector<uint8_t> keep = {'k', 'e', 'e', 'p'};
    write_file("elsewhere/precious", keep);
    fs::create_hard_link("elsewhere/precious", "tivox.dmp");
    m.set_stdin("4");
    m.press_key(27, 2'000'000'000ull);  // ends a run that went on
    EXPECT_EQ(run({prog, "x", "-Y", "-1"}), 1);
    std::string out = console();
    EXPECT_NE(out.find("\n\rDatei 'tivox.dmp' hat weitere harte Links und wird nicht beschrieben!"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Dump: bitte"), std::string::npos) << "no menu after the refusal";
    EXPECT_EQ(m.now_ns() / 1000000, 0u) << "no port was waited on";
    EXPECT_EQ(read_file("elsewhere/precious"), keep);
    EXPECT_EQ(read_file("tivox.dmp"), keep);
    EXPECT_EQ(dev.connections, 0u);
}

// The last dump is emptied only once the device has taken the start message
// of the new one: an aborted menu, a run ended before the link is up, or a
// refused start leave it whole; a new dump replaces it entirely.
TEST_F(Updater, PreviousDumpSurvivesUntilTheDumpStarts) {
    // 1000 bytes are more than the 192 of the new dump, so a file that was overwritten without
    // being emptied would keep an old tail and fail the comparison.
    const std::vector<uint8_t> old(1000, 0x55);
    vdev::Faults none, silent, bad_start;
    silent.silent = true;
    bad_start.late_block = 1;  // the acknowledgement of the start message comes too late
    // 700 ms is more than the 500 ms that send_start_end waits for the acknowledgement, and the
    // file is emptied only after that has come.
    bad_start.late_ms = 700;
    struct Case {
        const char* what;
        const char* answer;
        vdev::Faults f;
        int code;
        const char* text;
        size_t size;  // bytes of the new dump in the file; 0: the old dump is still there
    };
    // ESC gives 2 here because the run is still connecting, while a failed start message is a
    // transmission error and gives 0. The text of that row runs from the end address straight into
    // the error, so no progress line came between them.
    const Case cases[] = {
        {"menu answer invalid", "x", none, 1, "\n\rAbbruch", 0},
        {"ESC while connecting", "4", silent, 2, " Taste 4 mit rechter Rundtaste", 0},
        {"start message fails", "4", bad_start, 0, "0x5a0000       \n\rFehler: Übertragungsfehler!",
         0},
        {"dump ended early by the device", "4", none, 0, "\n\rDump ist fertig!", 3 * 64},
    };
    std::vector<uint8_t> ir(0x20000);
    for (size_t i = 0; i < ir.size(); ++i) ir[i] = static_cast<uint8_t>(i * 5 + 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file("tivox.dmp", old);
        plat::SimMachine mm{1};
        plat::use_machine(&mm);
        vdev::UpdaterDevice d(mm.device_end(0), !v1);
        d.memory.fill(0x580000, ir);
        d.link.faults = c.f;
        // Set for every row, but it has an effect only where the dump gets as far as its third
        // block.
        d.config.dump_last_at = 3;
        auto t = d.run();
        t.start();
        // ESC ends the connection attempts to a silent device, and any run that hangs.
        mm.press_key(27, c.f.silent ? 2'000'000'000ull : 100'000'000'000ull);
        mm.set_stdin(c.answer);
        EXPECT_EQ(run({prog, "x", "-Y", "-1"}), c.code);
        EXPECT_NE(mm.console_utf8().find(c.text), std::string::npos) << mm.console_utf8();
        if (c.size == 0) {
            EXPECT_EQ(read_file("tivox.dmp"), old);
        } else {
            EXPECT_EQ(read_file("tivox.dmp"),
                      std::vector<uint8_t>(ir.begin(), ir.begin() + static_cast<long>(c.size)));
        }
    }
}

// A link fault on any block of the conversation ends the run as a
// transmission error. Block 1 is the first block of the conversation, never
// the set-up's link test: the device connects, and the run fails there.
TEST_F(Updater, LinkFaultsDuringTheTransferEndTheRun) {
    struct Case {
        const char* what;
        unsigned vdev::Faults::*fault;  // the fault, set to the block
        unsigned block;                 // the block of the conversation it hits, from 1
        bool dump;
        uint32_t blocks;  // image blocks of 64 bytes (an update)
    };
    using F = vdev::Faults;
    const Case cases[] = {
        {"wrong acknowledgement of the start message", &F::wrong_echo_block, 1, false, 4},
        {"silent after the start message", &F::silent_after, 1, false, 4},
        {"byte lost in the answer to the start message", &F::lose_byte_block, 1, true, 4},
        {"damaged checksum in a dump block", &F::bad_crc_block, 2, true, 8},
        {"byte lost in a dump block", &F::lose_byte_block, 3, true, 8},
        {"dump block later than the limit", &F::late_block, 2, true, 8},
        {"device falls silent during an update", &F::silent_after, 4, false, 8},
        {"wrong acknowledgement of a data block", &F::wrong_echo_block, 3, false, 8},
    };
    for (const auto& c : cases) {
        vdev::Faults f;
        f.*c.fault = c.block;
        f.late_ms = 1500;  // for a late block
        for (bool sw : {false, true}) {
            SCOPED_TRACE(std::string(c.what) +
                         (sw ? ", software handshake" : ", hardware handshake"));
            plat::SimMachine mm{1};
            plat::use_machine(&mm);
            mm.press_key(27, 20'000'000'000ull);  // ends the run should it never connect
            vdev::UpdaterDevice d(mm.device_end(0), !v1);
            d.link.faults = f;
            auto t = d.run();
            t.start();
            write_file("img.bin", image(0x200000, 0x200000 + 64 * c.blocks, 64 * c.blocks));
            mm.set_stdin("4");
            int r = c.dump ? run({prog, "x", "-Y", "-1", sw ? "-s" : "-debug"})
                           : run({prog, "img.bin", "-1", sw ? "-s" : "-debug"});
            std::string out = mm.console_utf8();
            EXPECT_EQ(d.connections, 1u) << out;
            EXPECT_EQ(r, 0) << out;
            EXPECT_NE(out.find("\n\rFehler: Übertragungsfehler!\n\r"), std::string::npos) << out;
            EXPECT_EQ(out.find("ist fertig!"), std::string::npos);
            EXPECT_EQ(d.updates_done + d.dumps_done, 0u);
            EXPECT_TRUE(mm.cursor_visible);
        }
    }
}

// Each block of an update is answered by the acknowledgement F1 0E and then
// the done F2 0D (for the start message: busy answers, then the done), nothing
// else: any other answer in either place ends the transfer as a transmission
// error, and no further block goes out.
TEST_F(Updater, AnswerOtherThanExpectedEndsTheUpdate) {
    auto short_block = [](uint8_t a, uint8_t b) {
        vdev::Block k{};
        k[0] = a;
        k[1] = b;
        return k;
    };
    vdev::Block data{};
    data[1] = 0x03;
    struct Case {
        const char* what;
        unsigned block;  // the start message is 1, the data blocks follow
        std::optional<vdev::Block> ack, done;
    };
    const Case cases[] = {
        {"done in place of the acknowledgement of a data block", 4, short_block(0xF2, 0x0D), {}},
        {"busy in place of the acknowledgement", 4, short_block(0xF5, 0x0A), {}},
        {"refusal in place of the acknowledgement", 4, short_block(0xF3, 0x0C), {}},
        {"acknowledgement with a wrong second byte", 4, short_block(0xF1, 0x0F), {}},
        {"a data block in place of the acknowledgement", 4, data, {}},
        {"acknowledgement in place of the done", 4, {}, short_block(0xF1, 0x0E)},
        {"busy in place of the done", 4, {}, short_block(0xF5, 0x0A)},
        {"done with a wrong second byte", 4, {}, short_block(0xF2, 0x0C)},
        {"done in place of the acknowledgement of the start message",
         1,
         short_block(0xF2, 0x0D),
         {}},
        {"refusal with a wrong second byte after the start message",
         1,
         {},
         short_block(0xF3, 0x0D)},
        {"acknowledgement in place of the done of the erase", 1, {}, short_block(0xF1, 0x0E)},
    };
    for (const auto& c : cases) {
        for (bool sw : {false, true}) {
            SCOPED_TRACE(std::string(c.what) +
                         (sw ? ", software handshake" : ", hardware handshake"));
            plat::SimMachine mm{1};
            plat::use_machine(&mm);
            mm.press_key(27, 100'000'000'000ull);  // ends a run that hangs
            vdev::UpdaterDevice d(mm.device_end(0), !v1);
            d.config.wrong_answer_block = c.block;
            d.config.wrong_ack = c.ack;
            d.config.wrong_done = c.done;
            auto t = d.run();
            t.start();
            write_file("img.bin", image(0x200000, 0x200000 + 64 * 8, 64 * 8));
            EXPECT_EQ(run({prog, "img.bin", "-1", sw ? "-s" : "-debug"}), 0);
            std::string out = mm.console_utf8();
            EXPECT_NE(out.find("\n\rFehler: Übertragungsfehler!\n\r"), std::string::npos) << out;
            EXPECT_EQ(out.find("ist fertig!"), std::string::npos) << out;
            EXPECT_EQ(d.updates_done, 0u);
            if (c.block == 1) {
                EXPECT_EQ(out.find("Daten übertragen"), std::string::npos) << "no data sent";
            }
            // No data block after the wrong answer: the rest of the range stays erased.
            const uint32_t sent = 64 * (c.block - 1);
            EXPECT_EQ(d.memory.bytes(0x200000 + sent, 0x200000 + 64 * 8),
                      std::vector<uint8_t>(64 * 8 - sent, 0xFF));
            EXPECT_TRUE(mm.cursor_visible);
        }
    }
}

TEST_F(Updater, EscBetweenAcknowledgementAndDoneOfABlock) {
    // Writing for 50 ms opens a gap between the acknowledgement and the done answer. The hook puts
    // the key into that gap, at the second of five blocks.
    dev.config.write_ms = 50;
    dev.hook = [&](const char* what, unsigned n) {
        if (std::string(what) == "data_ack" && n == 2) m.press_key(27);
    };
    write_file("img.bin", image(0x200000, 0x200000 + 64 * 5, 64 * 5));
    EXPECT_EQ(run({prog, "img.bin", "-1"}), 0);
    EXPECT_NE(console().find("\n\rFehler: Übertragungsfehler!\n\r"), std::string::npos);
    EXPECT_TRUE(m.cursor_visible);
    // The device has received only part of the five blocks, so it must not count the update as
    // done.
    EXPECT_EQ(dev.updates_done, 0u);
}

TEST_F(Updater, EscDuringABlockWaitEndsWithZero) {
    // The busy answer comes after 5 s and the key after 3 s, so ESC falls into the wait for the
    // first answer.
    dev.config.busy_answers = 1;
    dev.config.erase_step_ms = 5000;
    m.press_key(27, 3'000'000'000ull);
    write_file("img.bin", image(0x200000, 0x200040, 0x40));
    EXPECT_EQ(run({prog, "img.bin", "-1"}), 0);
    EXPECT_NE(console().find("\n\rFehler: Übertragungsfehler!\n\r"), std::string::npos);
    // updater_main sets brk to 0 before it connects, and nothing in the transfers sets it. The 1
    // shows that ESC was noticed in the layer below, during the wait itself.
    EXPECT_EQ(tivox::brk, 1);
}

// A device that never pauses keeps the block layer from ever idling long
// enough to look at the keyboard; the transfers look between blocks, so ESC
// still ends the run within a second, as a transmission error with exit 0.
TEST_F(Updater, EscEndsARunThatTheDeviceKeepsBusy) {
    struct Case {
        const char* what;
        bool dump;
        const char* opt;  // handshake or BIOS mode
    };
    const Case cases[] = {
        {"busy answers back to back", false, "-debug"},
        {"busy answers back to back, software handshake", false, "-s"},
        {"busy answers back to back, BIOS mode", false, "-bios"},
        {"dump streamed without pause", true, "-debug"},
        {"dump streamed without pause, software handshake", true, "-s"},
        {"dump streamed without pause, BIOS mode", true, "-bios"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        plat::SimMachine mm{1};
        plat::use_machine(&mm);
        vdev::UpdaterDevice d(mm.device_end(0), !v1);
        // A million answers without a delay keep the loop in send_start_end going, so ESC is what
        // has to end it.
        d.config.busy_answers = 1000000;
        d.config.erase_step_ms = 0;
        auto t = d.run();
        t.start();
        // ESC once the transfer runs: after the first busy answers, or some
        // blocks into the dump of the user flash (about two minutes of data).
        uint64_t esc_ns = 0;
        // esc_ns is both the time of the key and the mark that it was pressed, so only the first
        // call presses.
        auto press = [&] {
            if (!esc_ns) mm.press_key(27, esc_ns = mm.now_ns());
        };
        if (c.dump) {
            d.hook = [&](const char* what, unsigned n) {
                // 20 blocks are 1280 bytes of the 0x140000 in the area of answer 1, which leaves
                // nearly the whole dump still to come.
                if (std::string(what) == "dump_block" && n == 20) press();
            };
        }
        write_file("img.bin", image(0x200000, 0x200040, 0x40));
        if (!c.dump) {
            // The link is up well within three seconds, the erase runs on.
            mm.press_key(27, 3'000'000'000ull);
            esc_ns = 3'000'000'000ull;
        }
        mm.set_stdin("1");
        int r = c.dump ? run({prog, "x", "-Y", "-1", c.opt}) : run({prog, "img.bin", "-1", c.opt});
        EXPECT_EQ(r, 0);
        std::string out = mm.console_utf8();
        EXPECT_NE(out.find("\rVerbindung über com1 aktiv!"), std::string::npos)
            << out.substr(0, 400);
        EXPECT_NE(out.find("\n\rFehler: Übertragungsfehler!\n\r"), std::string::npos);
        EXPECT_EQ(out.find("ist fertig!"), std::string::npos);
        ASSERT_NE(esc_ns, 0u);
        // This is simulated time, so the speed of the host does not matter.
        EXPECT_LT(mm.now_ns(), esc_ns + 1'000'000'000ull) << "ESC took too long";
        EXPECT_TRUE(mm.cursor_visible);
        EXPECT_EQ(d.updates_done + d.dumps_done, 0u);
        if (c.dump) {
            // An interrupted dump stays on disk with what arrived before ESC: at least the 20
            // blocks before the key, but not the whole area.
            auto got = read_file("tivox.dmp");
            EXPECT_GE(got.size(), 20u * 64);
            EXPECT_LT(got.size(), 0x140000u);
        }
    }
}

TEST_F(Updater, SilentDeviceIsAskedAgainUntilEsc) {
    dev.link.faults.silent = true;
    m.press_extended(59, 1'000'000'000ull);    // F1: the help, then on
    m.press_extended(0x48, 1'100'000'000ull);  // an arrow key: dropped
    m.press_key(27, 3'000'000'000ull);
    write_file("img.bin", image(0x200000, 0x200040, 0x40));
    EXPECT_EQ(run({prog, "img.bin", "-1"}), 2) << console();
    std::string c = console();
    EXPECT_NE(
        c.find("\rVerbindung wird aufgebaut:  Taste 4 mit rechter Rundtaste bis PC-beep drücken!"),
        std::string::npos);
    // F1 alone brings the help: once.
    const std::string help = v1 ? "T I V O X U P 1" : "T I V O X U P 2";
    ASSERT_NE(c.find(help), std::string::npos);
    EXPECT_EQ(c.find(help, c.find(help) + 1), std::string::npos);
    EXPECT_NE(c.find("\n\r*****************************************************************\n\r"),
              std::string::npos);
    EXPECT_EQ(dev.connections, 0u);

    // Another extended key alone brings nothing.
    plat::SimMachine mm{1};
    plat::use_machine(&mm);
    mm.press_extended(0x48, 1'000'000'000ull);
    mm.press_key(27, 3'000'000'000ull);
    EXPECT_EQ(run({prog, "img.bin", "-1"}), 2);
    EXPECT_EQ(mm.console_utf8().find(help), std::string::npos) << mm.console_utf8();
}

TEST_F(Updater, CommandLineErrorsEndBeforeAnyPortIsTouched) {
    write_file("img.bin", image(0x200000, 0x200040, 0x40));
    write_file("short.bin", {1, 2, 3, 4, 5});
    write_file("x", {});
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* text;
    };
    const std::string first = v1 ? "\n\rAufruf: tivoxup1.exe Dateiname [Parameter] "
                                 : "\n\rAufruf: tivoxup2.exe Dateiname [Parameter] ";
    const Case cases[] = {
        {{prog}, 1, first.c_str()},
        {{prog, "img.bin", "-S"},
         1,
         "\n\rtivoxupd: falscher Parameter '-S'\n\r          gültige Parameter: '-1' .. COM1 "
         "verwenden"},
        {{prog, "img.bin", "-BIOS"}, 1, "falscher Parameter '-BIOS'"},
        {{prog, "img.bin", "-1x"}, 1, "falscher Parameter '-1x'"},
        {{prog, "img.bin", "-bios"},
         1,
         "\n\rBIOS-Modus: Schnittstelle beim Aufruf angeben, zB 'tivoxup1.exe tvd08g.dat -bios "
         "-1'\n\r"},
        {{prog, "img.bin", "-bios", "-5"}, 1, "falscher Parameter '-5'"},
        {{prog, "img.bin", "-9", "-bios"}, 1, "falscher Parameter '-9'"},
        {{prog, "missing.bin", "-1"}, 1, "\n\rDatei missing.bin kann nicht geöffnet werden!"},
        {{prog, "-Y"}, 1, "\n\rDatei -Y kann nicht geöffnet werden!"},
        {{prog, "short.bin", "-1"}, 1, "kürzer als ihr Kopf"},
        {{prog, "x", "-Y", "-1"}, 1, "\n\rAbbruch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] + " " + (c.args.size() > 2 ? c.args[2] : "")
                                       : "none");
        plat::SimMachine mm{1};
        plat::use_machine(&mm);
        mm.set_stdin("a\n");
        testsupport::Args a(c.args);
        EXPECT_EQ(tivox::updater_main(a.argc(), a.argv()), c.code);
        std::string out = mm.console_utf8();
        EXPECT_EQ(
            out.rfind(
                "\n\r*** tivoxupd Version 1.2a (01/01) (F1 für Hilfe, ESC für Abbruch) ***\n\r", 0),
            0u);
        EXPECT_NE(out.find(c.text), std::string::npos) << out;
        EXPECT_EQ(mm.now_ns() / 1000000, 0u) << "no port was waited on";
        EXPECT_EQ(mm.port(0).uart().lcr(), 0x03) << "no port was programmed";
    }
}

// An answer that chooses no area ends the run; a tivox.dmp that did not exist
// is left empty, one that did keeps its dump.
// Arguments come from the host in UTF-8; the console texts show them in the
// console's code page, so they read as typed. The file is still opened by its
// host name.
TEST_F(Updater, ArgumentsAreShownAsTyped) {
    write_file(testsupport::u8path("Kürzel.bin"), {1, 2, 3});
    struct Case {
        std::vector<std::string> args;
        const char* text;
    };
    const Case cases[] = {
        {{prog, "/nonexistent/Bücher.bin", "-1"},
         "\n\rDatei /nonexistent/Bücher.bin kann nicht geöffnet werden!"},
        {{prog, "x", "-ä"}, "\n\rtivoxupd: falscher Parameter '-ä'\n\r"},
        {{prog, "x", "-1", "-Größe"}, "falscher Parameter '-Größe'"},
        {{prog, "Kürzel.bin", "-1"}, "Datei Kürzel.bin ist kein Update"},
        // No form in the code page, or no UTF-8 at all: a stand-in, never raw bytes.
        {{prog, "x", "-€"}, "falscher Parameter '-?'"},
        {{prog, "x", "-\xFC"}, "falscher Parameter '-?'"},
        // Control bytes are shown escaped, never sent to the terminal as they are.
        {{prog, "/nonexistent/a\x1b[2Jb\a\r\x7f.bin", "-1"},
         "\n\rDatei /nonexistent/a\\x1b[2Jb\\x07\\x0d\\x7f.bin kann nicht geöffnet werden!"},
        {{prog, "x", "-1\x1b]0;t\x07"}, "falscher Parameter '-1\\x1b]0;t\\x07'"},
        {{prog, "x", "-bios", "-\t"}, "falscher Parameter '-\\x09'"},
        {{prog, "/nonexistent/neues Bild.bin", "-1"}, "Datei /nonexistent/neues Bild.bin kann"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        plat::SimMachine mm{1};
        plat::use_machine(&mm);
        EXPECT_EQ(run(c.args), 1);
        std::string out = mm.console_utf8();
        EXPECT_NE(out.find(c.text), std::string::npos) << out;
        for (char ctl : {'\x1b', '\a', '\t', '\x7f'})
            EXPECT_EQ(out.find(ctl), std::string::npos) << "raw control byte " << int(ctl);
    }

    plat::use_machine(&m);
    auto img = image(0x200000, 0x200000 + 100, 100);
    write_file(testsupport::u8path("Bücher.bin"), img);
    EXPECT_EQ(run({prog, "Bücher.bin", "-1"}), 0);
    EXPECT_EQ(dev.memory.bytes(0x200000, 0x200000 + 100), image_bytes(img));
}

TEST_F(Updater, DumpMenuAnswersOtherThanADigitChangeNoDump) {
    // "7" is the first digit above the menu's range; "\n" and "" stand for an empty answer and for
    // the end of the input.
    for (const char* answer : {"7\n", "a\n", "\n", ""}) {
        SCOPED_TRACE(answer);
        std::filesystem::remove("tivox.dmp");
        m.set_stdin(answer);
        EXPECT_EQ(run({prog, "x", "-Y"}), 1);
        // The file exists because it is opened, and created if missing, before the menu is shown.
        // Opening does not empty it, so the second half finds its three bytes unchanged.
        EXPECT_TRUE(std::filesystem::exists("tivox.dmp"));
        EXPECT_TRUE(read_file("tivox.dmp").empty());

        write_file("tivox.dmp", {1, 2, 3});
        m.set_stdin(answer);
        EXPECT_EQ(run({prog, "x", "-Y"}), 1);
        EXPECT_EQ(read_file("tivox.dmp"), (std::vector<uint8_t>{1, 2, 3}));
    }
    EXPECT_NE(console().find("\n\rAbbruch"), std::string::npos);
}

TEST_F(Updater, PortBeyondThoseInstalledEndsWithZero) {
    write_file("img.bin", image(0x200000, 0x200040, 0x40));
    EXPECT_EQ(run({prog, "img.bin", "-7"}), 0);
    EXPECT_NE(console().find("\rSchnittstelle COM7 nicht gefunden!"), std::string::npos);
    EXPECT_EQ(console().find("aktiv!"), std::string::npos) << "no port taken as connected";
    EXPECT_EQ(console().find("Datenbereich"), std::string::npos);
}

TEST_F(Updater, OptionsLaterOverrideEarlier) {
    struct Case {
        std::vector<std::string> opts;
        uint8_t baud, swhs, bios, comx;
    };
    // Later options overwrite the same variable, so the last rate or port wins. BIOS mode is the
    // exception: it forces rate code 7 and software handshake wherever it stands. 11 is the value
    // set before parsing, as no rate is given in that row.
    const Case cases[] = {
        {{"-96", "-192"}, 8, 0, 0, 0},
        {{"-192", "-96"}, 7, 0, 0, 0},
        {{"-bios", "-2", "-192"}, 7, 1, 1, 2},
        {{"-192", "-2", "-bios"}, 7, 1, 1, 2},
        {{"-3", "-1", "-s", "-debugsci"}, 11, 1, 0, 1},
    };
    for (const auto& c : cases) {
        // A dump run that stops at the menu shows the switches as parsed.
        std::vector<std::string> a = {prog, "x", "-Y"};
        a.insert(a.end(), c.opts.begin(), c.opts.end());
        m.set_stdin("q");
        EXPECT_EQ(run(a), 1);
        EXPECT_EQ(tivox::baudrate, c.baud);
        EXPECT_EQ(tivox::switch_swhs, c.swhs);
        EXPECT_EQ(tivox::switch_bios, c.bios);
        EXPECT_EQ(tivox::switch_comx, c.comx);
    }
}

TEST_F(Updater, FindsTheDeviceWithoutAPortNumberAndGivesThePortBack) {
    // Two ports with the device on the second. Without a port option switch_comx is 0, and the
    // search has to get past COM1, where nothing answers.
    plat::SimMachine mm{2};
    plat::use_machine(&mm);
    vdev::UpdaterDevice d(mm.device_end(1), !v1);
    auto t = d.run();
    t.start();
    auto img = image(0x3A0000, 0x3A0000 + 256, 256);
    write_file("img.bin", img);
    EXPECT_EQ(run({prog, "img.bin"}), 0);
    EXPECT_NE(mm.console_utf8().find("\rVerbindung über com2 aktiv!"), std::string::npos);
    EXPECT_EQ(d.memory.bytes(0x3A0000, 0x3A0000 + 256), image_bytes(img));
    // The port's settings as found are back: divisor 12, 8N1.
    EXPECT_EQ(mm.port(1).uart().settings().divisor, 12);
    EXPECT_EQ(mm.port(1).uart().lcr(), 0x03);
}

}  // namespace

// The updaters take the port digits 1 to 9 (ports beyond COM4 for adapters
// the host names so); the highest one is a port, what lies past it no option.
TEST_F(Updater, PortNineIsTheHighestAndOnePastItIsRefused) {
    write_file("img.bin", image(0x200000, 0x200040, 0x40));
    struct Case {
        std::string arg;
        int status;
        const char* text;
    };
    const Case cases[] = {
        {"-9", 0, "\rSchnittstelle COM9 nicht gefunden!"},
        {"-10", 1, "\n\rtivoxupd: falscher Parameter '-10'"},
        {"-0", 1, "\n\rtivoxupd: falscher Parameter '-0'"},
        {"9", 1, "\n\rtivoxupd: falscher Parameter '9'"},  // no bare digit, unlike tivoxcom
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        m.clear_console();
        EXPECT_EQ(run({prog, "img.bin", c.arg}), c.status);
        EXPECT_NE(console().find(c.text), std::string::npos) << console();
        EXPECT_EQ(console().find("aktiv!"), std::string::npos);
        if (c.status == 0) {
            EXPECT_EQ(tivox::switch_comx, 9);
        }
    }
}
