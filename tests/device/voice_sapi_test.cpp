// SPDX-License-Identifier: GPL-3.0-or-later
// The voice on Windows: SAPI where it has a voice that speaks; else what the
// device says is printed, with one line that says why. Wine's SAPI has the
// voice object but speaks nothing: there the second path is the one taken,
// and the first is tried only where a voice speaks.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "device/voice.h"
#include "tests/support/sim_fixture.h"

namespace {

namespace fs = std::filesystem;

std::string text_of(std::FILE* f) {
    std::rewind(f);
    std::string s;
    char buf[256];
    while (std::fgets(buf, sizeof buf, f)) s += buf;
    return s;
}

struct Case {
    const char* what;
    bool speak;
    const char* wav;
};
const Case cases[] = {{"spoken", true, ""}, {"into a WAV file", false, "said.wav"}};

TEST(VoiceSapi, WithoutAVoiceThatSpeaksTheTextsArePrintedAndWhyIsSaidOnce) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir dir;
        std::string why;
        if (vdev::Voice::sapi(c.wav, why)) GTEST_SKIP() << "SAPI speaks here: no fallback to see";
        fs::remove(c.wav);
        EXPECT_FALSE(why.empty());
        // In the test's folder: under Wine std::tmpfile() fails now and then
        // while test programs run side by side.
        std::FILE* err = std::fopen("err.txt", "w+b");
        ASSERT_NE(err, nullptr);
        {
            auto v = vdev::open_voice(c.speak, c.wav, err);
            EXPECT_EQ(v->engine(), vdev::Voice::Engine::none);
            EXPECT_FALSE(v->available());
            v->say("Hallo");
            v->poll();
            v->interrupt();
            v->say("Welt");
            v->finish();
        }
        EXPECT_EQ(text_of(err),
                  "\n\rtivoxsim: voice: " + why + "; what the device says is only printed\n");
        EXPECT_FALSE(fs::exists(c.wav)) << "no file without a voice to render it";
        std::fclose(err);
    }
}

// Where a voice speaks (a Windows PC with a voice installed): texts are
// taken at once and spoken behind each other, a key stops the voice, and a
// WAV file holds what was said.
TEST(VoiceSapi, AVoiceThatSpeaksTakesTheTextsAndAWavFileHoldsThem) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir dir;
        std::string why;
        std::unique_ptr<vdev::Voice> v = vdev::Voice::sapi(c.wav, why);
        if (!v) GTEST_SKIP() << why;
        EXPECT_EQ(v->engine(), *c.wav ? vdev::Voice::Engine::wav : vdev::Voice::Engine::sapi);
        v->say("übergeordnetes Verzeichnis");
        v->say("brief");
        if (!*c.wav) v->interrupt();
        v->say("txt");
        v->finish();
        EXPECT_EQ(v->error(), "");
        v.reset();
        if (*c.wav) {
            std::ifstream in(c.wav, std::ios::binary);
            const std::string w((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
            ASSERT_GT(w.size(), 44u);
            EXPECT_EQ(w.substr(0, 4), "RIFF");
            EXPECT_EQ(w.substr(8, 4), "WAVE");
        }
    }
}

}  // namespace
