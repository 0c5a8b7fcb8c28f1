// The voice: espeak-ng as a program, rendered into a WAV file (never to the
// sound card in a test). The tests that need espeak-ng skip without it.
#include "device/voice.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/cp850.h"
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

}  // namespace
