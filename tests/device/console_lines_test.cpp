// SPDX-License-Identifier: GPL-3.0-or-later
// tivoxsim's lines on a shared terminal stand on lines of their own: a line
// end before each and after it.
#include "device/console_lines.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <string>
#include <vector>

namespace {

std::string written(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    for (int c; (c = std::fgetc(f)) != EOF;) s += static_cast<char>(c);
    return s;
}

TEST(ConsoleLines, EachLineStandsOnALineOfItsOwn) {
    struct Case {
        std::vector<std::string> writes;
        std::string shown;
    };
    const Case cases[] = {
        {{"say \"alt\" (mode 0)\n"}, "\nsay \"alt\" (mode 0)\n"},
        {{"a\n", "b\n"}, "\na\n\nb\n"},
        {{"a\n\nb\n"}, "\na\n\n\nb\n"},                    // an empty line stays one
        {{"file ", "to the PC\n"}, "\nfile to the PC\n"},  // a line written in parts
    };
    for (const Case& c : cases) {
        std::FILE* to = std::tmpfile();
        ASSERT_NE(to, nullptr);
        {
            const vdev::LineOut f = vdev::LineOut::line_starts(to);
            for (const std::string& w : c.writes) f.write(w);
            f.flush();
            EXPECT_EQ(written(to), c.shown);
        }
        std::fclose(to);
    }
}

// A line left open is written when the last copy goes, on a line of its
// own; a stream as it is gets the text unchanged.
TEST(ConsoleLines, AnOpenLineIsWrittenAtTheEndAndAPlainStreamIsLeftAsItIs) {
    std::FILE* to = std::tmpfile();
    ASSERT_NE(to, nullptr);
    {
        const vdev::LineOut f = vdev::LineOut::line_starts(to);
        const vdev::LineOut copy = f;
        copy.print("file %s", "BRIEF");
        f.write(" to the PC");
    }
    EXPECT_EQ(written(to), "\nfile BRIEF to the PC\n");
    std::fclose(to);
    to = std::tmpfile();
    ASSERT_NE(to, nullptr);
    const vdev::LineOut plain(to);
    plain.print("say number %u%s\n", 7u, " (year)");
    plain.write("a\n\nb");
    EXPECT_EQ(written(to), "say number 7 (year)\na\n\nb");
    std::fclose(to);
}

#ifndef _WIN32
// Each line reaches the system in one write, line ends and all, also
// through a line-buffered stream (standard output on a terminal), which
// would hand a leading line end over on its own: the program's output
// could come between. Each packet of a SOCK_SEQPACKET pair is one write.
TEST(ConsoleLines, EachLineIsOneWriteThroughALineBufferedStream) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    std::FILE* to = fdopen(sv[0], "w");
    ASSERT_NE(to, nullptr);
    setvbuf(to, nullptr, _IOLBF, 0);
    {
        const vdev::LineOut f = vdev::LineOut::line_starts(to);
        f.print("file to the PC: %s\n", "BRIEF.TVD");
        f.print("say \"%s\" (mode %u)\n", "brief", 0u);
    }
    std::fclose(to);
    std::vector<std::string> writes;
    char buf[256];
    for (ssize_t n; (n = recv(sv[1], buf, sizeof buf, 0)) > 0;)
        writes.emplace_back(buf, static_cast<std::size_t>(n));
    close(sv[1]);
    EXPECT_EQ(writes, (std::vector<std::string>{"\nfile to the PC: BRIEF.TVD\n",
                                                "\nsay \"brief\" (mode 0)\n"}));
}
#endif

}  // namespace
