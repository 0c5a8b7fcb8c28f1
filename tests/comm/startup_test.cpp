// SPDX-License-Identifier: GPL-3.0-or-later
// tivoxcom's start: a drive setting that cannot be used ends it before any
// port or file is touched, and lone information files are tidied only in
// the folder the user started in.
#include <filesystem>
#include <string>

#include "tests/comm/comm_fixture.h"

using namespace commtest;

namespace {

// A lone information file: its header, no data file beside it.
const std::string lone_info = std::string("tivox-Informationsdatei\r\n") + std::string(18, '\0');

TEST_F(Comm, ADriveSettingThatCannotBeUsedEndsTheProgramAtOnce) {
    folder("c");
    file("c/ALLEIN.TVI", lone_info);
    file("ALLEIN.TVI", lone_info);
    const std::string missing = (root / "fehlt").string();
    struct Case {
        std::string setting;
        std::string named;  // what the console line names
    } cases[] = {
        {"C:relative/dir", "C:relative/dir"},
        {"/tmp", "/tmp"},
        {"1:/tmp", "1:/tmp"},
        {",,,", ",,,"},
        {"C:", "C:"},
        {"C:" + missing, missing},
        {"C:" + (root / "c").string() + ",D:" + missing, missing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        EXPECT_EQ(play("6\n", {"-1"}, "", c.setting), 1);
        EXPECT_TRUE(console_has("\n\rtivoxcom: TIVOX_DRIVES")) << console;
        EXPECT_TRUE(console_has("\"" + c.named + "\"")) << console;
        // Ended before the banner, the tidying and the port.
        EXPECT_FALSE(console_has("***tivoxcom")) << console;
        EXPECT_EQ(m->port(0).pc_chars, 0u);
        EXPECT_EQ(dev->connections, 0u);
        EXPECT_TRUE(fs::exists(root / "c/ALLEIN.TVI"));
        EXPECT_TRUE(fs::exists(root / "ALLEIN.TVI"));
    }
}

TEST_F(Comm, LoneInformationFilesGoOnlyInTheStartFolder) {
    const std::string drives = "C:" + (root / "c").string();
    struct Case {
        const char* what;
        std::string start;
        bool says_where, tidied;
    } cases[] = {
        {"started on drive C:", "c", false, true},
        {"started in a subfolder of C:", "c/sub", false, true},
        {"started outside every drive", "", true, false},
        {"started beside the drive", "daneben", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string where : {"c", "c/sub", "", "daneben"})
            file(where + (where.empty() ? "" : "/") + "ALLEIN.TVI", lone_info);
        EXPECT_EQ(play("6\n", {"-1"}, c.start, drives), 0);
        // The folder as the host's system names it (with its drive on Windows).
        const std::string folder = testsupport::host_text(c.start.empty() ? root : root / c.start);
        if (c.says_where) {
            EXPECT_TRUE(console_has("\n\rDer Startordner " + folder +
                                    " ist über kein Laufwerk erreichbar; tivoxcom beginnt in "
                                    "C:\\\n\r"))
                << console;
        } else {
            EXPECT_FALSE(console_has("Startordner")) << console;
        }
        // Only the start folder is ever tidied, and only when it is on a drive.
        for (const std::string where : {"c", "c/sub", "", "daneben"}) {
            fs::path p = root / where / "ALLEIN.TVI";
            bool here = where == c.start;
            EXPECT_EQ(fs::exists(p), !(c.tidied && here)) << p;
        }
    }
}

}  // namespace
