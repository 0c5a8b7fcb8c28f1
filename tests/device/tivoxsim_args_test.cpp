// SPDX-License-Identifier: GPL-3.0-or-later
// tivoxsim's command line as a user meets it: its version, a word for each
// value or place that is missing, and its texts in the user's language.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/pty_launch.h"
#include "tests/support/sim_fixture.h"

namespace {

// Runs the real tivoxsim program and compares its exit code and printed text with what a user
// should see. The helper below starts it in a fresh folder with a fixed language environment,
// waits for its end and hands back an Outcome. One test goes through argument lists that end at
// once with a single message, the other through language settings. An Outcome that keeps its code
// of -1 means the program did not end in time.
struct Outcome {
    int code = -1;
    std::string shown;  // standard output and errors
};

Outcome tivoxsim(std::vector<std::string> args,
                 std::vector<std::pair<std::string, std::string>> env) {
    // A folder for this run alone; the output file in it has to be read before the function
    // returns and the folder's owner is destroyed.
    testsupport::TempDir dir;
    testsupport::Launch l =
        testsupport::usual_launch(TIVOXSIM_PATH, "tivoxsim", std::move(args), dir.path(), {},
                                  (dir.path() / "shown.txt").string());
    // No language from the test's own environment.
    for (const char* v : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) l.env.emplace_back(v, "");
    l.env.emplace_back("LANG", "C.UTF-8");
    // The caller's settings come last and have to win over the defaults: a case with
    // LANG=de_DE.UTF-8 expects German although LANG was set to C.UTF-8 just before.
    l.env.insert(l.env.end(), env.begin(), env.end());
    testsupport::Child c = testsupport::spawn(l);
    Outcome r;
    // The limit keeps a program that waits for a device from hanging the test run. It is then
    // killed, and the unchanged code of -1 makes the caller's comparison fail as well.
    if (!c.wait_end(20000)) {
        c.kill_now();
        ADD_FAILURE() << "tivoxsim did not end";
        return r;
    }
    r.code = c.exit_code();
    r.shown = testsupport::file_text(dir.path() / "shown.txt");
    return r;
}

TEST(TivoxsimArgs, VersionAndOneLineForWhatIsMissing) {
    // Missing values are tested both at the end of the line and, for --make-image, with too few of
    // them. The later rows are complete options that do not go together. They use placeholder
    // names such as x and y, since the message must come before such a place is used.
    const struct {
        std::vector<std::string> args;
        int code;
        std::string shown;
    } cases[] = {
        {{"--version"}, 0, "tivoxsim " TIVOX_VERSION "\n"},
        {{"--script"}, 1, "tivoxsim: --script needs a file (see --help)\n"},
        {{"--keys", "--speak-wav"}, 1, "tivoxsim: --speak-wav needs a file (see --help)\n"},
        {{"--keys", "--received"}, 1, "tivoxsim: --received needs a folder (see --help)\n"},
        {{"--keys", "--send-dir"}, 1, "tivoxsim: --send-dir needs a folder (see --help)\n"},
        {{"--port"}, 1, "tivoxsim: --port needs a serial port (/dev/ttyUSB0) (see --help)\n"},
        {{"--listen"}, 1, "tivoxsim: --listen needs a socket path (see --help)\n"},
        {{"--busy"}, 1, "tivoxsim: --busy needs a number\n"},
        {{"--make-image", "x.bin", "0"},
         1,
         "tivoxsim: --make-image needs FILE START END (see --help)\n"},
        {{"--keys"},
         1,
         "tivoxsim: where does the device play? Give -- COMMAND, --listen PATH or --port "
         "DEVICE (see --help)\n"},
        {{"--keys", "--"}, 1, "tivoxsim: no command after -- (see --help)\n"},
        {{"--pty", "--listen", "x"}, 1, "tivoxsim: --pty goes with -- COMMAND (see --help)\n"},
        {{"--listen", "x", "--port", "y"},
         1,
         "tivoxsim: only one of -- COMMAND, --listen PATH and --port DEVICE (see --help)\n"},
        {{"--send-dir", "x", "--listen", "y"}, 1, "tivoxsim: --send-dir goes with --keys\n"},
        {{"--keys", "--esc-when-done", "--listen", "y"},
         1,
         "tivoxsim: --keys plays the device by hand: not with --script\n"},
        {{"--speak", "--listen", "y"},
         1,
         "tivoxsim: --speak and --speak-wav go with --keys or --script\n"},
        {{"--nonsense"}, 1, "tivoxsim: unknown argument '--nonsense' (see --help)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        Outcome r = tivoxsim(c.args, {});
        EXPECT_EQ(r.code, c.code);
        // The whole output is compared, so a second message or a stray line fails the case just as
        // a wrong word does.
        EXPECT_EQ(r.shown, c.shown);
    }
}

// The help in the user's language, chosen as every terminal tool chooses
// it, also where that language has no locale on the machine.
TEST(TivoxsimArgs, TheTextsAreInTheUsersLanguage) {
    using Env = std::vector<std::pair<std::string, std::string>>;
    // The rows fix the order of precedence: LC_MESSAGES beats the default LANG, and LC_ALL=C beats
    // a German LANG. An empty variable counts as not set, or the blanked LC_ALL would hide the
    // others.
    const struct {
        Env env;
        bool german;
    } cases[] = {
        {{{"LANG", "de_DE.UTF-8"}}, true},
        {{{"LC_MESSAGES", "de_DE.UTF-8"}}, true},
        {{{"LANG", "de_AT.UTF-8"}, {"LANGUAGE", "de"}}, true},
        {{{"LANG", "de_DE.UTF-8"}, {"LC_ALL", "C"}}, false},
        {{{"LANG", "en_GB.UTF-8"}}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        std::string what;
        for (const auto& [k, v] : c.env) what += k + "=" + v + " ";
        SCOPED_TRACE(what);
        Outcome help = tivoxsim({"--help"}, c.env);
        EXPECT_EQ(help.code, 0);
        // Both headings are looked for, so a help text that mixes the languages or lacks the
        // heading fails too.
        EXPECT_EQ(help.shown.find("Optionen:\n") != std::string::npos, c.german) << help.shown;
        EXPECT_EQ(help.shown.find("Options:\n") != std::string::npos, !c.german) << help.shown;
        // Each line of the help fits a terminal of 80 columns.
        std::size_t col = 0;
        // Counts characters, not bytes: continuation bytes of UTF-8 have the form 10xxxxxx and are
        // passed over, so an ä takes one column. The 80th character of a line is the first to
        // fail.
        for (unsigned char ch : help.shown) {
            if (ch == '\n') {
                col = 0;
            } else if ((ch & 0xC0) != 0x80 && ++col > 79) {
                ADD_FAILURE() << "a line of the help is wider than 79 columns";
                break;
            }
        }
        // An error message goes through the same choice of language as the help, so it is checked
        // in the same environment.
        Outcome missing = tivoxsim({"--script"}, c.env);
        EXPECT_EQ(missing.shown, c.german ? "tivoxsim: --script braucht eine Datei (siehe --help)\n"
                                          : "tivoxsim: --script needs a file (see --help)\n");
    }
}

}  // namespace
