// SPDX-License-Identifier: GPL-3.0-or-later
// The device's script files: chords, typed text, blocks, waits and faults.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "device/comm_script.h"
#include "tests/support/host_path.h"
#include "tests/support/sim_fixture.h"

using vdev::CommFault;
using vdev::CommScript;
using vdev::CommStepKind;

namespace {

// Checks how script text becomes steps and how playing a script reports its results. Text goes
// through parse_ok into a CommScript, and the tests then read the fields of its steps. A parse
// failure here is reported without ending the test, so callers check the number of steps before
// they index them. Tests of bad input call the parser directly, because they need its return value
// and error text. The last tests go further out: they load script files from disk, play unusable
// ones against a simulated machine, and feed finished transfers to the printer.
CommScript parse_ok(const std::string& text) {
    CommScript s;
    std::string error;
    EXPECT_TRUE(vdev::parse_comm_script(text, s, error)) << error;
    return s;
}

// Each dot is one bit of k0: dot 6 is 0x04, dot 3 is 0x40 and dot 7 is 0x80, so 36 gives 0x44. In
// k1, loud is 0x01 and cmd is 0x10, which add up to 0x11; k1=0x11 sets the same value directly.
// The odd spellings fix what the parser tolerates: upper case, a blank in place of the plus,
// leading blanks and a comment after the chord.
TEST(CommScript, ChordsNameDotsAndModifiers) {
    struct Case {
        const char* line;
        uint8_t k0, k1, spbrk;
    } cases[] = {
        {"6", 0x04, 0x00, 0},          {"36", 0x44, 0x00, 0},
        {"cmd+36", 0x44, 0x10, 0},     {"loud+cmd+36", 0x44, 0x11, 0},
        {"k1=0x11+36", 0x44, 0x11, 0}, {"CMD 3", 0x40, 0x10, 0},
        {"cmd+space", 0x00, 0x10, 0},  {"space", 0x00, 0x00, 0},
        {"loud+0", 0x00, 0x01, 0},     {"7+spbrk", 0x80, 0x00, 1},
        {"12345678", 0xFF, 0x00, 0},   {"  cmd+1236   # the folder", 0x74, 0x10, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        CommScript s = parse_ok(c.line);
        // Fatal, because the lines below index steps[0], which does not exist when the line failed
        // to parse.
        ASSERT_EQ(s.steps.size(), 1u);
        EXPECT_EQ(s.steps[0].kind, CommStepKind::key);
        EXPECT_EQ(s.steps[0].k0, c.k0);
        EXPECT_EQ(s.steps[0].k1, c.k1);
        EXPECT_EQ(s.steps[0].spbrk, c.spbrk);
    }
}

TEST(CommScript, TypedTextBecomesOneChordPerCharacter) {
    // The # belongs to the typed text and starts no comment here, unlike after a chord. The ä
    // takes two bytes in the script's UTF-8 but gives one chord, hence six steps for the six
    // characters.
    CommScript s = parse_ok("type cd ä#1\n");
    ASSERT_EQ(s.steps.size(), 6u);
    // c d blank ä # 1, as the braille keys type them.
    EXPECT_EQ(s.steps[0].k0, 0x11);
    EXPECT_EQ(s.steps[1].k0, 0x13);
    // A typed blank has no dots and is marked by 0x01 in k1. That is the chord written loud+0, not
    // the one written space, whose k1 stays 0.
    EXPECT_EQ(s.steps[2].k0, 0x00);
    EXPECT_EQ(s.steps[2].k1, 0x01);
    // Dots 3, 4, 5 and 8 are 0x40, 0x01, 0x02 and 0x08, together 0x4B.
    EXPECT_EQ(s.steps[3].k0, 0x4B);  // ä is 0x84 in code page 850
    EXPECT_EQ(s.steps[4].k0, 0x47);
    EXPECT_EQ(s.steps[5].k0, 0x14);
    // The blank at index 2 is left out because it is the one character here with a bit in k1.
    for (unsigned i = 0; i < 6; ++i)
        if (i != 2) {
            EXPECT_EQ(s.steps[i].k1, 0x00);
        }
    // Every byte has exactly one chord.
    for (unsigned c = 0; c < 256; ++c)
        EXPECT_EQ(vdev::char_of(vdev::chord_of(static_cast<uint8_t>(c))), c);
}

TEST(CommScript, BlocksWaitsAndFaults) {
    // Twelve lines give ten steps: the comment and the empty line add none, yet they count for
    // line numbers. The wait line ends in CR LF to show that the carriage return does not spoil
    // its number.
    CommScript s = parse_ok(
        "# comment line\n"
        "\n"
        "block FA 05\n"
        "block 0xF6\n"
        "block 00 05\n"
        "wait 2500\r\n"
        "fault no-done\n"
        "fault ack 00 0B\n"
        "fault damaged\n"
        "fault silent 3000\n"
        "fault silent\n"
        "fault ack closing F3 0C\n");
    ASSERT_EQ(s.steps.size(), 10u);
    EXPECT_EQ(s.steps[0].kind, CommStepKind::block);
    EXPECT_EQ(s.steps[0].block[0], 0xFA);
    EXPECT_EQ(s.steps[0].block[1], 0x05);
    // One byte was given, so the second is its complement: 0xF6 inverted is 0x09.
    EXPECT_EQ(s.steps[1].block[1], 0x09);  // the complement filled in
    // With two bytes given, the second is taken as written, even though it is not the complement
    // of 0x00.
    EXPECT_EQ(s.steps[2].block[1], 0x05);
    EXPECT_EQ(s.steps[2].block[2], 0x00);
    EXPECT_EQ(s.steps[3].kind, CommStepKind::wait);
    EXPECT_EQ(s.steps[3].ms, 2500u);
    EXPECT_EQ(s.steps[4].fault, CommFault::no_done);
    EXPECT_EQ(s.steps[5].fault, CommFault::wrong_ack);
    EXPECT_EQ(s.steps[5].ack[1], 0x0B);
    EXPECT_EQ(s.steps[6].fault, CommFault::damaged);
    EXPECT_EQ(s.steps[7].fault, CommFault::silent);
    EXPECT_EQ(s.steps[7].ms, 3000u);
    // A silence without a time is stored as 0, which is how it differs from the 3000 ms of the
    // step before.
    EXPECT_EQ(s.steps[8].ms, 0u);
    EXPECT_EQ(s.steps[8].line, 11);
    // An ack fault without the word closing applies to any acknowledgement; with it, the two bytes
    // that follow are still read as the answer, as steps[9] shows.
    EXPECT_EQ(s.steps[5].ack_target, vdev::CommStep::AckTarget::any);
    EXPECT_EQ(s.steps[9].ack_target, vdev::CommStep::AckTarget::closing);
    EXPECT_EQ(s.steps[9].ack[0], 0xF3);
}

TEST(CommScript, TransferStepsAndTheirFaults) {
    using vdev::TransferFaultKind;
    using vdev::TransferStep;
    testsupport::TempDir dir;
    testsupport::write_file("brief.txt", {'a', 0x00, 0x05, 0x0D});
    // Records lie beside the file under its name plus .hyp. At 8 bytes a record, these 16 bytes
    // are the 2 records expected below.
    testsupport::write_file("brief.txt.hyp", std::vector<uint8_t>(16, 7));
    struct Case {
        const char* line;
        CommStepKind kind;
        // The checks are lambdas returning void, so a fatal assertion inside one leaves that
        // lambda alone and the loop goes on with the next case.
        std::function<void(const vdev::CommStep&)> check;
    } cases[] = {
        {"send brief.txt", CommStepKind::send,
         [](const vdev::CommStep& st) {
             ASSERT_TRUE(st.file);
             // The stored name is the file's name in upper case; the next case shows that a name
             // after "as" replaces it.
             EXPECT_EQ(st.file->name, "BRIEF.TXT");
             EXPECT_EQ(st.file->data, (std::vector<uint8_t>{'a', 0x00, 0x05, 0x0D}));
             EXPECT_EQ(st.file->records(), 2u);
         }},
        {"send brief.txt as LETTER.TVD", CommStepKind::send,
         [](const vdev::CommStep& st) { EXPECT_EQ(st.file->name, "LETTER.TVD"); }},
        {"send-back brief.txt", CommStepKind::send_back,
         [](const vdev::CommStep& st) { EXPECT_EQ(st.name, "BRIEF.TXT"); }},
        {"send-back", CommStepKind::send_back,
         [](const vdev::CommStep& st) { EXPECT_EQ(st.name, ""); }},
        {"memory 100 0x200 4294967295", CommStepKind::memory,
         [](const vdev::CommStep& st) {
             EXPECT_EQ(st.ram, 100u);
             EXPECT_EQ(st.free, 0x200u);
             // This is the largest 32-bit value and must be accepted whole. One more, 4294967296,
             // is among the refused lines further down.
             EXPECT_EQ(st.avail, 4294967295u);
         }},
        {"refuse", CommStepKind::refuse, [](const vdev::CommStep&) {}},
        {"decision-time 4000", CommStepKind::setting,
         [](const vdev::CommStep& st) {
             EXPECT_EQ(st.setting, vdev::CommSetting::decision_ms);
             EXPECT_EQ(st.ms, 4000u);
         }},
        {"reorganise-time 0", CommStepKind::setting,
         [](const vdev::CommStep& st) {
             EXPECT_EQ(st.setting, vdev::CommSetting::reorganise_ms);
             EXPECT_EQ(st.ms, 0u);
         }},
        {"fault header silent", CommStepKind::fault,
         [](const vdev::CommStep& st) {
             EXPECT_EQ(st.fault, CommFault::transfer);
             EXPECT_EQ(st.step, TransferStep::header);
             // Index 0 is what a fault without a number after the colon gets. It cannot be written
             // out: data:0 is refused below.
             EXPECT_EQ(st.index, 0u);
             EXPECT_EQ(st.tfault, TransferFaultKind::silent);
             EXPECT_EQ(st.ms, 0u);
         }},
        {"fault data:3 silent 2000", CommStepKind::fault,
         [](const vdev::CommStep& st) {
             EXPECT_EQ(st.step, TransferStep::data);
             EXPECT_EQ(st.index, 3u);
             EXPECT_EQ(st.ms, 2000u);
         }},
        {"fault hypertext-ack:2 damaged", CommStepKind::fault,
         [](const vdev::CommStep& st) {
             EXPECT_EQ(st.step, TransferStep::hypertext_ack);
             EXPECT_EQ(st.index, 2u);
             EXPECT_EQ(st.tfault, TransferFaultKind::damaged);
         }},
        {"fault decision late 3500", CommStepKind::fault,
         [](const vdev::CommStep& st) {
             EXPECT_EQ(st.step, TransferStep::decision);
             EXPECT_EQ(st.tfault, TransferFaultKind::late);
             EXPECT_EQ(st.ms, 3500u);
         }},
        {"fault data-ack wrong F3", CommStepKind::fault,
         [](const vdev::CommStep& st) {
             EXPECT_EQ(st.step, TransferStep::data_ack);
             EXPECT_EQ(st.tfault, TransferFaultKind::wrong);
             EXPECT_EQ(st.ack[0], 0xF3);
             // As with a block, a lone answer byte is completed by its complement: F3 gives 0C.
             EXPECT_EQ(st.ack[1], 0x0C);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        CommScript s = parse_ok(c.line);
        ASSERT_EQ(s.steps.size(), 1u);
        EXPECT_EQ(s.steps[0].kind, c.kind);
        c.check(s.steps[0]);
    }
    // Every step has its name, and back.
    for (unsigned i = 0; i <= static_cast<unsigned>(TransferStep::reorganise); ++i) {
        TransferStep st;
        // Fatal, because st has no value of its own and is compared on the next line.
        ASSERT_TRUE(
            vdev::transfer_step_of(vdev::transfer_step_name(static_cast<TransferStep>(i)), st));
        EXPECT_EQ(static_cast<unsigned>(st), i);
    }
}

TEST(CommScript, BadLinesAreRefusedWithTheirLineAndNothingIsAdded) {
    // Most entries sit just beyond a form that is accepted: 9 is no dot, 300 and 1FF do not fit a
    // byte, a block takes at most two bytes, and memory takes exactly three numbers. A late fault
    // needs its time, whereas a silent one may do without.
    const char* bad[] = {"9",
                         "cmd",
                         "cmd+x",
                         "k1=300+1",
                         "block",
                         "block FA 05 06",
                         "block 1FF",
                         "wait",
                         "wait -1",
                         "wait 10 20",
                         "fault",
                         "fault loud",
                         "fault ack",
                         "fault ack closing",
                         "type",
                         "fault silent x",
                         "send",
                         "send /nonexistent/brief.txt",
                         "send /etc as ZU-LANG.TEXT",
                         "send-back A B",
                         "memory 1 2",
                         "memory 1 2 3 4",
                         "memory 1 2 4294967296",
                         "refuse now",
                         "decision-time",
                         "reorganise-time x",
                         "fault header",
                         "fault header loud",
                         "fault data:0 damaged",
                         "fault data:x damaged",
                         "fault footer damaged",
                         "fault decision late",
                         "fault report wrong",
                         "fault data silent x"};
    for (const char* b : bad) {
        SCOPED_TRACE(b);
        CommScript s;
        std::string error;
        EXPECT_FALSE(vdev::parse_comm_script(std::string("6\n") + b + "\n", s, error));
        // Finding the prefix at position 0 with a search that may start no later means that the
        // message begins with it.
        EXPECT_EQ(error.rfind("line 2: ", 0), 0u) << error;
        EXPECT_TRUE(s.steps.empty());
    }
    CommScript s;
    std::string error;
    EXPECT_FALSE(vdev::load_comm_script("/nonexistent/script.txt", s, error));
    EXPECT_FALSE(error.empty());
}

}  // namespace

#include "device/comm_device.h"
#include "platform/sim/sim_machine.h"

namespace {

TEST(CommScript, TheDemoScriptParses) {
    CommScript s;
    std::string error;
    EXPECT_TRUE(vdev::load_comm_script(TIVOX_SOURCE_DIR "/device/comm_demo.txt", s, error))
        << error;
    // The count is tied to the demo file, so adding or removing a step there must change it here
    // too.
    EXPECT_EQ(s.steps.size(), 18u);
}

TEST(CommScript, TheRoundTripScriptParsesBesideItsLetter) {
    testsupport::TempDir dir;
    std::filesystem::create_directory("pc");
    testsupport::write_file("brief.tvd", {'H', 'a', 'n', 's', 0x00, 0x05});
    // The script is loaded with pc as the current folder while the letter lies one folder up, so
    // the script's reference to the letter has to work from there.
    std::filesystem::current_path("pc");
    CommScript s;
    std::string error;
    ASSERT_TRUE(vdev::load_comm_script(TIVOX_SOURCE_DIR "/device/comm_round_trip.txt", s, error))
        << error;
    ASSERT_FALSE(s.steps.empty());
    EXPECT_EQ(s.steps[0].kind, CommStepKind::send);
    EXPECT_EQ(s.steps[0].file->name, "BRIEF.TVD");
    // Six bytes is the size of the letter written above, which shows that this file was read and
    // not some other.
    EXPECT_EQ(s.steps[0].file->data.size(), 6u);
    // Leaves pc again before the temporary folder goes out of scope.
    std::filesystem::current_path("..");
}

TEST(TivoxsimScript, AScriptThatCannotBeReadIsReportedAndNothingIsPlayed) {
    plat::SimMachine m{1};
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    bool pumped = false;
    // Records whether playing ever began. Both scripts must fail before the first call, so its
    // return value has no part in the outcome.
    auto pump = [&pumped] {
        pumped = true;
        return false;
    };
    EXPECT_EQ(vdev::tivoxsim_play_script("/nonexistent/walk.txt", m.device_end(0), pump, out, err),
              1);
    // mkstemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char bad[] = "/tmp/tivox-script-XXXXXX";
    int fd = mkstemp(bad);
    ASSERT_GE(fd, 0);
    const char text[] = "6\ncmd+9\n";
    // One less than the array's size keeps the closing zero byte out of the script.
    ASSERT_EQ(write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
    close(fd);
    EXPECT_EQ(vdev::tivoxsim_play_script(bad, m.device_end(0), pump, out, err), 1);
    std::remove(bad);
    EXPECT_FALSE(pumped);
    // Both failed runs wrote to this stream, so one reading from the start must show both
    // messages.
    std::rewind(err);
    char buf[256] = {};
    std::string msg;
    while (std::fgets(buf, sizeof buf, err)) msg += buf;
    EXPECT_NE(msg.find("cannot read the script /nonexistent/walk.txt"), std::string::npos) << msg;
    EXPECT_NE(msg.find("line 2: '9'"), std::string::npos) << msg;
    std::fclose(out);
    std::fclose(err);
}

TEST(TivoxsimScript, EachTransferIsPrintedAndWhatTheDeviceTookIsWritten) {
    testsupport::TempDir dir;
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    auto print = vdev::transfer_printer(out, err, "back");
    vdev::Transfer to_pc;
    to_pc.name = "BRIEF.TVD";
    to_pc.bytes = 53;
    to_pc.ms = 1234;
    // No file comes with this one: a transfer to the PC leaves nothing to write into the folder.
    print(to_pc, nullptr);
    vdev::Transfer refused;
    refused.dir = vdev::Transfer::Dir::from_pc;
    refused.result = vdev::Transfer::Result::refused;
    refused.name = "GROSS.TXT";
    refused.bytes = 900000;
    // Picks the memory named in the printed line: Fixspeicher when set, working memory otherwise.
    refused.flash = true;
    print(refused, nullptr);
    vdev::DeviceFile kept;
    kept.name =
        "\x8E"
        "RGER.TXT";  // ÄRGER.TXT in code page 850
    kept.data = {'a', 0x0D};
    vdev::Transfer from_pc;
    from_pc.dir = vdev::Transfer::Dir::from_pc;
    from_pc.name = kept.name;
    from_pc.bytes = 2;
    from_pc.ms = 20;
    print(from_pc, &kept);  // the folder is missing: the reason goes to err
    std::filesystem::create_directory("back");
    print(from_pc, &kept);
    auto text = [](std::FILE* f) {
        std::rewind(f);
        std::string s;
        char buf[256];
        while (std::fgets(buf, sizeof buf, f)) s += buf;
        // The stream is closed after reading, so this can be used once for each of the two
        // streams.
        std::fclose(f);
        return s;
    };
    // back/ÄRGER.TXT as the host writes it (back\ÄRGER.TXT on Windows).
    const std::filesystem::path written =
        std::filesystem::path("back") / testsupport::u8path("ÄRGER.TXT");
    // The transfer line appears twice for ÄRGER.TXT but the written line once, because the first
    // attempt found no folder. Times are shown in seconds with two decimals: 1234 ms becomes 1.23
    // s. The name, held in code page 850, comes out as UTF-8.
    EXPECT_EQ(text(out),
              "file to the PC: BRIEF.TVD, 53 bytes in 1.23 s\n"
              "file from the PC: GROSS.TXT (Fixspeicher), 900000 bytes, refused\n"
              "file from the PC: ÄRGER.TXT (working memory), 2 bytes in 0.02 s\n"
              "file from the PC: ÄRGER.TXT (working memory), 2 bytes in 0.02 s\n"
              "file written to " +
                  testsupport::utf8(written) + "\n");
    EXPECT_NE(text(err).find("cannot write " + testsupport::utf8(written)), std::string::npos);
    // The bytes must match exactly: the lone 0x0D stays as it is and gains no line feed.
    EXPECT_EQ(testsupport::read_file(written), kept.data);
}

}  // namespace
