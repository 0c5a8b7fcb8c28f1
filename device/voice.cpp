// SPDX-License-Identifier: GPL-3.0-or-later
// The virtual device's voice and braille line.
#include "device/voice.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#ifdef TIVOX_HAVE_SPEECHD
#include <libspeechd.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <atomic>
#include <chrono>
#include <thread>
#endif

#include "device/block_codes.h"
#include "device/comm_script.h"
#include "device/i18n.h"
#include "platform/bytes.h"
#include "platform/cp850.h"
#ifdef _WIN32
#include "device/win/voice_sapi.h"
#endif

namespace vdev {

namespace {

// Names of the signs, as the device says them when it spells.
struct SignName {
    char c;
    const char* name;
};
// These signs are ASCII, so their characters equal their code page 850 bytes. The names are UTF-8,
// like the rest of the text built for the voice.
constexpr SignName signs[] = {
    {' ', "Leerzeichen"},
    {'.', "Punkt"},
    {',', "Komma"},
    {':', "Doppelpunkt"},
    {';', "Semikolon"},
    {'!', "Ausrufezeichen"},
    {'?', "Fragezeichen"},
    {'\\', "Backslash"},
    {'/', "Schrägstrich"},
    {'-', "Minus"},
    {'_', "Unterstrich"},
    {'*', "Stern"},
    {'+', "Plus"},
    {'=', "gleich"},
    {'#', "Raute"},
    {'$', "Dollar"},
    {'%', "Prozent"},
    {'&', "und"},
    {'(', "Klammer auf"},
    {')', "Klammer zu"},
    {'[', "eckige Klammer auf"},
    {']', "eckige Klammer zu"},
    {'{', "geschweifte Klammer auf"},
    {'}', "geschweifte Klammer zu"},
    {'<', "kleiner"},
    {'>', "größer"},
    {'"', "Anführungszeichen"},
    {'\'', "Apostroph"},
    {'`', "Gravis"},
    {'~', "Tilde"},
    {'^', "Dach"},
    {'|', "senkrechter Strich"},
    {'@', "at"},
};

// Null means "not a sign", and callers then treat the byte as part of a word. The space has a name
// too, so it counts as a sign.
const char* sign_name(uint8_t c) {
    for (const SignName& s : signs)
        if (static_cast<uint8_t>(s.c) == c) return s.name;
    if (c == 0x15) return "Paragraf";  // § in code page 850
    return nullptr;
}

// Takes code page 850 bytes. Of the letters beyond ASCII only the three German umlauts count as
// capitals.
bool is_capital(uint8_t c) {
    return (c >= 'A' && c <= 'Z') || c == 0x8E || c == 0x99 || c == 0x9A;  // Ä Ö Ü
}
// Bytes that are no capital by the rule above come back unchanged; 0x8E (Ä) gives 0x84 (ä).
uint8_t small_of(uint8_t c) {
    if (c >= 'A' && c <= 'Z') return static_cast<uint8_t>(c + 0x20);
    if (c == 0x8E) return 0x84;
    if (c == 0x99) return 0x94;
    if (c == 0x9A) return 0x81;
    return c;
}

std::string utf8_of(uint8_t c) {
    return cp850::to_utf8(std::string(1, static_cast<char>(c)));
}

// One character spelled.
std::string spelled(uint8_t c) {
    // Signs go first, then capitals: 'A' becomes "groß a", while a small letter or a digit is
    // passed on as it is.
    if (const char* n = sign_name(c)) return n;
    if (is_capital(c)) return "groß " + utf8_of(small_of(c));
    return utf8_of(c);
}

// espeak-ng takes "[[...]]" as phonemes: a name is read as letters.
std::string plain(std::string s) {
    // The search starts again after each insertion because brackets can overlap: "[[[" becomes "[
    // [[" and then "[ [ [". An inserted space splits one pair and makes no new one, so the loop
    // ends.
    for (std::size_t at; (at = s.find("[[")) != std::string::npos;) s.insert(at + 1, " ");
    for (std::size_t at; (at = s.find("]]")) != std::string::npos;) s.insert(at + 1, " ");
    return s;
}

}  // namespace

std::string braille_cell(uint8_t k0) {
    // The chord's dots to the Unicode cell's bits (bit n = dot n + 1).
    unsigned cell = 0;
    for (unsigned dot = 1; dot <= 8; ++dot)
        if (k0 & DOT_BIT[dot]) cell |= 1u << (dot - 1);
    // The Braille patterns start at U+2800 and need three UTF-8 bytes. Dots 1 and 2 give cell 3,
    // thus U+2803, written as E2 A0 83.
    const unsigned u = 0x2800 + cell;
    std::string s;
    s += static_cast<char>(0xE0 | (u >> 12));
    s += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (u & 0x3F));
    return s;
}

// The input is code page 850, one cell for each byte. Reading it as unsigned char keeps bytes from
// 0x80 up from turning negative.
std::string braille_cells(std::string_view cp) {
    std::string s;
    for (unsigned char c : cp) s += braille_cell(chord_of(c));
    return s;
}

// Chooses the wording for the voice: numbers first, whatever the mode; then mode 1 spells each
// character, mode 2 names the signs between words, and other modes pass the text whole.
std::string spoken_text(const Heard& h) {
    if (h.number) {
        // Years are said in hundreds: 1984 becomes "19 hundert 84" and 1900 just "19 hundert". A
        // value outside 1100 to 1999, such as 2005, is left to the voice as a plain number.
        if (h.format == 2 && h.value >= 1100 && h.value <= 1999) {
            std::string s = std::to_string(h.value / 100) + " hundert";
            if (h.value % 100) s += " " + std::to_string(h.value % 100);
            return s;
        }
        return std::to_string(h.value);
    }
    const std::string& t = h.text;
    // "Ab." becomes "groß a b Punkt". Brackets turn into names here, so no phoneme marks can arise
    // and plain() is not needed.
    if (h.mode == 1) {
        std::string s;
        for (unsigned char c : t) {
            if (!s.empty()) s += ' ';
            s += spelled(c);
        }
        return s;
    }
    if (h.mode == 2) {
        // The words as words, the signs by name.
        std::string s, word;
        // Skips empty words, which arise when two signs follow each other or the text starts with
        // one; otherwise double spaces would get in.
        auto put = [&s](const std::string& w) {
            if (w.empty()) return;
            if (!s.empty()) s += ' ';
            s += w;
        };
        // A sign ends the word gathered so far: "a, b" becomes "a Komma Leerzeichen b".
        for (unsigned char c : t) {
            const char* n = sign_name(c);
            if (!n) {
                word += utf8_of(c);
                continue;
            }
            put(plain(word));
            word.clear();
            put(n);
        }
        // The last word has no sign after it to push it out.
        put(plain(word));
        return s;
    }
    return plain(cp850::to_utf8(t));
}

// The printed form keeps the digits and the text as they came and puts the way of speaking behind
// two spaces: a year reads "1984  (year)" here, though the voice says it in hundreds.
std::string heard_line(const Heard& h) {
    if (h.number) {
        std::string digits = std::to_string(h.value);
        if (h.format == 2) return digits + "  " + tr("(year)");
        if (h.format) return digits + "  " + strf(tr("(format %u)"), h.format);
        return digits;
    }
    std::string s = cp850::to_utf8(h.text);
    if (h.mode == 1) s += std::string("  ") + tr("(spelled)");
    if (h.mode >= 2) s += "  " + strf(tr("(mode %u)"), h.mode);
    return s;
}

// Digits are the same bytes in ASCII and code page 850, so a number can take the same way as text.
std::string heard_cells(const Heard& h) {
    return braille_cells(h.number ? std::to_string(h.value) : h.text);
}

// --- The voice ---

#ifdef _WIN32
// No espeak-ng on Windows: SAPI speaks, or the voice only drops what it is
// given, and what the device says is printed.
namespace {
sapi::Speaker* speaker(void* p) {
    return static_cast<sapi::Speaker*>(p);
}
}  // namespace

// The empty result means "not found", as it does in the variant that searches.
std::string Voice::find_program(const std::string&) {
    return {};
}
// On failure returns null with the reason in `why`. On success the speaker passes to the new
// Voice, whose destructor deletes it. The path is stored as well, since engine() and interrupt()
// tell a WAV file from the sound card by it.
std::unique_ptr<Voice> Voice::sapi(const std::string& wav_path, std::string& why) {
    std::unique_ptr<sapi::Speaker> s = sapi::Speaker::open(wav_path, why);
    if (!s) return nullptr;
    std::unique_ptr<Voice> v(new Voice());
    v->wav_path_ = wav_path;
    v->sapi_ = s.release();
    return v;
}
Voice::Voice(std::string program, std::string wav_path)
    : program_(std::move(program)), wav_path_(std::move(wav_path)) {}
Voice::~Voice() {
    delete speaker(sapi_);  // a WAV file gets what is still to be rendered
}
Voice::Engine Voice::engine() const {
    if (!sapi_) return Engine::none;
    return wav_path_.empty() ? Engine::sapi : Engine::wav;
}
// Keeps and reports only the first error. From then on say() and poll() do nothing, so one failure
// is not announced for each text.
void Voice::fail(const std::string& why) {
    if (!error_.empty()) return;
    error_ = why;
    if (on_error) on_error(error_);
}
void Voice::say(std::string text) {
    if (!sapi_ || text.empty() || !error_.empty()) return;
    speaker(sapi_)->say(text);
}
// Fetches an error the speaker has noted since the last call; without these calls it would stay
// unreported.
void Voice::poll() {
    if (!sapi_ || !error_.empty()) return;
    std::string e = speaker(sapi_)->error();
    if (!e.empty()) fail(e);
}
// A WAV file is not cut: what was queued for it is still rendered.
void Voice::interrupt() {
    if (sapi_ && wav_path_.empty()) speaker(sapi_)->purge();
}
// Polls once more after the wait, so that an error in the last utterance is reported too.
void Voice::finish() {
    if (!sapi_) return;
    speaker(sapi_)->finish();
    poll();
}
#else

// A name with a slash is taken as a path and not searched for. Otherwise the first match in PATH
// wins, and an empty string says that nothing was found.
std::string Voice::find_program(const std::string& name) {
    auto runnable = [](const std::string& p) {
        struct stat st {};
        // The test for a regular file matters because a directory can pass the X_OK check as well.
        return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
    };
    if (name.find('/') != std::string::npos) return runnable(name) ? name : std::string();
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        // Without a further colon, substr takes all that is left, and the loop ends after trying
        // that entry.
        std::size_t colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        // An empty entry in PATH stands for the current directory: "/usr/bin::/bin" has three
        // entries.
        if (dir.empty()) dir = ".";
        std::string p = dir + "/" + name;
        if (runnable(p)) return p;
        if (colon == std::string_view::npos) return {};
        dirs.remove_prefix(colon + 1);
    }
}

#ifdef TIVOX_HAVE_SPEECHD
namespace {
// Messages given to speech-dispatcher and not yet spoken or cancelled. Its
// callbacks carry no pointer of ours: one voice at a time has them.
std::atomic<int> spd_pending{0};
// Called on libspeechd's own thread in threaded mode, hence the atomic counter.
void spd_said(size_t, size_t, SPDNotificationType) {
    --spd_pending;
}
SPDConnection* connection(void* p) {
    return static_cast<SPDConnection*>(p);
}
}  // namespace
#endif

// Returns null with the reason in `why` if there is no connection; open_voice() then goes on to
// look for a program.
std::unique_ptr<Voice> Voice::speech_dispatcher(std::string& why) {
#ifdef TIVOX_HAVE_SPEECHD
    char* error = nullptr;
#if defined(__SANITIZE_ADDRESS__)
    // libspeechd keeps a few bytes of a connection that failed for good: its
    // own, not ours to find.
    __lsan::ScopedDisabler its_own;
#endif
    // The address from SPEECHD_ADDRESS, else the user's own service, which
    // is started when it does not run yet (as every client of it does).
    SPDConnection* c =
        spd_open2("tivoxsim", "voice", nullptr, SPD_MODE_THREADED, nullptr, 1, &error);
    // The error text is allocated by the library and ours to free. `why` takes a copy first, and
    // it is freed on the good path too.
    if (!c) {
        why = error ? error : "no connection";
        std::free(error);
        return nullptr;
    }
    std::free(error);
    std::unique_ptr<Voice> v(new Voice());
    v->spd_ = c;
    // The counter is reset before the callbacks are set and the notifications turned on, so that
    // none of this voice's messages is lost from the count. End and cancel share one callback,
    // since either finishes a message.
    spd_pending = 0;
    c->callback_end = spd_said;
    c->callback_cancel = spd_said;
    spd_set_notification_on(c, SPD_END);
    spd_set_notification_on(c, SPD_CANCEL);
    spd_set_language(c, "de");
    return v;
#else
    why = "tivoxsim was built without speech-dispatcher (libspeechd)";
    return nullptr;
#endif
}

// The service comes before the program. `program_` is cleared once it turns out unable to speak,
// so the answer can change to none during a run.
Voice::Engine Voice::engine() const {
    if (spd_) return Engine::speech_dispatcher;
    if (program_.empty()) return Engine::none;
    return wav_path_.empty() ? Engine::espeak : Engine::wav;
}

Voice::Voice(std::string program, std::string wav_path)
    : program_(std::move(program)), wav_path_(std::move(wav_path)) {
    // espeak-ng's own format (22050 Hz, mono, 16 bit) until its first
    // utterance says otherwise.
    plat::put_le16(fmt_, 1);
    // The 16 bytes are laid out like the body of a WAV "fmt " chunk: PCM, channels, sample rate,
    // bytes per second, bytes per frame, bits. The byte rate follows from the others: 22050 frames
    // of 2 bytes make 44100.
    plat::put_le16(fmt_ + 2, 1);
    plat::put_le32(fmt_ + 4, 22050);
    plat::put_le32(fmt_ + 8, 44100);
    plat::put_le16(fmt_ + 12, 2);
    plat::put_le16(fmt_ + 14, 16);
    // A voice without a program is valid and merely silent; it needs no temporary files.
    if (program_.empty()) return;
    const char* dir = std::getenv("TMPDIR");
    auto temporary = [&](std::string& path) {
        std::string t = std::string(dir && *dir ? dir : "/tmp") + "/tivoxsim-voice-XXXXXX";
        // mkstemp writes the name it chose into its argument, so it needs a writable, terminated
        // copy.
        std::vector<char> name(t.begin(), t.end());
        name.push_back('\0');
        int fd = mkstemp(name.data());
        if (fd < 0) return false;
        // Only the name is needed: the child opens the file by it later. `path` is set on success
        // alone, so the destructor removes just the files made here.
        close(fd);
        path = name.data();
        return true;
    };
    // espeak-ng says on its error output what keeps it from the sound
    // card, and ends well all the same: what it says there is read.
    if (!temporary(err_tmp_) || (!wav_path_.empty() && !temporary(tmp_))) {
        // on_error cannot be set yet during construction; the error is kept, and open_voice()
        // reports it afterwards. Clearing the program leaves a silent voice.
        fail(std::string("no temporary file for the voice: ") + std::strerror(errno));
        program_.clear();
        return;
    }
    if (wav_path_.empty()) return;
    // Opened once, emptying an older file, and kept open so that each utterance can be added to
    // it.
    wav_ = std::fopen(wav_path_.c_str(), "wb");
    if (!wav_) {
        fail("cannot write " + wav_path_ + ": " + std::strerror(errno));
        program_.clear();
        return;
    }
    append_wav();  // the header of an empty file
}

// A recording is completed, live speech is cut off. This has to come first: finish() still writes
// to `wav_`, and a running child still uses the temporary files removed below.
Voice::~Voice() {
    if (wav_)
        finish();
    else
        interrupt();
    if (wav_) std::fclose(wav_);
    if (!tmp_.empty()) unlink(tmp_.c_str());
    if (!err_tmp_.empty()) unlink(err_tmp_.c_str());
#ifdef TIVOX_HAVE_SPEECHD
    if (spd_) spd_close(connection(spd_));
#endif
}

// The first error stays. Later ones are often its consequences and are neither kept nor reported.
void Voice::fail(const std::string& why) {
    if (!error_.empty()) return;
    error_ = why;
    if (on_error) on_error(error_);
}

void Voice::say(std::string text) {
    if (!available() || text.empty()) return;
#ifdef TIVOX_HAVE_SPEECHD
    if (spd_) {
        if (!error_.empty()) return;
        // Counted before the text is handed over, because the callback can run on the other thread
        // before spd_say returns. A text that is not taken is counted back.
        ++spd_pending;
        // "message": queued in order behind the screen reader's and our own
        // (the "text" priority would drop each text for the next one).
        if (spd_say(connection(spd_), SPD_MESSAGE, text.c_str()) < 0) {
            --spd_pending;
            fail("speech-dispatcher did not take the text");
        }
        return;
    }
#endif
    // Queued even when nothing is being said: poll() starts it at once if no child runs, and
    // otherwise a later poll() does.
    queue_.push_back(std::move(text));
    poll();
}

// Starts one espeak-ng process for the text and returns without waiting for the speech. No other
// child may be running, as `child_` holds just one; poll() sees to that. True means that the
// process was started, even if it did not take the whole text; its end is judged in ended().
bool Voice::start(const std::string& text) {
    int p[2];
    if (pipe(p) != 0) {
        fail(std::string("no pipe for espeak-ng: ") + std::strerror(errno));
        return false;
    }
    // The child must not inherit the write end: with a copy of it open, it would never see the end
    // of its own input.
    fcntl(p[1], F_SETFD, FD_CLOEXEC);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[0], 0);
    posix_spawn_file_actions_addclose(&fa, p[0]);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // Emptied for each utterance, so that check_errors() finds only what this process said. The
    // file exists already, so no O_CREAT is needed.
    posix_spawn_file_actions_addopen(&fa, 2, err_tmp_.c_str(), O_WRONLY | O_TRUNC, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
    // Nothing else of ours (the line, the command's keyboard pipe) goes with it.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#endif
    // The text goes in by standard input, so one that begins with a dash cannot be taken for an
    // option.
    std::vector<std::string> args = {program_, "-v", "de", "--stdin"};
    if (wav_) {
        args.push_back("-w");
        args.push_back(tmp_);
    }
    // Holds pointers into the strings of `args`, which must therefore be complete by now and live
    // until the spawn is done.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns the error number instead of setting errno.
    int e = posix_spawn(&pid, program_.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // With our copy of the read end closed, a write fails once the child is gone; otherwise it
    // could block on a full pipe for good.
    close(p[0]);
    if (e != 0) {
        close(p[1]);
        fail("cannot start " + program_ + ": " + std::strerror(e));
        return false;
    }
    child_ = pid;
    // The text on its standard input; a voice that ended early must not end
    // us by SIGPIPE.
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    std::string line = text + "\n";
    bool broken = false;
    // A pipe may take only part of a long text at a time, so writing goes on from where it
    // stopped; a mere interruption by a signal is tried again.
    for (std::size_t at = 0; at < line.size();) {
        ssize_t n = write(p[1], line.data() + at, line.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            broken = true;
            break;
        }
        at += static_cast<std::size_t>(n);
    }
    // This is the end of input for the child; without it, it would keep waiting for more text.
    close(p[1]);
    if (broken) {
        // The blocked SIGPIPE is still pending and would strike as soon as the old mask is back,
        // so it is taken off first. The zero timeout returns at once if there is none.
        timespec zero{};
        sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return true;
}

void Voice::ended(int status) {
    // Cleared first, since append_wav() reads the temporary file only when no child can be writing
    // to it.
    child_ = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) return;  // interrupted
        // The status is reported before the error output is looked at. As the first error wins,
        // check_errors() adds no second message here, but it still stops the voice if it finds a
        // line.
        fail(program_ + " failed (status " + std::to_string(status) + ")");
        check_errors();
        return;
    }
    check_errors();
    if (wav_) append_wav();
}

// What espeak-ng said on its error output for the utterance that ended: its
// last line is the reason it could not speak (no sound device, most often).
void Voice::check_errors() {
    std::ifstream in(err_tmp_);
    std::string line, last;
    while (std::getline(in, line))
        if (!line.empty()) last = line;
    if (last.empty()) return;
    // Must come before the clearing, as the message names the program.
    fail(program_ + ": " + last);
    program_.clear();  // it cannot speak: nothing more is started
    queue_.clear();
}

// Moves the queue on without blocking: collects a child that has ended, then starts what waits.
// Nothing else calls it when a child ends, so it has to be called again and again while the voice
// is in use.
void Voice::poll() {
    if (child_ > 0) {
        int status = 0;
        pid_t r = waitpid(child_, &status, WNOHANG);
        if (r == child_) {
            ended(status);
        } else if (r < 0) {
            // No such child to wait for: forgotten, or the queue would be held up forever. A
            // result of 0 means it is still speaking and changes nothing.
            child_ = -1;
        }
    }
    // One process at a time keeps utterances from sounding over each other. Availability is
    // checked after ended(), which may just have given up the program.
    if (child_ > 0 || queue_.empty() || !available()) return;
    // What waits is said in one utterance.
    std::string text;
    // Texts that came in while the child spoke, say "eins" and "zwei", go out together as "eins
    // zwei" and cost one start instead of two.
    for (auto& t : queue_) {
        if (!text.empty()) text += ' ';
        text += t;
    }
    queue_.clear();
    start(text);
}

// Drops what is being said and what waits. A recording is left alone, so that it holds everything
// the device said.
void Voice::interrupt() {
    if (wav_) return;
#ifdef TIVOX_HAVE_SPEECHD
    if (spd_) {
        spd_cancel(connection(spd_));
        return;
    }
#endif
    queue_.clear();
    if (child_ > 0) {
        kill(child_, SIGTERM);
        int status = 0;
        // Waits for the killed child, so that no zombie stays behind and the next text can start
        // at once.
        waitpid(child_, &status, 0);
        child_ = -1;
    }
}

void Voice::finish() {
#ifdef TIVOX_HAVE_SPEECHD
    if (spd_) {
        // Until the service has said it all, or gives no word of it.
        using namespace std::chrono;
        // A limit on the wait, for a service that never reports the end of a message.
        const auto give_up = steady_clock::now() + seconds(30);
        while (spd_pending > 0 && error_.empty() && steady_clock::now() < give_up)
            std::this_thread::sleep_for(milliseconds(10));
        return;
    }
#endif
    // Alternates between waiting for the child and starting the rest of the queue. A wait broken
    // by a signal keeps the child and simply comes round again.
    while (child_ > 0 || (!queue_.empty() && available())) {
        if (child_ > 0) {
            int status = 0;
            pid_t r = waitpid(child_, &status, 0);
            if (r == child_)
                ended(status);
            else if (r < 0 && errno != EINTR)
                child_ = -1;
        } else {
            poll();
            // poll() has emptied the queue by now, so no child means that the start failed and
            // nothing is left to wait for.
            if (child_ < 0) break;  // could not start
        }
    }
}

// Appends the samples of the utterance in `tmp_` (none at first) to the WAV
// file and rewrites its header, so that the file is whole after every one.
void Voice::append_wav() {
    std::vector<uint8_t> pcm;
    // On the constructor's call the temporary file is still empty: no samples are found, and only
    // a header is written.
    if (child_ < 0 && !tmp_.empty()) {
        std::ifstream in(tmp_, std::ios::binary);
        std::vector<uint8_t> w((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        if (w.size() >= 12 && std::memcmp(w.data(), "RIFF", 4) == 0 &&
            std::memcmp(w.data() + 8, "WAVE", 4) == 0) {
            std::size_t at = 12;
            // Walks the chunks, each with a four-byte name and a four-byte size before its body.
            while (at + 8 <= w.size()) {
                uint32_t size = plat::le32(&w[at + 4]);
                std::size_t body = at + 8;
                // The size is limited to the bytes really there, so a chunk that claims more than
                // the file holds is read up to its end.
                std::size_t n = std::min<std::size_t>(size, w.size() - body);
                // The format is taken only while no samples have been written: the one header has
                // to describe all that follow.
                if (std::memcmp(&w[at], "fmt ", 4) == 0 && n >= 16 && wav_bytes_ == 0)
                    std::memcpy(fmt_, &w[body], 16);
                if (std::memcmp(&w[at], "data", 4) == 0)
                    pcm.insert(pcm.end(), w.begin() + static_cast<std::ptrdiff_t>(body),
                               w.begin() + static_cast<std::ptrdiff_t>(body + n));
                // Chunks are padded to an even length: a body of 5 bytes moves the position by 6.
                at = body + n + (n & 1);
            }
        }
    }
    // Drops an odd last byte, 7 bytes becoming 6, so that the next utterance starts on a whole
    // 16-bit sample.
    pcm.resize(pcm.size() & ~std::size_t{1});
    uint8_t head[44];
    std::copy_n("RIFF", 4, head);
    std::copy_n("WAVEfmt ", 8, head + 8);
    plat::put_le32(head + 16, 16);
    std::memcpy(head + 20, fmt_, 16);
    std::copy_n("data", 4, head + 36);
    // The previous call left the position just behind the header, where new samples would
    // overwrite the old ones.
    bool ok = std::fseek(wav_, 0, SEEK_END) == 0;
    // In a new file the header goes in first to hold its place, so that the samples start at byte
    // 44; its sizes are put right below.
    if (ok && std::ftell(wav_) == 0) ok = std::fwrite(head, 1, sizeof head, wav_) == sizeof head;
    if (ok && !pcm.empty()) ok = std::fwrite(pcm.data(), 1, pcm.size(), wav_) == pcm.size();
    if (ok) wav_bytes_ += pcm.size();
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the samples. With 1000
    // bytes of samples the two fields read 1036 and 1000.
    plat::put_le32(head + 4, static_cast<uint32_t>(36 + wav_bytes_));
    plat::put_le32(head + 40, static_cast<uint32_t>(wav_bytes_));
    ok = ok && std::fseek(wav_, 0, SEEK_SET) == 0 &&
         std::fwrite(head, 1, sizeof head, wav_) == sizeof head && std::fflush(wav_) == 0;
    if (!ok) fail("cannot write " + wav_path_ + ": " + std::strerror(errno));
}

#endif

// Picks the engine and always returns a voice, if need be one that says nothing, so callers need
// no null check. Trouble is told on `err` and does not stop the program.
std::unique_ptr<Voice> open_voice(bool speak, const std::string& wav_path, std::FILE* err,
                                  const std::string& program, bool speech_dispatcher) {
    // Stored in the voice as on_error below, with its own copy of the `err` pointer: the stream
    // must stay open as long as the voice can report.
    auto said_once = [err](const std::string& why) {
        std::fprintf(
            err, "\n\r%s\n",
            strf(tr("tivoxsim: voice: %s; what the device says is only printed"), why.c_str())
                .c_str());
        std::fflush(err);
    };
    std::unique_ptr<Voice> voice;
#ifdef _WIN32
    (void)program;
    (void)speech_dispatcher;
    if (speak || !wav_path.empty()) {
        std::string why;
        voice = Voice::sapi(wav_path, why);
        if (!voice) said_once(why);
    }
    if (!voice) voice = std::make_unique<Voice>(std::string());
#else
    std::string found;
    std::string spd_why;
    // The service is tried only for live speech; a WAV file is made by the program alone.
    if (speak && wav_path.empty() && speech_dispatcher) voice = Voice::speech_dispatcher(spd_why);
    if (!voice && (speak || !wav_path.empty())) {
        found = Voice::find_program(program);
        if (found.empty()) {
#ifdef TIVOX_HAVE_SPEECHD
            constexpr bool with_service = true;
#else
            constexpr bool with_service = false;  // only espeak-ng can help this build
#endif
            // Suggests speech-dispatcher only where it could help: not for a WAV file, nor when
            // the caller or the build leaves it out.
            std::string what =
                !wav_path.empty() || !speech_dispatcher || !with_service
                    ? strf(tr("%s is not installed (apt install %s)"), program.c_str(),
                           program.c_str())
                    : strf(tr("no speech engine can be used (install one: apt install "
                              "speech-dispatcher, or apt install %s)"),
                           program.c_str());
            said_once(what);
        }
    }
    // With nothing found, or no speech asked for, the program is empty and the voice stays silent.
    if (!voice) voice = std::make_unique<Voice>(found, wav_path);
#endif
    voice->on_error = said_once;
    // An error from the constructor came before on_error was set, so it is reported here.
    if (!voice->error().empty()) said_once(voice->error());
    return voice;
}

}  // namespace vdev
