// SPDX-License-Identifier: GPL-3.0-or-later
// Speech requests against the virtual device on a connected link: the
// request blocks, the two answers, and the character rules of names.
#include "comm/speech/speech.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "comm/remote/remote.h"
#include "device/comm_device.h"
#include "link/link.h"
#include "platform/cp850.h"
#include "platform/sim/sim_machine.h"

namespace {

using V = std::vector<std::string>;

// Each test drives tivoxcom's speech calls over a simulated cable to a virtual device that runs as
// a coroutine, then compares what the device heard and what the console shows. connect() has to
// come before any request; tests of pure functions leave it out. The settings of tivox are globals
// that outlive a test, so connect() sets the ones for the link anew, and tests that change brk or
// switch_debug put them back to 0.
class Speech : public ::testing::Test {
   protected:
    // Connects tivoxcom's link to a device whose script holds only faults.
    void connect(const std::string& faults = "") {
        plat::use_machine(&m);
        vdev::CommScript s;
        std::string error;
        ASSERT_TRUE(vdev::parse_comm_script(faults, s, error)) << error;
        dev = std::make_unique<vdev::CommDevice>(m.device_end(0), std::move(s));
        task.emplace(dev->run());
        // The device must already be running when sci_sync() looks for a partner on the line.
        task->start();
        tivox::switch_comx = 1;
        tivox::baudrate = 11;
        tivox::switch_swhs = 0;
        ASSERT_EQ(tivox::sci_sync(), 1);
        // Console checks compare the whole text, so whatever the set-up printed has to go.
        m.clear_console();
    }
    // The coroutine runs inside dev, so it is destroyed first, then the device, and only then is
    // the machine unhooked. m is declared first and so outlives both.
    ~Speech() override {
        task.reset();
        dev.reset();
        plat::use_machine(nullptr);
    }
    std::string console() const { return m.console_utf8(); }

    plat::SimMachine m{1};
    std::unique_ptr<vdev::CommDevice> dev;
    std::optional<vdev::Task<void>> task;
};

TEST_F(Speech, TextRequestsCarryAtMost64CharactersAndModesUpTo3) {
    connect();
    std::string seventy;
    for (int i = 0; i < 70; ++i) seventy.push_back(static_cast<char>('A' + i % 26));
    EXPECT_EQ(tivox::speak_txt(seventy.c_str(), 0), 0);
    EXPECT_EQ(tivox::speak_txt("", 1), 0);
    EXPECT_EQ(tivox::speak_txt("drei", 3), 0);
    EXPECT_EQ(tivox::speak_txt("Größe"_cp, 5), 0);
    // heard_str() gives text/mode and leaves out mode 0. Mode 5 arrives as 3, and an empty text is
    // still a request.
    EXPECT_EQ(dev->heard_str(), (V{seventy.substr(0, 64), "/1", "drei/3", "Größe/3"}));
    // The device gets CP850 bytes: 94 is ö, E1 is ß. The last e is escaped too, as a plain one
    // would be read as part of \xE1.
    EXPECT_EQ(dev->heard()[3].text, "\x47\x72\x94\xE1\x65");
    EXPECT_EQ(console(), "");
}

TEST_F(Speech, NumberRequests) {
    connect();
    EXPECT_EQ(tivox::speak_num(2001, 2), 0);
    EXPECT_EQ(tivox::speak_num(0xFFFFFFFFu, 0), 0);
    EXPECT_EQ(tivox::speak_num(0, 0), 0);
    EXPECT_EQ(dev->heard_str(), (V{"#2001/2", "#4294967295", "#0"}));
}

// Mode 0 sends each run of letters as one lowered word and every other character alone in mode 1,
// umlauts included, since is_char() takes only A-Z and a-z. The other modes send the text whole.
TEST_F(Speech, ParseTxtSpeaksWordsAndSpellsSigns) {
    connect();
    struct Case {
        const char* txt;
        uint8_t mode;
        V heard;
    } cases[] = {
        {"C:\\TEXTE\\BRIEFE", 0, {"c", ":/1", "\\/1", "texte", "\\/1", "briefe"}},
        {"BRIEF1.TXT", 0, {"brief", "1/1", "./1", "txt"}},
        {"MÜLL.TXT"_cp, 0, {"m", "ü/1", "ll", "./1", "txt"}},
        {"ÄÖÜ-É"_cp, 0, {"ä/1", "ö/1", "ü/1", "-/1", "É/1"}},  // É has no lower case here
        {"", 0, {}},
        {"", 1, {"/1"}},
        {"C:\\TEXTE", 1, {"c:\\texte/1"}},
        {"C:\\TEXTE", 2, {"c:\\texte/2"}},
        {"C:\\TEXTE", 3, {"C:\\TEXTE/3"}},  // mode 3 keeps the case
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.txt);
        dev->clear_heard();
        EXPECT_EQ(tivox::parse_txt(c.txt, c.mode), 0);
        EXPECT_EQ(dev->heard_str(), c.heard);
    }
    // Longer than the 79 characters of a name: cut, never read past.
    std::string eighty(90, 'a');
    dev->clear_heard();
    // Two limits apply: the name is cut from 90 to 79 characters, then the request to 64. The 15
    // left over are dropped, not sent as a second request.
    EXPECT_EQ(tivox::parse_txt(eighty.c_str(), 0), 0);
    ASSERT_EQ(dev->heard().size(), 1u);
    EXPECT_EQ(dev->heard()[0].text, std::string(64, 'a'));
    // The cut comes after the 79th character, whatever follows: here the
    // signs at positions 78, 79 and 80 (counted from 1), then a word.
    std::string long_name = std::string(77, 'a') + "123bb";
    dev->clear_heard();
    EXPECT_EQ(tivox::parse_txt(long_name.c_str(), 0), 0);
    EXPECT_EQ(dev->heard_str(), (V{std::string(64, 'a'), "1/1", "2/1"}));
}

TEST_F(Speech, CharacterRules) {
    for (unsigned c = 0; c < 256; ++c) {
        uint8_t expected = static_cast<uint8_t>(c);
        if (c >= 'A' && c <= 'Z') expected = static_cast<uint8_t>(c + 32);
        // The CP850 capitals Ä, Ö and Ü have their own pairs; other codes above 0x7F stay as they
        // are.
        if (c == 0x8E) expected = 0x84;
        if (c == 0x99) expected = 0x94;
        if (c == 0x9A) expected = 0x81;
        EXPECT_EQ(tivox::low_case(static_cast<uint8_t>(c)), expected) << c;
        bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        EXPECT_EQ(tivox::is_char(static_cast<uint8_t>(c)), letter ? 1 : 0) << c;
    }
}

TEST_F(Speech, AnswersTheRequestsMustHave) {
    // One fault is used up per request, in order. F3 0C passes because 0C is the complement of F3;
    // 00 would need FF and 40 would need BF.
    connect("fault ack speech 00 0B\nfault ack speech F3 0C\nfault ack speech 40 00\n");
    EXPECT_EQ(tivox::speak_txt("a", 0), 1);
    EXPECT_EQ(console(), "speak_txt:Antwort 0");
    m.clear_console();
    EXPECT_EQ(tivox::speak_txt("b", 0), 0);  // any short block with its complement
    EXPECT_EQ(tivox::speak_num(7, 0), 1);    // 0x40 0x00 is none
    EXPECT_EQ(console(), "speak_txt:Antwort 40");
}

TEST_F(Speech, MissingSecondAnswerIsATimeOutAfterTwentySeconds) {
    connect("fault no-done\nfault no-done\n");
    uint64_t t0 = m.now_ns();
    EXPECT_EQ(tivox::speak_txt("a", 0), 1);
    // This is the machine's simulated time, so the test doesn't really wait 20 seconds.
    EXPECT_GT(m.now_ns() - t0, 19900000000ull);
    EXPECT_EQ(console(), "speak_txt:Time-Out!(Empfang)");
    EXPECT_EQ(tivox::speak_num(1, 0), 1);
    EXPECT_EQ(console(), "speak_txt:Time-Out!(Empfang)speak_txt:Time-Out!(Empfang)");
    // Both faults are used up, and the link still works without a new sci_sync().
    EXPECT_EQ(tivox::speak_txt("c", 0), 0);
}

TEST_F(Speech, EscStopsTextRequestsButNotNumbers) {
    connect();
    tivox::brk = 1;
    EXPECT_EQ(tivox::speak_num(3, 0), 0);
    // A text request gives up after the first answer, without a word.
    EXPECT_EQ(tivox::speak_txt("a", 0), 1);
    EXPECT_EQ(console(), "");
    EXPECT_EQ(dev->heard_str(), (V{"#3", "a"}));
    tivox::brk = 0;
}

TEST_F(Speech, NoDeviceMeansASendError) {
    connect("");
    // An empty mask, a deadline that never comes and no coroutine to resume replace the device's
    // own wait. This must follow connect(), which needs its answers.
    m.device_end(0).arm(0, UINT64_MAX, {});  // the device stops listening
    tivox::switch_debug = 0;
    EXPECT_EQ(tivox::speak_txt("a", 0), 1);
    EXPECT_EQ(console(), "");
    tivox::switch_debug = 1;
    EXPECT_EQ(tivox::speak_num(1, 0), 1);
    EXPECT_EQ(console(), "\n\rspeak_num: Sendefehler");
    tivox::switch_debug = 0;
}

TEST(PrintErr, OnlyInDebugMode) {
    plat::SimMachine m{1};
    plat::use_machine(&m);
    tivox::switch_debug = 0;
    tivox::print_err(3, 8);
    EXPECT_EQ(m.console_cp850(), "");
    tivox::switch_debug = 1;
    // The first value prints as signed decimal, the second as lower-case hex.
    tivox::print_err(-2, 0xF3);
    EXPECT_EQ(m.console_cp850(), " err-2:f3 ");
    tivox::switch_debug = 0;
    plat::use_machine(nullptr);
}

}  // namespace
