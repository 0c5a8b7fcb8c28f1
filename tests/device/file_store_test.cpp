// SPDX-License-Identifier: GPL-3.0-or-later
// The device's files: the data stream's escapes, header names, DOS names, the
// cost in each memory, and the host form that tivoxsim reads and writes.
#include "device/file_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/sim_fixture.h"

namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::write_file;
using V = std::vector<uint8_t>;

// Zero is the stream's escape byte: a zero in the content goes out as 00 01, and a mark as 00 and
// its own value, put before the content byte at its position. So "a\rb" with mark 9 at 2 and mark
// 8 at 1 gives a, 00 08, 0D, 00 09, b.
TEST(DeviceFile, StreamsCarryEscapedZerosAndPositionMarks) {
    struct Case {
        const char* what;
        // The case with a zero byte passes its length, 3, because a bare literal would end at the
        // zero.
        std::string content;
        // Positions count content bytes, not stream bytes, so escapes put in earlier do not shift
        // them. A position equal to the length is valid and puts the mark last.
        std::vector<vdev::Mark> marks;
        V stream;
    } cases[] = {
        {"plain", "ab\r", {}, {'a', 'b', 0x0D}},
        {"a zero byte", std::string("a\0b", 3), {}, {'a', 0x00, 0x01, 'b'}},
        {"a mark at 0", "ab", {{0, 0x05}}, {0x00, 0x05, 'a', 'b'}},
        {"a mark at the very end", "ab", {{2, 0x07}}, {'a', 'b', 0x00, 0x07}},
        {"marks in any order",
         "a\rb",
         {{2, 0x09}, {1, 0x08}},
         {'a', 0x00, 0x08, 0x0D, 0x00, 0x09, 'b'}},
        {"two marks at one place keep their order", "", {{0, 2}, {0, 3}}, {0, 2, 0, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(vdev::make_stream(c.content, c.marks), c.stream);
    }
}

// A header field has eight bytes for the name, a dot and three for the extension, both padded with
// blanks. The split is at the first dot, so ".." gives an empty name and the extension ".".
// header_name cuts what is too long without complaint, which is why valid_dos_name has to be asked
// separately.
TEST(DeviceFile, HeaderNamesAndDosNames) {
    struct Case {
        const char* name;
        const char* field;
        bool valid;
    } cases[] = {
        {"BRIEF.TXT", "BRIEF   .TXT", true},
        {"A", "A       .   ", true},
        {"LONGNAME.TVD", "LONGNAME.TVD", true},
        {"X_1-!.A", "X_1-!   .A  ", true},
        {"\x8E"
         "RGER.TXT",
         "\x8E"
         "RGER   .TXT",
         true},  // cp850 letters
        {"NINECHARS.TXT", "NINECHAR.TXT", false},
        {"A.TEXT", "A       .TEX", false},
        {"A/B", "A/B     .   ", false},
        {"..", "        ..  ", false},
        {"A B.TXT", "A B     .TXT", false},
        {"A.", "A       .   ", false},
        {"", "        .   ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = vdev::header_name(c.name);
        EXPECT_EQ(std::string(f.begin(), f.end()), c.field);
        EXPECT_EQ(vdev::valid_dos_name(c.name), c.valid);
        // Only a valid name survives the way back: NINECHARS.TXT has lost its S in the field, and
        // "A." has the same field as "A".
        if (c.valid) {
            EXPECT_EQ(vdev::name_of_header(f.data()), c.name);
        }
    }
    // The PC names a plain file as its directory gives it, zeros behind.
    struct Field {
        // name_of_header gets a pointer and no length, so each entry needs its full 12 bytes.
        // LONGNAME.TVD fills them all, with no zero or blank inside the field to end the name.
        const char* bytes;
        const char* name;
    } fields[] = {
        {"BRIEF.TVD\0\0\0", "BRIEF.TVD"}, {"LONGNAME.TVD", "LONGNAME.TVD"},
        {"A\0\0\0\0\0\0\0\0\0\0\0", "A"}, {"A       .   ", "A"},
        {"\0\0\0\0\0\0\0\0\0\0\0\0", ""}, {"            ", ""},
    };
    for (const Field& f : fields) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(vdev::name_of_header(reinterpret_cast<const uint8_t*>(f.bytes)), f.name);
    }
}

TEST(DeviceFile, CostAndReorganising) {
    vdev::FileStore s;
    // In order: ram, free, avail.
    s.memory = {1000, 100, 50};
    EXPECT_EQ(vdev::FileStore::cost(10, 2, false), 10u + 16 + 24);
    EXPECT_EQ(vdev::FileStore::cost(10, 2, true), 10u + 16);
    // The sum needs 64 bits; in 32 bits it would wrap round to 15, and a huge file would seem to
    // fit.
    EXPECT_EQ(vdev::FileStore::cost(0xFFFFFFFFu, 0, true), 0xFFFFFFFFull + 16);
    // 84 + 16 is exactly the 100 free bytes, so a full fit is allowed and one byte more is not.
    // The second argument, 9, adds nothing to the cost in flash.
    EXPECT_TRUE(s.fits(84, 9, true));
    EXPECT_FALSE(s.fits(85, 0, true));
    // Reorganising moves avail into free: 100 + 50 = 150.
    s.reorganise();
    EXPECT_EQ(s.memory.free, 150u);
    EXPECT_EQ(s.memory.avail, 0u);
    vdev::DeviceFile f;
    f.name = "A";
    f.data.assign(100, 'a');
    f.flash = true;
    s.take(f);
    // 150 - (100 + 16) = 34. A file in flash leaves ram alone.
    EXPECT_EQ(s.memory.free, 34u);
    EXPECT_EQ(s.memory.ram, 1000u);
    EXPECT_EQ(s.find("A"), &s.files.back());
    // An empty name finds a file too, here the only one.
    EXPECT_EQ(s.find(""), &s.files.back());
    EXPECT_EQ(s.find("B"), nullptr);
}

TEST(DeviceFile, TheHostFormRoundTripsAndNeverOverwrites) {
    testsupport::TempDir dir;
    vdev::DeviceFile f;
    f.name = "BRIEF.TXT";
    // The data is already in stream form, so its 00 05 must come back as it is, neither escaped
    // again nor decoded.
    f.data = {'a', 0x00, 0x05, 0x0D};
    f.hypertext.assign(16, 0x42);
    // One byte set is enough for a .hdr file, which then holds all 12.
    f.info[0] = 9;
    fs::create_directory("out");
    fs::path w1, w2;
    std::string error;
    ASSERT_TRUE(vdev::save_host_file("out", f, w1, error)) << error;
    ASSERT_TRUE(vdev::save_host_file("out", f, w2, error)) << error;
    EXPECT_EQ(w1, fs::path("out/BRIEF.TXT"));
    // The number goes behind the whole name, extension included, and .hyp and .hdr are added after
    // it.
    EXPECT_EQ(w2, fs::path("out/BRIEF.TXT.1"));
    EXPECT_EQ(read_file("out/BRIEF.TXT.hyp"), f.hypertext);
    EXPECT_EQ(read_file("out/BRIEF.TXT.hdr").size(), 12u);

    vdev::DeviceFile back;
    // With no name given, the device name comes from the host file's own name.
    ASSERT_TRUE(vdev::load_host_file(w1, "", back, error)) << error;
    EXPECT_EQ(back.name, "BRIEF.TXT");
    EXPECT_EQ(back.data, f.data);
    EXPECT_EQ(back.hypertext, f.hypertext);
    EXPECT_EQ(back.info, f.info);

    // A name from the PC that is no DOS name stays inside the folder; no
    // header bytes and no records: only the data file.
    vdev::DeviceFile bad;
    bad.name = "../../etc/x";
    bad.data = {'z'};
    fs::path w3;
    ASSERT_TRUE(vdev::save_host_file("out", bad, w3, error)) << error;
    EXPECT_EQ(w3, fs::path("out/DATEI"));
    EXPECT_FALSE(fs::exists("out/DATEI.hyp"));
    EXPECT_FALSE(fs::exists("out/DATEI.hdr"));
}

// Whatever is already there under a name makes it taken, a symbolic link
// too, also one that points nowhere (writing through it would create its
// target outside the folder); the file goes under the next free name, and
// the link and what it points to stay as they were.
TEST(DeviceFile, ANameWithAnythingThereIsTakenEvenALinkThatPointsNowhere) {
    testsupport::TempDir dir;
    vdev::DeviceFile f;
    f.name = "MEMO.TXT";
    f.data = {'m', 0x0D};
    // Records and header bytes are both set, so the save needs all three names, and one taken name
    // among them must move the whole set to .1.
    f.hypertext.assign(8, 0x11);
    f.info[3] = 1;
    struct Case {
        const char* what;
        const char* planted;  // in out/
        bool dangling;        // a link to ../elsewhere/x, missing; else to an existing file
    } cases[] = {
        {"a dangling link at the name", "MEMO.TXT", true},
        {"a dangling link at its records", "MEMO.TXT.hyp", true},
        {"a dangling link at its header", "MEMO.TXT.hdr", true},
        {"a link to a file at the name", "MEMO.TXT", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both folders start afresh, since a MEMO.TXT.1 left from the case before would push the
        // next save on to another number.
        fs::remove_all("out");
        fs::remove_all("elsewhere");
        fs::create_directory("out");
        fs::create_directory("elsewhere");
        if (!c.dangling) write_file("elsewhere/x", {'k', 'e', 'e', 'p'});
        // A relative link is resolved from the folder it stands in, hence the "../".
        fs::create_symlink("../elsewhere/x", fs::path("out") / c.planted);
        fs::path written;
        std::string error;
        ASSERT_TRUE(vdev::save_host_file("out", f, written, error)) << error;
        EXPECT_EQ(written, fs::path("out/MEMO.TXT.1"));
        EXPECT_EQ(read_file(written), f.data);
        EXPECT_EQ(read_file("out/MEMO.TXT.1.hyp"), f.hypertext);
        EXPECT_EQ(read_file("out/MEMO.TXT.1.hdr").size(), 12u);
        // is_symlink looks at the link itself. exists follows it and reports false for a dangling
        // one, so it cannot tell whether a name is taken.
        EXPECT_TRUE(fs::is_symlink(fs::path("out") / c.planted));
        if (c.dangling)
            EXPECT_FALSE(fs::exists("elsewhere/x")) << "written through the link";
        else
            EXPECT_EQ(read_file("elsewhere/x"), (V{'k', 'e', 'e', 'p'}));
    }
}

// A host file that cannot be read is refused with the reason, never by an
// exception, and none of the three files is waited for: a FIFO is no file.
TEST(DeviceFile, AHostFileThatFailsToReadIsRefusedWithTheReason) {
    testsupport::TempDir dir;
    write_file("brief.txt", {'a'});
    // Opening a FIFO to read normally blocks until a writer comes, and none does here: a loader
    // that just opened it would hang the test.
    ASSERT_EQ(mkfifo("fifo.txt", 0600), 0);
    ASSERT_EQ(mkfifo("brief.txt.hyp", 0600), 0);
    struct Case {
        const char* what;
        // /proc/self/mem can be opened, but reading from its start fails, so the error comes from
        // the read and not from the open.
        const char* path;
        const char* name;
        const char* error;
    } cases[] = {
        {"a read that fails", "/proc/self/mem", "MEM.TXT", "cannot read /proc/self/mem: "},
        {"a FIFO", "fifo.txt", "", "cannot read fifo.txt"},
        {"a FIFO for its records", "brief.txt", "", "cannot read brief.txt.hyp: no regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vdev::DeviceFile f;
        std::string error;
        EXPECT_NO_THROW(EXPECT_FALSE(vdev::load_host_file(c.path, c.name, f, error)));
        // Only a part of the message is compared, which leaves the system's own wording after it
        // free.
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

TEST(DeviceFile, BadHostFilesAreRefusedWithAReason) {
    testsupport::TempDir dir;
    write_file("brief.txt", {'a'});
    struct Case {
        const char* what;
        // The folder exists but is refused with the same words as a missing file.
        const char* path;
        const char* name;
        // Empty means that the file is not created. Nine bytes are no multiple of 8, and eleven
        // are one short of the header.
        V hyp, hdr;
        const char* error;
    } cases[] = {
        {"missing", "nix.txt", "", {}, {}, "no such file"},
        {"a folder", ".", "A", {}, {}, "no such file"},
        {"no DOS name", "brief.txt", "ZU-LANGER-NAME.TXT", {}, {}, "no DOS name"},
        {"records of 8 bytes", "brief.txt", "", V(9), {}, "8 bytes each"},
        {"12 header bytes", "brief.txt", "", {}, V(11), "exactly 12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Records left from the case before would be refused first and hide the error this case is
        // about.
        fs::remove("brief.txt.hyp");
        fs::remove("brief.txt.hdr");
        if (!c.hyp.empty()) write_file("brief.txt.hyp", c.hyp);
        if (!c.hdr.empty()) write_file("brief.txt.hdr", c.hdr);
        vdev::DeviceFile f;
        std::string error;
        EXPECT_FALSE(vdev::load_host_file(c.path, c.name, f, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    vdev::DeviceFile f;
    std::string error;
    fs::remove("brief.txt.hyp");
    fs::remove("brief.txt.hdr");
    // The same data file loads once the bad companions are gone, so neither of them is required.
    // Its lower-case host name becomes upper case on the device.
    ASSERT_TRUE(vdev::load_host_file("brief.txt", "", f, error)) << error;
    EXPECT_EQ(f.name, "BRIEF.TXT");
}

}  // namespace
