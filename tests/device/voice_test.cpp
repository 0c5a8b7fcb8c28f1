// SPDX-License-Identifier: GPL-3.0-or-later
// The voice: espeak-ng as a program, rendered into a WAV file (never to the
// sound card in a test); speech-dispatcher, a private one with its dummy
// module; the choice between them. The tests that need espeak-ng or
// speech-dispatcher skip without them.
#include "device/voice.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/cp850.h"
#include "tests/support/pty_launch.h"
#include "tests/support/sim_fixture.h"

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    // A file that cannot be opened gives an empty vector, which wav_samples() turns into -1
    // through its size check.
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// A whole WAV file of 16-bit mono samples: its sample count, or -1.
long wav_samples(const fs::path& p) {
    auto w = read_file(p);
    // The size test comes first, since the fixed offsets read below reach up to byte 43.
    if (w.size() < 44 || std::string(w.begin(), w.begin() + 4) != "RIFF" ||
        std::string(w.begin() + 8, w.begin() + 16) != "WAVEfmt " ||
        std::string(w.begin() + 36, w.begin() + 40) != "data")
        return -1;
    // The RIFF length leaves out its own first 8 bytes, the data length the whole 44-byte header.
    // A file of 100 samples has 244 bytes and must say 236 and 200, so a header with stale lengths
    // fails here.
    if (plat::le32(&w[4]) != w.size() - 8 || plat::le32(&w[40]) != w.size() - 44) return -1;
    if (plat::le16(&w[22]) != 1 || plat::le16(&w[34]) != 16) return -1;
    // Two bytes a sample; a bare header gives 0, which stays distinct from the -1 of a broken
    // file.
    return static_cast<long>((w.size() - 44) / 2);
}

std::string espeak() {
    return vdev::Voice::find_program("espeak-ng");
}

vdev::Heard spelled(const char* utf8) {
    vdev::Heard h;
    h.text = cp850::from_utf8(utf8);
    h.mode = 1;
    return h;
}

TEST(VoiceWav, EspeakRendersEveryUtteranceIntoOneFileInOrder) {
    std::string prog = espeak();
    if (prog.empty()) GTEST_SKIP() << "espeak-ng is not installed";
    testsupport::TempDir dir;
    long one = 0;
    {
        vdev::Voice v(prog, (dir.path() / "one.wav").string());
        v.say("Verzeichnis");
        v.finish();
        EXPECT_EQ(v.error(), "");
        // Read while the voice still exists, so finish() alone must have left a complete header.
        one = wav_samples(dir.path() / "one.wav");
        EXPECT_EQ(one, static_cast<long>(v.wav_samples()));
    }
    EXPECT_GT(one, 22050 / 4) << "a word takes a quarter of a second at least";
    {
        vdev::Voice v(prog, (dir.path() / "three.wav").string());
        v.say("Verzeichnis");
        v.say(vdev::spoken_text(spelled("c:\\")));
        v.poll();
        v.say("gefunden");
        v.interrupt();  // a key: nothing is dropped from a file
    }                   // the rest is rendered before the voice goes
    long three = wav_samples(dir.path() / "three.wav");
    // The first word is the same in both files, so the two further utterances must add more than
    // 11025 samples, half a second at 22050 a second.
    EXPECT_GT(three, one + 22050 / 2);
}

TEST(VoiceWav, AFailingOrSilentProgramLeavesAWholeFileAndAnError) {
    // Stand-ins for espeak-ng: one that ends without a sound, one that fails.
    testsupport::TempDir dir;
    {
        vdev::Voice v("/bin/true", (dir.path() / "silent.wav").string());
        v.say("hallo");
        v.say("welt");
        v.finish();
        EXPECT_EQ(v.error(), "");
    }
    EXPECT_EQ(wav_samples(dir.path() / "silent.wav"), 0);
    std::vector<std::string> errors;
    {
        vdev::Voice v("/bin/false", (dir.path() / "failed.wav").string());
        // The handler holds a reference to errors, which is declared outside the block so that it
        // outlives the voice.
        v.on_error = [&](const std::string& e) { errors.push_back(e); };
        v.say("hallo");
        // Waiting here lets the first failure be reported before the second utterance is queued.
        v.finish();
        v.say("welt");
        v.finish();
    }
    // ASSERT rather than EXPECT, because errors[0] is read next.
    ASSERT_EQ(errors.size(), 1u) << "said once";
    EXPECT_NE(errors[0].find("/bin/false failed"), std::string::npos) << errors[0];
    EXPECT_EQ(wav_samples(dir.path() / "failed.wav"), 0);
}

TEST(VoiceWav, NoProgramOrAFileThatCannotBeWritten) {
    testsupport::TempDir dir;
    EXPECT_EQ(vdev::Voice::find_program("tivox-no-such-voice"), "");
    // A path to an existing program comes back unchanged, a missing one as an empty string.
    EXPECT_EQ(vdev::Voice::find_program("/bin/true"), "/bin/true");
    EXPECT_EQ(vdev::Voice::find_program("/no/such/espeak-ng"), "");
    {
        vdev::Voice v("", (dir.path() / "none.wav").string());
        EXPECT_FALSE(v.available());
        v.say("hallo");
        v.finish();
    }
    EXPECT_FALSE(fs::exists(dir.path() / "none.wav"));
    // The program exists but the folder is never created, so only the file can fail, and the error
    // is there before anything is said.
    vdev::Voice bad("/bin/true", (dir.path() / "no-folder" / "x.wav").string());
    EXPECT_FALSE(bad.available());
    EXPECT_NE(bad.error().find("cannot write"), std::string::npos) << bad.error();
    bad.say("hallo");  // dropped, no crash
    bad.finish();
}

// ---- the engines and the choice between them ----

std::string text_of(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    for (int c; (c = std::fgetc(f)) != EOF;) s += static_cast<char>(c);
    return s;
}

// A stand-in for espeak-ng: keeps each text it is given, one a line, and
// says `complaint` on its error output (as espeak-ng does without a sound
// device, ending well all the same).
fs::path stand_in(const fs::path& dir, const std::string& complaint = "") {
    const fs::path p = dir / "espeak-stand-in";
    std::ofstream(p) << "#!/bin/sh\ncat >> '" << (dir / "said.txt").string() << "'\n"
                     << (complaint.empty() ? "" : "echo '" + complaint + "' >&2\n");
    fs::permissions(p, fs::perms::owner_all);
    return p;
}

// No speech service at this address, and none that may be started for it.
void no_speech_service(const fs::path& dir) {
    setenv("SPEECHD_ADDRESS", ("unix_socket:" + (dir / "no-service").string()).c_str(), 1);
}

TEST(VoiceEngines, WithoutSpeechDispatcherItIsEspeakNg) {
    testsupport::TempDir dir;
    no_speech_service(dir.path());
    std::FILE* err = std::tmpfile();
    auto v = vdev::open_voice(true, "", err, stand_in(dir.path()).string());
    EXPECT_EQ(v->engine(), vdev::Voice::Engine::espeak);
    v->say("übergeordnetes Verzeichnis");
    v->finish();
    v->say("alt");
    v->finish();
    EXPECT_EQ(testsupport::file_text(dir.path() / "said.txt"), "übergeordnetes Verzeichnis\nalt\n");
    EXPECT_EQ(text_of(err), "") << "a fallback that speaks needs no word";
    std::fclose(err);
}

TEST(VoiceEngines, NoEngineIsSaidOnceWithWhatToInstall) {
    testsupport::TempDir dir;
    no_speech_service(dir.path());
    std::FILE* err = std::tmpfile();
    auto v = vdev::open_voice(true, "", err, "tivox-no-such-voice");
    EXPECT_EQ(v->engine(), vdev::Voice::Engine::none);
    v->say("hallo");
    v->finish();
    v->say("welt");
    const std::string said = text_of(err);
#ifdef TIVOX_HAVE_SPEECHD
    const char* what = "apt install speech-dispatcher, or apt install tivox-no-such-voice";
#else
    const char* what = "tivox-no-such-voice is not installed (apt install tivox-no-such-voice)";
#endif
    EXPECT_NE(said.find(what), std::string::npos) << said;
    EXPECT_EQ(said.find("tivoxsim: voice:"), said.rfind("tivoxsim: voice:")) << "once: " << said;
    std::fclose(err);
}

// espeak-ng without a sound device says why on its error output and ends
// well: that is said once, and nothing more is started.
TEST(VoiceEngines, EspeakNgThatCannotReachASoundDeviceIsSaidOnce) {
    testsupport::TempDir dir;
    no_speech_service(dir.path());
    std::FILE* err = std::tmpfile();
    auto v = vdev::open_voice(true, "", err,
                              stand_in(dir.path(), "error: No such file or directory").string());
    v->say("hallo");
    v->finish();
    v->say("welt");
    v->finish();
    EXPECT_NE(v->error().find("error: No such file or directory"), std::string::npos) << v->error();
    const std::string said = text_of(err);
    EXPECT_NE(said.find("espeak-stand-in: error: No such file or directory"), std::string::npos)
        << said;
    EXPECT_EQ(said.find("tivoxsim: voice:"), said.rfind("tivoxsim: voice:")) << "once: " << said;
    EXPECT_EQ(testsupport::file_text(dir.path() / "said.txt"), "hallo\n") << "none started after";
    std::fclose(err);
}

// A private speech-dispatcher with its dummy module: the texts go to the
// service (it queues them with a screen reader's), espeak-ng is not started.
TEST(VoiceEngines, ThroughARunningSpeechDispatcher) {
#ifndef TIVOX_HAVE_SPEECHD
    GTEST_SKIP() << "built without libspeechd";
#else
    const std::string server = vdev::Voice::find_program("speech-dispatcher");
    const char* module = "/usr/lib/speech-dispatcher-modules/sd_dummy";
    if (server.empty() || !fs::exists(module))
        GTEST_SKIP() << "speech-dispatcher or its dummy module is not installed";
    testsupport::TempDir dir;
    const fs::path conf = dir.path() / "conf", home = dir.path() / "home", log = dir.path() / "log";
    for (const fs::path& d : {conf, home, log}) fs::create_directories(d);
    std::ofstream(conf / "speechd.conf")
        << "AddModule \"dummy\" \"sd_dummy\" \"\"\nDefaultModule dummy\n"
           "AudioOutputMethod \"libao\"\n";
    std::ofstream(home / ".libao") << "default_driver=null\n";  // no sound card here
    const fs::path sock = dir.path() / "speechd.sock";
    testsupport::Launch l;
    l.path = server;
    l.args = {"-s",
              "-t",
              "30",
              "-c",
              "unix_socket",
              "-S",
              sock.string(),
              "-C",
              conf.string(),
              "-P",
              (dir.path() / "pid").string(),
              "-L",
              log.string(),
              "-l",
              "5"};
    l.env = {{"HOME", home.string()}};
    l.input = testsupport::Launch::Input::null;
    l.output = (dir.path() / "server.txt").string();
    l.errors_too = true;
    testsupport::Child service = testsupport::spawn(l);
    ASSERT_GT(service.pid, 0);
    testsupport::Deadline up(10000);
    while (!fs::exists(sock) && !up.passed()) usleep(20000);
    ASSERT_TRUE(fs::exists(sock)) << testsupport::file_text(dir.path() / "server.txt");
    setenv("SPEECHD_ADDRESS", ("unix_socket:" + sock.string()).c_str(), 1);

    std::FILE* err = std::tmpfile();
    auto v = vdev::open_voice(true, "", err, stand_in(dir.path()).string());
    ASSERT_EQ(v->engine(), vdev::Voice::Engine::speech_dispatcher) << text_of(err);
    // Two texts at once, as the device hears them: the second waits for the
    // first (the service's "text" priority would drop the first).
    v->say("übergeordnetes Verzeichnis");
    v->say("Verzeichnis");
    v->finish();  // until the service says both are spoken
    v->say("alt");
    v->interrupt();  // a key: what it still says is cancelled
    v->finish();
    EXPECT_EQ(v->error(), "");
    EXPECT_EQ(text_of(err), "");
    v.reset();
    const std::string said = testsupport::file_text(log / "speech-dispatcher.log");
    const std::size_t first = said.find("Queueing message |übergeordnetes Verzeichnis|");
    const std::size_t last = said.find("Queueing message |alt|");
    ASSERT_NE(first, std::string::npos) << said.substr(said.size() > 4000 ? said.size() - 4000 : 0);
    ASSERT_NE(last, std::string::npos);
    EXPECT_NE(said.find("Queueing message |Verzeichnis|", first), std::string::npos);
    // Nothing was stopped before the key: both texts were said in full.
    EXPECT_EQ(said.substr(first, last - first).find("Module stop!"), std::string::npos)
        << said.substr(first, last - first);
    EXPECT_FALSE(fs::exists(dir.path() / "said.txt")) << "espeak-ng was not started";
    std::fclose(err);
    // Ended in order, so that it ends its module too.
    kill(service.pid, SIGTERM);
    EXPECT_TRUE(service.wait_end(10000));
#endif
}

}  // namespace
