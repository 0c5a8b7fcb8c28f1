// SPDX-License-Identifier: GPL-3.0-or-later
// A mapped folder is a boundary for everything the device asks of tivoxcom:
// a symbolic link that leads out of it is neither entered by a typed line,
// listed, announced, counted nor copied; links that stay inside are usable.
#include <algorithm>
#include <filesystem>
#include <string>

#include "comm/browser/file_list.h"
#include "device/file_store.h"
#include "tests/comm/comm_fixture.h"

using namespace commtest;

namespace {

const std::string NEXT = "6\n", DETAILS = "cmd+145\n", MARK_ALL = "cmd+123456\n", COPY = "cmd+13\n",
                  YES = "cmd+245\n", RUN = "cmd+space\n";

bool has(const V& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// C: is the folder x; x/ETC leads to /etc, x/PASSWD.TXT to /etc/passwd, x/IN
// to x/SUB and x/NAH.TXT to x/ECHT.TXT.
class Boundary : public Comm {
   protected:
    void SetUp() override {
        file("x/SUB/TIEF.TXT", "tief");
        file("x/ECHT.TXT", "echt");
        fs::create_directory_symlink("/etc", root / "x" / "ETC");
        fs::create_symlink("/etc/passwd", root / "x" / "PASSWD.TXT");
        fs::create_directory_symlink(root / "x" / "SUB", root / "x" / "IN");
        fs::create_symlink(root / "x" / "ECHT.TXT", root / "x" / "NAH.TXT");
        drives = "C:" + (root / "x").string();
    }
    std::vector<std::string> listed() const {
        std::vector<std::string> names;
        for (int16_t i = 0; i < tivox::flist_cnt; ++i)
            names.emplace_back(reinterpret_cast<const char*>(tivox::flist[i].name));
        return names;
    }
    std::string drives;
};

TEST_F(Boundary, TypedLinesNeverEnterALinkThatLeadsOut) {
    for (const std::string line : {"cd \\etc", "cd etc", "cd \\etc\\ssh", "ncd etc"}) {
        SCOPED_TRACE(line);
        play("type " + line + "\n" + RUN + NEXT + NEXT + NEXT + NEXT + NEXT, {"-1"}, "x", drives);
        EXPECT_EQ(std::string(tivox::new_dir), "C:\\");
        EXPECT_EQ(listed(), (std::vector<std::string>{"IN", "SUB", "ECHT.TXT", "NAH.TXT"}));
        // Nothing of /etc is spoken: the walk after the line is C:'s list.
        EXPECT_FALSE(has(heard, "passwd")) << testing::PrintToString(heard);
        EXPECT_FALSE(has(heard, "ssh")) << testing::PrintToString(heard);
        EXPECT_FALSE(has(heard, "etc")) << testing::PrintToString(heard);
        EXPECT_TRUE(has(heard, "echt"));
    }
}

TEST_F(Boundary, LinksInsideStayUsable) {
    // Into x/IN (= x/SUB) by a typed line; its file is announced with its size.
    play("type cd in\n" + RUN + NEXT + NEXT + DETAILS, {"-1"}, "x", drives);
    EXPECT_EQ(std::string(tivox::new_dir), "C:\\IN");
    EXPECT_TRUE(has(heard, "tief"));
    EXPECT_TRUE(has(heard, "Größe"));
    EXPECT_TRUE(has(heard, "#4"));
    // The inside file link: its details, and a copy of it.
    play(NEXT + NEXT + NEXT + NEXT + DETAILS + COPY + YES, {"-1"}, "x", drives);
    EXPECT_TRUE(has(heard, "nah"));
    EXPECT_TRUE(has(heard, "Größe"));
    ASSERT_EQ(dev->store.files.size(), 1u);
    EXPECT_EQ(dev->store.files[0].name, "NAH.TXT");
    EXPECT_EQ(std::string(dev->store.files[0].data.begin(), dev->store.files[0].data.end()),
              "echt");
}

TEST_F(Boundary, ACopyOfEverythingTakesNothingFromOutside) {
    play(MARK_ALL + COPY + YES, {"-1"}, "x", drives);
    std::vector<std::string> sent;
    for (const auto& f : dev->store.files) {
        sent.push_back(f.name);
        EXPECT_EQ(std::string(f.data.begin(), f.data.end()), "echt") << f.name;
    }
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::string>{"ECHT.TXT", "NAH.TXT"}));
    // A search pattern that names the outside link finds nothing to mark.
    play("type passwd.txt\n" + RUN + DETAILS + COPY + YES, {"-1"}, "x", drives);
    EXPECT_TRUE(dev->store.files.empty());
    EXPECT_FALSE(has(heard, "Größe"));
}

}  // namespace
