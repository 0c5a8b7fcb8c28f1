// SPDX-License-Identifier: GPL-3.0-or-later
// The DOS file view over a temporary folder mapped as drives C: and D:.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "platform/cp850.h"
#include "platform/dos/dos.h"
#include "tests/support/host_path.h"
#include "tests/support/pty_launch.h"

namespace fs = std::filesystem;

namespace {

std::string console_out;
void capture(const char* text, std::size_t n) {
    console_out.append(text, n);
}

void put(const fs::path& p, const std::string& content = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

using testsupport::stream_text;

class DosView : public ::testing::Test {
   protected:
    fs::path tmp, c, d;
    std::string mapping;  // that of SetUp

    void SetUp() override {
        // An 8.3 name of its own, so that folders of tests running beside this one
        // do not change its DOS name.
        char tmpl[] = "/tmp/dvXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        tmp = fs::canonical(tmpl);
        c = tmp / "c";
        d = tmp / "d";
        fs::create_directories(c);
        fs::create_directories(d);
        mapping = "C:" + c.string() + ",D:" + d.string() + ",E:" + (tmp / "missing").string();
        map(mapping);
        console_out.clear();
        dos_set_console(capture);
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(tmp, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(tmp, ec);
    }
    // New drive mapping, starting in `cwd` (the C: folder by default).
    void map(const std::string& drives, const fs::path& cwd = {}) {
        setenv("TIVOX_DRIVES", drives.c_str(), 1);
        ASSERT_EQ(chdir((cwd.empty() ? c : cwd).c_str()), 0);
        dos_reset();
    }
    static std::string cwd() {
        char buf[DOS_MAXDIR];
        if (dos_getcwd(buf, sizeof buf) != 0) return "<error>";
        return buf;
    }
    static std::vector<std::string> list(const char* pattern, int mask) {
        std::vector<std::string> out;
        dos_find f;
        for (int r = dos_findfirst(pattern, &f, mask); r == 0; r = dos_findnext(&f))
            out.push_back(f.name);
        return out;
    }

    // Tests that run with the host's watch on the folders and without it.
    void folder_changes_are_seen();
    void deleting_one_aliased_file_leaves_the_other_names();
    void changes_by_others_right_after_the_views_own_are_seen();
    void names_handed_out_never_name_a_new_twin();
    void without_a_watch(const std::function<void()>& body);
};

// ---------------------------------------------------------------- names

TEST_F(DosView, EveryNameHandedOutResolvesBackToItsHostEntry) {
    const std::vector<std::string> hosts = {"README.TXT",      "Brief an Anna.txt",
                                            "Briefanfang.txt", "größe.txt",
                                            "€uro.txt",        "\xff\xfe.bin",
                                            "a.txt",           "A.TXT",
                                            ".hidden",         std::string(200, 'n') + ".dat",
                                            "with space",      "BRIEFA~1.TXT"};
    for (auto& h : hosts) put(c / h, h);  // each file holds its host name
    fs::create_directory(c / "Unterordner");

    std::set<std::string> host_seen;
    auto names = list("*.*", FA_HIDDEN | FA_DIREC);
    ASSERT_EQ(names.size(), hosts.size() + 1);
    for (auto& n : names) {
        std::string host = dos_resolve(n.c_str());
        ASSERT_FALSE(host.empty()) << n;
        host_seen.insert(host);
        // Also in lower case, and through a full path.
        std::string lower = n;
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(dos_resolve(lower.c_str()), host) << n;
        EXPECT_EQ(dos_resolve(("C:\\" + n).c_str()), host) << n;
        if (fs::is_regular_file(host)) {
            dos_file f = dos_open(n.c_str(), "rb");
            ASSERT_TRUE(f) << n;
            EXPECT_EQ(c / stream_text(f.get()), fs::path(host));
        }
    }
    EXPECT_EQ(host_seen.size(), names.size());  // no two names for one entry
    // The same contents give the same names.
    dos_reset();
    EXPECT_EQ(list("*.*", FA_HIDDEN | FA_DIREC), names);
}

TEST_F(DosView, TwelveHundredFilesAllListedWithUniqueNames) {
    for (int i = 0; i < 1200; ++i) put(c / ("Datei Nummer " + std::to_string(i) + ".txt"));
    auto names = list("*.*", FA_DIREC);
    EXPECT_EQ(names.size(), 1200u);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 1200u);
    EXPECT_EQ(list("DATEIN~9.TXT", 0).size(), 1u);
}

TEST_F(DosView, FolderChangesAreSeenAtTheNextSearch) {
    folder_changes_are_seen();
}

void DosView::folder_changes_are_seen() {
    put(c / "ALT.TXT");
    EXPECT_EQ(list("*.*", 0), std::vector<std::string>{"ALT.TXT"});
    put(c / "neu.txt");
    fs::remove(c / "ALT.TXT");
    EXPECT_EQ(list("*.*", 0), std::vector<std::string>{"NEU.TXT"});
    EXPECT_EQ(dos_resolve("ALT.TXT"), "");
}

TEST_F(DosView, AnInformationFileFindsItsDataFileUnderItsAlias) {
    // What the start-up does: for each X.TVI, look for X.TVD.
    put(c / "Brief an Anton.tvd");
    put(c / "Brief an Anton.tvi");
    put(c / "Brief an Anna.tvi");  // its data file is gone
    put(c / "Brief an Berta.txt");
    put(c / "Brief an Berta.txi");
    std::set<std::string> lone;
    for (auto& info : list("*.TV?", 0)) {
        if (info.back() != 'I') continue;
        std::string data = info;
        data.back() = 'D';
        if (!dos_searchpath(data.c_str())) lone.insert(dos_resolve(info.c_str()));
    }
    EXPECT_EQ(lone, std::set<std::string>{(c / "Brief an Anna.tvi").string()});
    std::string txt = dos_resolve("BRIEFA~3.TXT");
    EXPECT_EQ(txt, (c / "Brief an Berta.txt").string());
    EXPECT_EQ(dos_resolve("BRIEFA~3.TXI"), (c / "Brief an Berta.txi").string());
}

// A file the view creates joins the cached listing under the name it was
// created under, and every name handed out before keeps naming its host
// file, also where the new name is the 8.3 form of other host names (names
// that differ only in case, which are all shown as aliases): a program's list
// of names must never come to name another file, else deleting an old entry
// would delete the file just made. A fresh reading of the folder (the view
// started anew) names the same host files, each once; it may number the case
// twins afresh, but the names of all other files are those of the listing.
TEST_F(DosView, AFileCreatedThroughTheViewKeepsItsNameAndTheOthersKeepTheirs) {
    struct Case {
        const char* what;
        int others;         // further files in the folder
        int deleted;        // of them deleted through the view before the creation
        bool twin_deleted;  // a file made and one of the two names deleted before
    } cases[] = {
        {"a listing read just now", 0, 0, false},
        {"a listing rebuilt after many deletions", 100, 80, false},
        {"a listing that lost one of the two names", 0, 0, true},
    };
    using Names = std::map<std::string, std::string>;  // DOS name -> host file
    auto names_of = [](const std::vector<std::string>& names) {
        Names m;
        for (auto& n : names) m[n] = dos_resolve(n.c_str());
        return m;
    };
    const std::string made = (c / "BRIEF.TXT").string();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        fs::remove_all(c);
        fs::create_directories(c);
        map("C:" + c.string());
        put(c / "brief.txt", "klein");
        put(c / "Brief.txt", "gross");
        for (int i = 0; i < k.others; ++i) put(c / ("F" + std::to_string(i) + ".TXT"));
        ASSERT_EQ(list("BRIEF*.*", 0), (std::vector<std::string>{"BRIEF~1.TXT", "BRIEF~2.TXT"}));
        for (int i = 0; i < k.deleted; ++i)
            ASSERT_EQ(dos_remove(("F" + std::to_string(i) + ".TXT").c_str()), 0);
        if (k.twin_deleted) {
            { dos_file f = dos_open("NEU.TXT", "wb"); }
            ASSERT_EQ(dos_remove("BRIEF~1.TXT"), 0);
        }
        const Names before = names_of(list("*.*", 0));
        {
            dos_file f = dos_open("BRIEF.TXT", "wb");
            ASSERT_TRUE(f);
            std::fputs("neu", f.get());
        }
        ASSERT_TRUE(fs::exists(made));
        Names expected = before;
        expected["BRIEF.TXT"] = made;
        const Names cached = names_of(list("*.*", 0));
        EXPECT_EQ(cached, expected);

        dos_reset();
        const Names fresh = names_of(list("*.*", 0));
        EXPECT_EQ(fresh.size(), 3u + k.others - k.deleted);
        std::set<std::string> cached_hosts, fresh_hosts;
        for (auto& [n, h] : cached) cached_hosts.insert(h);
        for (auto& [n, h] : fresh) fresh_hosts.insert(h);
        EXPECT_EQ(fresh_hosts, cached_hosts);
        EXPECT_EQ(fresh_hosts.size(), fresh.size());  // one name for each file
        // Only the case twins may be numbered otherwise.
        for (auto& [n, h] : cached) {
            if (n.rfind("BRIEF", 0) == 0) continue;
            EXPECT_EQ(fresh.count(n) ? fresh.at(n) : "", h) << n;
        }
    }
}

// Names handed out keep naming their host files while the view runs, however
// a twin comes into the folder: made through the view (a file received), or
// by another program (the folder read again). Deleting by an old name then
// deletes the file it named; the new file keeps its own name, or the next
// free alias when its 8.3 name is taken. Done with and without the host's watch.
TEST_F(DosView, NamesHandedOutNeverComeToNameANewTwin) {
    names_handed_out_never_name_a_new_twin();
}

void DosView::names_handed_out_never_name_a_new_twin() {
    struct Case {
        const char* what;
        std::vector<std::string> hosts;  // in the folder at first
        std::string twin;                // the host name that comes
        bool through_view;               // made through the view (else by another program)
        std::string twin_dos;            // the DOS name it gets
    } cases[] = {
        {"received beside two twins", {"notiz.txt", "Notiz.txt"}, "NOTIZ.TXT", true, "NOTIZ.TXT"},
        {"made by another program beside two twins",
         {"notiz.txt", "Notiz.txt"},
         "NOTIZ.TXT",
         false,
         "NOTIZ~3.TXT"},
        {"made by another program beside a lone name",
         {"notiz.txt"},
         "Notiz.txt",
         false,
         "NOTIZ~1.TXT"},
        {"made by another program beside a lone upper-case name",
         {"NOTIZ.TXT", "brief an anna.txt"},
         "notiz.txt",
         false,
         "NOTIZ~2.TXT"},  // as a fresh reading numbers it
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        fs::remove_all(c);
        fs::create_directories(c);
        map(mapping);
        for (auto& h : k.hosts) put(c / h, h);
        std::map<std::string, std::string> before;  // DOS name -> host file
        for (auto& n : list("*.*", 0)) before[n] = dos_resolve(n.c_str());
        ASSERT_EQ(before.size(), k.hosts.size());
        if (k.through_view) {
            dos_file f = dos_open(k.twin.c_str(), "wb");
            ASSERT_TRUE(f);
            std::fputs("neu", f.get());
        } else {
            put(c / k.twin, "neu");
        }
        auto names = list("*.*", 0);
        EXPECT_EQ(names.size(), before.size() + 1);
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
        EXPECT_EQ(dos_resolve(k.twin_dos.c_str()), (c / k.twin).string());
        for (auto& [n, h] : before) EXPECT_EQ(dos_resolve(n.c_str()), h) << n;
        for (auto& [n, h] : before) {
            ASSERT_EQ(dos_remove(n.c_str()), 0) << n;
            EXPECT_FALSE(fs::exists(h)) << n;
        }
        dos_file f = dos_open(k.twin_dos.c_str(), "rb");
        ASSERT_TRUE(f);
        EXPECT_EQ(stream_text(f.get()), "neu");
    }
}

// ------------------------------------------------------ search and attributes

TEST_F(DosView, SearchGoesOnWhileTheCallerDeletesAndCreates) {
    for (int i = 0; i < 40; ++i) {
        put(c / ("Alte Notiz " + std::to_string(i) + ".tvi"));
        put(c / ("K" + std::to_string(i) + ".TVI"));
    }
    put(c / "bleibt.txt");
    std::set<std::string> found;
    int created = 0;
    dos_find f;
    for (int r = dos_findfirst("*.TVI", &f, 0); r == 0; r = dos_findnext(&f)) {
        EXPECT_TRUE(found.insert(f.name).second) << f.name << " found twice";
        EXPECT_EQ(dos_remove(f.name), 0) << f.name;
        // A file made during the search is not found by it.
        std::string made = "NEU" + std::to_string(created++) + ".TVI";
        dos_file out = dos_open(made.c_str(), "wb");
        ASSERT_TRUE(out);
    }
    EXPECT_EQ(found.size(), 80u);
    EXPECT_EQ(list("*.*", 0).size(), 81u);  // the 80 new ones and bleibt.txt
    EXPECT_EQ(list("ALTENO~*.TVI", 0).size(), 0u);

    // Deleting files further on in the list: they are skipped, the rest found.
    for (int i = 0; i < 10; ++i) put(c / ("Z" + std::to_string(i) + ".DAT"));
    std::vector<std::string> seen;
    for (int r = dos_findfirst("Z*.DAT", &f, 0); r == 0; r = dos_findnext(&f)) {
        seen.push_back(f.name);
        if (seen.size() == 1) {
            EXPECT_EQ(dos_remove("Z5.DAT"), 0);
            EXPECT_EQ(dos_remove("Z9.DAT"), 0);
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"Z0.DAT", "Z1.DAT", "Z2.DAT", "Z3.DAT", "Z4.DAT",
                                              "Z6.DAT", "Z7.DAT", "Z8.DAT"}));
}

TEST_F(DosView, DeletingOneAliasedFileLeavesTheOtherNamesAsTheyWere) {
    deleting_one_aliased_file_leaves_the_other_names();
}

void DosView::deleting_one_aliased_file_leaves_the_other_names() {
    // A list of names held by the program must still name the same files after
    // each deletion: deleting A~1.TXT must not turn A~3.TXT into A~2.TXT.
    put(c / "A~1.TXT", "echt");
    put(c / "A.TXT", "gross");
    put(c / "a.txt", "klein");
    put(c / "Brief an Anna.tvi", "anna");
    put(c / "Brief an Anton.tvd", "anton");
    auto names = list("*.*", 0);
    ASSERT_EQ(
        std::set<std::string>(names.begin(), names.end()),
        (std::set<std::string>{"A~1.TXT", "A~2.TXT", "A~3.TXT", "BRIEFA~1.TVI", "BRIEFA~2.TVD"}));
    ASSERT_EQ(dos_resolve("A~2.TXT"), (c / "A.TXT").string());
    EXPECT_EQ(dos_remove("A~1.TXT"), 0);
    EXPECT_EQ(dos_remove("A~2.TXT"), 0);
    EXPECT_EQ(dos_remove("BRIEFA~1.TVI"), 0);
    EXPECT_FALSE(fs::exists(c / "A.TXT"));
    EXPECT_TRUE(fs::exists(c / "a.txt"));
    EXPECT_TRUE(fs::exists(c / "Brief an Anton.tvd"));
    names = list("*.*", 0);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"A~3.TXT", "BRIEFA~2.TVD"}));
    dos_file f = dos_open("A~3.TXT", "rb");
    ASSERT_TRUE(f);
    EXPECT_EQ(stream_text(f.get()), "klein");
    // Nor does a file the view makes, also under a name it has deleted.
    for (int round = 0; round < 2; ++round) {
        { dos_file n = dos_open("NEU.TXT", "wb"); }
        names = list("*.*", 0);
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
                  (std::set<std::string>{"A~3.TXT", "BRIEFA~2.TVD", "NEU.TXT"}))
            << "round " << round;
        EXPECT_EQ(dos_remove("NEU.TXT"), 0);
    }
}

TEST_F(DosView, ChangesByOthersRightAfterTheViewsOwnAreSeen) {
    changes_by_others_right_after_the_views_own_are_seen();
}

void DosView::changes_by_others_right_after_the_views_own_are_seen() {
    // Another program changes the folder within the same tick of the host
    // clock as the view's own change: the folder keeps the time stamp of the
    // view's change (set back here, as a coarse clock would leave it).
    auto stamp = [&] {
        struct stat st {};
        stat(c.c_str(), &st);
        return st.st_mtim;
    };
    auto restore = [&](timespec m) {
        timespec times[2] = {{0, UTIME_OMIT}, m};
        ASSERT_EQ(utimensat(AT_FDCWD, c.c_str(), times, 0), 0);
    };
    for (int round = 0; round < 5; ++round) {
        std::string own = "EIGEN" + std::to_string(round) + ".TXT";
        std::string other = "FREMD" + std::to_string(round) + ".TXT";
        { dos_file f = dos_open(own.c_str(), "wb"); }
        timespec m = stamp();
        put(c / other);
        restore(m);
        auto names = list("*.*", 0);
        EXPECT_NE(std::find(names.begin(), names.end(), own), names.end()) << own;
        EXPECT_NE(std::find(names.begin(), names.end(), other), names.end()) << other;

        EXPECT_EQ(dos_remove(own.c_str()), 0);
        m = stamp();
        fs::remove(c / other);
        put(c / own);  // another program makes the name again
        restore(m);
        EXPECT_FALSE(dos_resolve(own.c_str()).empty()) << own;
        EXPECT_TRUE(dos_resolve(other.c_str()).empty()) << other;
        fs::remove(c / own);
    }
    EXPECT_TRUE(list("*.*", 0).empty());
}

// Runs `body` in a child process whose view can watch no folder: the host
// gives it no inotify instance (their limit is 0 in a user namespace of the
// child's own), as when other programs have used them all up. The view then
// relies on each folder's time stamp and a second reading of its names.
void DosView::without_a_watch(const std::function<void()>& body) {
    const int code = testsupport::exit_code_in_copy([&] {
        const std::string uid = std::to_string(getuid()), gid = std::to_string(getgid());
        auto put_text = [](const char* file, const std::string& text) {
            int fd = open(file, O_WRONLY | O_CLOEXEC);
            bool ok =
                fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            if (fd >= 0) close(fd);
            return ok;
        };
        if (unshare(CLONE_NEWUSER) != 0 || !put_text("/proc/self/setgroups", "deny") ||
            !put_text("/proc/self/uid_map", "0 " + uid + " 1") ||
            !put_text("/proc/self/gid_map", "0 " + gid + " 1") ||
            !put_text("/proc/sys/user/max_inotify_instances", "0"))
            return 77;
        if (int fd = inotify_init1(IN_CLOEXEC); fd >= 0) return 78;
        map(mapping);  // a view of its own
        body();
        std::fflush(stdout);
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    ASSERT_GE(code, 0);
    if (code == 77) GTEST_SKIP() << "no user namespace with its own limits here";
    ASSERT_NE(code, 78) << "the host still gives an inotify instance";
    EXPECT_EQ(code, 0) << "failed without a watch (the child's failures above)";
}

// Without a watch the view sees the same changes, and keeps the names of the
// entries after its own deletions, as with one.
TEST_F(DosView, WithoutAWatchChangesAreSeenAndNamesStayTheSame) {
    struct Case {
        const char* what;
        std::function<void()> body;
    } cases[] = {
        {"changes by others", [this] { folder_changes_are_seen(); }},
        {"names after deletions", [this] { deleting_one_aliased_file_leaves_the_other_names(); }},
        {"changes by others right after the view's own",
         [this] { changes_by_others_right_after_the_views_own_are_seen(); }},
        {"names handed out and a new twin", [this] { names_handed_out_never_name_a_new_twin(); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        fs::remove_all(c);
        fs::create_directories(c);
        without_a_watch(k.body);
        if (IsSkipped()) return;
    }
}

TEST_F(DosView, AttributeMask) {
    put(c / "sub" / "a.txt");
    put(c / "sub" / ".hid");
    fs::create_directories(c / "sub" / "dir");
    fs::create_directories(c / "sub" / ".hdir");
    ASSERT_EQ(mkfifo((c / "sub" / "pipe").c_str(), 0600), 0);
    ASSERT_EQ(dos_chdir("SUB"), 0);
    using V = std::vector<std::string>;
    struct Case {
        int mask;
        V names;
    };
    const Case cases[] = {
        {0, {"A.TXT"}},
        {FA_ARCH, {"A.TXT"}},
        {FA_RDONLY, {"A.TXT"}},
        {FA_DIREC, {".", "..", "A.TXT", "DIR"}},
        {FA_HIDDEN, {"A.TXT", "HID~1"}},
        {FA_HIDDEN | FA_ARCH, {"A.TXT", "HID~1"}},
        {FA_HIDDEN | FA_DIREC, {".", "..", "HDIR~1", "HID~1", "A.TXT", "DIR"}},
        {FA_SYSTEM, {"A.TXT", "PIPE"}},
    };
    for (auto& cs : cases) {
        auto got = list("*.*", cs.mask);
        auto want = cs.names;
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << "mask " << cs.mask;
    }
    // A hidden file is not found even when named exactly.
    EXPECT_TRUE(list("HID~1", FA_DIREC).empty());
    // Root folders have no "." and "..".
    EXPECT_EQ(list("\\*.*", FA_DIREC), V{"SUB"});
}

TEST_F(DosView, EntryFields) {
    put(c / "brief.txt", std::string(1234, 'b'));
    put(c / "fest.txt");
    fs::permissions(c / "fest.txt", fs::perms::owner_read | fs::perms::group_read);
    struct tm tm {};
    tm.tm_year = 2000 - 1900, tm.tm_mon = 11, tm.tm_mday = 24, tm.tm_hour = 12, tm.tm_isdst = -1;
    timespec times[2] = {{mktime(&tm), 0}, {mktime(&tm), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (c / "brief.txt").c_str(), times, 0), 0);

    dos_find f;
    ASSERT_EQ(dos_findfirst("BRIEF.TXT", &f, 0), 0);
    EXPECT_STREQ(f.name, "BRIEF.TXT");
    EXPECT_EQ(f.attrib, FA_ARCH);
    EXPECT_EQ(f.size, 1234u);
    EXPECT_EQ(f.date, (20 << 9) | (12 << 5) | 24);
    EXPECT_EQ(f.time, 12 << 11);
    EXPECT_NE(dos_findnext(&f), 0);
    EXPECT_EQ(dos_errno, DOS_ENOMORE);

    ASSERT_EQ(dos_findfirst("fest.*", &f, 0), 0);
    EXPECT_EQ(f.attrib, FA_ARCH | FA_RDONLY);
    EXPECT_EQ(dos_getattr("FEST.TXT"), FA_ARCH | FA_RDONLY);
}

TEST_F(DosView, PatternsWithAFolderOrDrive) {
    put(c / "texte" / "a.txt");
    put(c / "texte" / "b.doc");
    put(d / "x.doc");
    put(c / "top.txt");
    using V = std::vector<std::string>;
    EXPECT_EQ(list("TEXTE\\*.TXT", 0), V{"A.TXT"});
    EXPECT_EQ(list("c:\\texte\\*.doc", 0), V{"B.DOC"});
    EXPECT_EQ(list("D:*.*", 0), V{"X.DOC"});
    ASSERT_EQ(dos_chdir("TEXTE"), 0);
    EXPECT_EQ(list("..\\*.TXT", 0), V{"TOP.TXT"});
    EXPECT_NE(dos_findfirst("NIRGENDS\\*.*", nullptr, 0), 0);
    dos_find f;
    EXPECT_NE(dos_findfirst("NIRGENDS\\*.*", &f, 0), 0);
    EXPECT_NE(dos_findfirst("Q:*.*", &f, 0), 0);
    EXPECT_EQ(dos_errno, DOS_EDRIVE);
    EXPECT_NE(dos_findfirst("*.XYZ", &f, 0), 0);
    EXPECT_EQ(dos_errno, DOS_ENOMORE);
}

TEST_F(DosView, SymlinkLoopsAndDanglingLinksAreHarmless) {
    fs::create_directories(c / "a");
    fs::create_directory_symlink(c, c / "a" / "loop");
    fs::create_symlink(c / "gone", c / "dangling");
    ASSERT_EQ(dos_chdir("A"), 0);
    auto names = list("*.*", FA_DIREC | FA_HIDDEN | FA_SYSTEM);
    EXPECT_NE(std::find(names.begin(), names.end(), "LOOP"), names.end());
    // Following the loop ends at DOS's path limit.
    int depth = 0;
    while (dos_chdir("LOOP\\A") == 0 && depth < 100) ++depth;
    EXPECT_LT(depth, 100);
    EXPECT_LE(cwd().size() + 1, DOS_MAXDIR);
    ASSERT_EQ(dos_chdir("\\"), 0);
    EXPECT_EQ(list("DANGLING", 0), std::vector<std::string>{});  // not an ordinary file
    EXPECT_EQ(dos_fopen("DANGLING", "rb"), nullptr);
}

// ----------------------------------------------------------- drives

TEST_F(DosView, StartDriveAndFolderAreThoseOfTheHostWorkingDirectory) {
    fs::create_directories(d / "Sub" / "Deeper");
    fs::create_directories(c / "d2");
    struct Case {
        std::string drives;
        fs::path cwd;
        std::string want;
    };
    const Case cases[] = {
        {"C:" + c.string() + ",D:" + d.string(), d / "Sub" / "Deeper", "D:\\SUB\\DEEPER"},
        {"C:" + tmp.string() + ",D:" + d.string(), d / "Sub", "D:\\SUB"},  // deepest wins
        {"D:" + d.string() + ",C:" + tmp.string(), d / "Sub", "D:\\SUB"},
        {"C:" + c.string() + ",D:" + d.string(), c / "d2", "C:\\D2"},
        {"F:" + c.string() + ",D:" + d.string(), "/", "D:\\"},  // outside: first drive
        {"c:" + c.string() + "/", c, "C:\\"},                   // lower case, trailing '/'
        {"garbage,,X", c, "<error>"},  // nothing usable: no drive at all, never the host root
    };
    for (auto& cs : cases) {
        map(cs.drives, cs.cwd);
        EXPECT_EQ(cwd(), cs.want) << cs.drives << " in " << cs.cwd;
    }
    EXPECT_EQ(dos_resolve("C:\\"), "");
    unsetenv("TIVOX_DRIVES");
    ASSERT_EQ(chdir(c.c_str()), 0);
    dos_reset();
    EXPECT_EQ(dos_getdisk(), 2);
    EXPECT_EQ(dos_resolve("C:\\"), "/");
    EXPECT_EQ(dos_resolve(cwd().c_str()), c);
}

TEST_F(DosView, UnmappedAndUnreadableDrives) {
    EXPECT_TRUE(dos_drive_mapped(3));
    EXPECT_FALSE(dos_drive_mapped(5));
    EXPECT_EQ(dos_setdisk(5), DOS_DRIVES);
    EXPECT_EQ(dos_getdisk(), 2);  // F: has no mapping
    dos_setdisk(25 + 10);
    EXPECT_EQ(dos_getdisk(), 2);
    char buf[DOS_MAXDIR];
    EXPECT_NE(dos_getcurdir(5, buf, sizeof buf), 0);
    EXPECT_EQ(dos_errno, DOS_EDRIVE);

    // E: is mapped to a folder that is not there: a drive without a medium.
    EXPECT_FALSE(dos_drive_ready(4));
    dos_setdisk(4);
    EXPECT_EQ(dos_getdisk(), 4);
    dos_errno = 0;
    EXPECT_NE(dos_getcwd(buf, sizeof buf), 0);
    EXPECT_EQ(dos_errno, DOS_ENOTREADY);
    EXPECT_STREQ(buf, "");
    dos_dfree df;
    EXPECT_NE(dos_getdfree(-1, &df), 0);
    dos_find f;
    EXPECT_NE(dos_findfirst("*.*", &f, FA_DIREC), 0);
}

TEST_F(DosView, FolderThatCannotBeRead) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads every folder";
    fs::create_directories(c / "zu");
    put(c / "zu" / "a.txt");
    fs::permissions(c / "zu", fs::perms::none);
    EXPECT_NE(dos_chdir("ZU"), 0);
    EXPECT_EQ(cwd(), "C:\\");
    dos_find f;
    EXPECT_NE(dos_findfirst("ZU\\*.*", &f, 0), 0);
    map("C:" + c.string() + ",D:" + (c / "zu").string());
    EXPECT_FALSE(dos_drive_ready(3));
    fs::permissions(c / "zu", fs::perms::owner_all);
}

TEST_F(DosView, EachDriveKeepsItsOwnCurrentDirectory) {
    fs::create_directories(c / "a");
    fs::create_directories(c / "b");
    fs::create_directories(d / "x");
    ASSERT_EQ(dos_chdir("A"), 0);
    dos_setdisk(3);
    ASSERT_EQ(dos_getdisk(), 3);
    ASSERT_EQ(dos_chdir("\\X"), 0);
    char buf[DOS_MAXDIR];
    ASSERT_EQ(dos_getcurdir(2, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "C:\\A");
    EXPECT_EQ(cwd(), "D:\\X");
    // A path with a drive letter changes that drive's folder, not the drive.
    ASSERT_EQ(dos_chdir("C:\\B"), 0);
    EXPECT_EQ(dos_getdisk(), 3);
    ASSERT_EQ(dos_getcurdir(2, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "C:\\B");
    dos_setdisk(2);
    EXPECT_EQ(cwd(), "C:\\B");
}

TEST_F(DosView, CurrentDirectoryNeverLongerThanDosAllows) {
    // Seven levels of eight letters: "C:\" + 7 * 9 - 1 = 65 characters, the
    // most that fits 66 bytes with the terminator.
    fs::path p = c;
    std::string want = "C:";
    for (int i = 0; i < 8; ++i) {
        p /= std::string(8, static_cast<char>('A' + i));
        want += "\\" + std::string(8, static_cast<char>('A' + i));
    }
    fs::create_directories(p);
    for (int i = 0; i < 7; ++i)
        ASSERT_EQ(dos_chdir(std::string(8, static_cast<char>('A' + i)).c_str()), 0) << i;
    EXPECT_EQ(cwd().size(), 65u);
    EXPECT_NE(dos_chdir("HHHHHHHH"), 0);  // one level more: refused
    EXPECT_EQ(dos_errno, DOS_ENOPATH);
    EXPECT_EQ(cwd(), want.substr(0, 65));

    // A too small buffer gets nothing written past its end.
    char buf[40 + 8];
    std::memset(buf, '#', sizeof buf);
    EXPECT_NE(dos_getcwd(buf, 40), 0);
    EXPECT_EQ(buf[0], 0);
    for (std::size_t i = 40; i < sizeof buf; ++i) EXPECT_EQ(buf[i], '#');

    // Started deeper than DOS can name: the deepest folder that fits.
    map("C:" + c.string(), p);
    EXPECT_EQ(cwd(), want.substr(0, 65));
}

// ------------------------------------------------------- files

TEST_F(DosView, DeleteRefusesReadOnlyUntilTheArchiveAttributeIsSet) {
    put(c / "fest.txt");
    put(c / "Langer Name.txt");
    fs::create_directories(c / "ordner");
    fs::permissions(c / "fest.txt", fs::perms::owner_read);
    EXPECT_NE(dos_remove("FEST.TXT"), 0);
    EXPECT_EQ(dos_errno, DOS_EACCES);
    EXPECT_TRUE(fs::exists(c / "fest.txt"));
    EXPECT_EQ(dos_fopen("FEST.TXT", "wb"), nullptr);  // nor written

    ASSERT_EQ(dos_setattr("fest.txt", FA_ARCH), 0);
    EXPECT_EQ(dos_getattr("FEST.TXT"), FA_ARCH);
    EXPECT_EQ(dos_remove("FEST.TXT"), 0);
    EXPECT_FALSE(fs::exists(c / "fest.txt"));

    EXPECT_EQ(dos_remove("LANGER~1.TXT"), 0);
    EXPECT_FALSE(fs::exists(c / "Langer Name.txt"));
    EXPECT_NE(dos_remove("ORDNER"), 0);
    EXPECT_NE(dos_remove("NIRGENDS.TXT"), 0);
    EXPECT_EQ(dos_errno, DOS_ENOENT);
    EXPECT_TRUE(list("*.*", 0).empty());

    put(c / "los.txt");
    ASSERT_EQ(dos_setattr("LOS.TXT", FA_RDONLY | FA_ARCH), 0);
    EXPECT_NE(dos_remove("LOS.TXT"), 0);
}

TEST_F(DosView, CreatedNamesAreUpperCaseAndNeverOverwriteAnotherEntry) {
    {
        dos_file f = dos_open("neu.txt", "wb");
        ASSERT_TRUE(f);
        std::fputs("abc", f.get());
    }
    EXPECT_TRUE(fs::exists(c / "NEU.TXT"));
    EXPECT_EQ(list("*.*", 0), std::vector<std::string>{"NEU.TXT"});  // seen at once
    {
        dos_file f = dos_open("ABC     .TVD", "wb");  // blank-padded 8.3 form
        ASSERT_TRUE(f);
    }
    EXPECT_TRUE(fs::exists(c / "ABC.TVD"));
    {
        dos_file f = dos_open("größe.txt"_cp, "wb");
        ASSERT_TRUE(f);
    }
    EXPECT_TRUE(fs::exists(testsupport::u8path(c, "GRÖßE.TXT")));

    // Two host names differing in case are shown as aliases; creating the
    // plain name must not empty either of them.
    put(c / "a.txt", "klein");
    put(c / "A.TXT", "gross");
    EXPECT_EQ(dos_fopen("A.TXT", "wb"), nullptr);
    std::ifstream lower(c / "a.txt"), upper(c / "A.TXT");
    std::string l, u;
    lower >> l;
    upper >> u;
    EXPECT_EQ(l, "klein");
    EXPECT_EQ(u, "gross");

    EXPECT_EQ(dos_fopen("A*.TXT", "wb"), nullptr);
    EXPECT_EQ(dos_fopen("NIRGENDS\\X.TXT", "wb"), nullptr);
    EXPECT_EQ(dos_fopen("FEHLT.TXT", "rb"), nullptr);
    EXPECT_EQ(dos_errno, DOS_ENOENT);

    // Raw bytes, positioning: the update mode patches in place.
    {
        dos_file f = dos_open("NEU.TXT", "r+b");
        ASSERT_TRUE(f);
        std::fseek(f.get(), 1, SEEK_SET);
        std::fputc('\r', f.get());
    }
    dos_file f = dos_open("neu.txt", "rb");
    ASSERT_TRUE(f);
    EXPECT_EQ(stream_text(f.get()), "a\rc");
}

TEST_F(DosView, PipesAndDevicesAreNotOpened) {
    ASSERT_EQ(mkfifo((c / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(dos_fopen("PIPE", "rb"), nullptr);  // would wait for ever
    EXPECT_EQ(dos_errno, DOS_EACCES);
}

TEST_F(DosView, FreeSpaceNeverWrapsA32BitCount) {
    dos_dfree df;
    ASSERT_EQ(dos_getdfree(-1, &df), 0);
    uint64_t avail = uint64_t(df.avail_clusters) * df.sectors_per_cluster * df.bytes_per_sector;
    uint64_t total = uint64_t(df.total_clusters) * df.sectors_per_cluster * df.bytes_per_sector;
    EXPECT_LT(avail + 1023, 0x80000000ull);
    EXPECT_LT(total + 1023, 0x80000000ull);
    EXPECT_LE(avail, total);
    struct statvfs vfs;
    ASSERT_EQ(statvfs(c.c_str(), &vfs), 0);
    uint64_t host = uint64_t(vfs.f_bavail) * vfs.f_frsize;
    if (host >= 0x7FFFFC00ull)
        EXPECT_EQ(avail, 0x7FFFFC00ull);  // held at the cap
    else
        EXPECT_LE(avail, host);
    dos_dfree dd;
    EXPECT_EQ(dos_getdfree(3, &dd), 0);
    EXPECT_NE(dos_getdfree(5, &dd), 0);
}

TEST_F(DosView, TodaysDate) {
    time_t t = time(nullptr);
    struct tm tm {};
    localtime_r(&t, &tm);
    dos_date dd;
    dos_getdate(&dd);
    EXPECT_EQ(dd.year, tm.tm_year + 1900);
    EXPECT_EQ(dd.month, tm.tm_mon + 1);
    EXPECT_EQ(dd.day, tm.tm_mday);
}

TEST_F(DosView, PathSearchLooksInTheCurrentFolderThenInPath) {
    put(c / "hier.tvd");
    put(tmp / "bin" / "dort.tvd");
    setenv("PATH", ("/nonexistent::relative:" + (tmp / "bin").string()).c_str(), 1);
    const char* p = dos_searchpath("HIER.TVD");
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "C:\\HIER.TVD");
    p = dos_searchpath("dort.tvd");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p), (tmp / "bin" / "dort.tvd").string());  // outside every drive
    EXPECT_EQ(dos_searchpath("WEG.TVD"), nullptr);
    EXPECT_EQ(dos_searchpath(""), nullptr);
    // Another program changes a PATH folder: seen at the next search.
    put(tmp / "bin" / "neu.tvd");
    EXPECT_NE(dos_searchpath("NEU.TVD"), nullptr);
    fs::remove(tmp / "bin" / "dort.tvd");
    EXPECT_EQ(dos_searchpath("DORT.TVD"), nullptr);
}

// ----------------------------------------------- command interpreter

TEST_F(DosView, CdLines) {
    fs::create_directories(c / "texte" / "sub");
    fs::create_directories(testsupport::u8path(c, "Größe"));
    fs::create_directories(d / "x");
    const std::string bad = "\n\rUngültiges Verzeichnis"_cp;
    struct Case {
        const char* start;
        std::string line;
        const char* after;
        std::string output;
    };
    const Case cases[] = {
        {"\\TEXTE\\SUB", "cd ..", "C:\\TEXTE", ""},
        {"\\TEXTE\\SUB", "cd..", "C:\\TEXTE", ""},
        {"\\TEXTE\\SUB", "CD ..\\..", "C:\\", ""},
        {"\\TEXTE\\SUB", "cd \\", "C:\\", ""},
        {"\\TEXTE\\SUB", "cd\\", "C:\\", ""},
        {"\\", "cd texte", "C:\\TEXTE", ""},
        {"\\", "  CD TEXTE  ", "C:\\TEXTE", ""},
        {"\\", "chdir texte\\sub", "C:\\TEXTE\\SUB", ""},
        {"\\", "cd \\texte\\sub\\", "C:\\TEXTE\\SUB", ""},
        {"\\TEXTE", "cd /texte/sub", "C:\\TEXTE\\SUB", ""},
        {"\\", "cd größe"_cp, "C:\\GRÖßE"_cp, ""},
        {"\\TEXTE", "cd", "C:\\TEXTE", "\n\rC:\\TEXTE"},
        {"\\TEXTE", "cd d:", "C:\\TEXTE", "\n\rD:\\"},
        {"\\TEXTE", "cd nirgends", "C:\\TEXTE", bad},
        {"\\TEXTE", "cd \\texte\\nirgends", "C:\\TEXTE", bad},
        {"\\", "cd ..", "C:\\", bad},  // the root has no parent
        {"\\", "cd *.*", "C:\\", bad},
        {"\\", "cd q:\\", "C:\\", bad},
    };
    for (auto& cs : cases) {
        ASSERT_EQ(dos_chdir(cs.start), 0) << cs.start;
        console_out.clear();
        EXPECT_EQ(dos_system(cs.line.c_str()), 0) << cs.line;
        EXPECT_EQ(cwd(), cs.after) << cs.line;
        EXPECT_EQ(console_out, cs.output) << cs.line;
    }
}

TEST_F(DosView, DriveLines) {
    const std::string bad = "\n\rUngültige Laufwerksangabe"_cp;
    struct Case {
        const char* line;
        int drive;
        std::string output;
    };
    const Case cases[] = {
        {"d:", 3, ""}, {"C:", 2, ""}, {"D:", 3, ""}, {"q:", 3, bad}, {"e:", 3, bad},
    };
    for (auto& cs : cases) {
        console_out.clear();
        EXPECT_EQ(dos_system(cs.line), 0) << cs.line;
        EXPECT_EQ(dos_getdisk(), cs.drive) << cs.line;
        EXPECT_EQ(console_out, cs.output) << cs.line;
    }
}

TEST_F(DosView, AnythingElseIsRefusedAndNeverReachesAShell) {
    put(c / "bleibt.txt");
    fs::create_directories(c / "texte");
    const char* lines[] = {
        "dir", "del *.*", "rm -rf " /* path */, "echo x > made",          "cdtexte", "ncd",
        "",    "c:\\",    "format c:",          "cd texte; rm bleibt.txt" /* one path name */};
    std::string rm = std::string("rm -rf ") + c.string();
    for (const char* line : lines) {
        std::string l = line;
        if (l == "rm -rf ") l = rm;
        int status = dos_system(l.c_str());
        if (l.rfind("cd ", 0) == 0)
            EXPECT_EQ(status, 0) << l;  // a cd line with a path that is not there
        else
            EXPECT_NE(status, 0) << l;
        EXPECT_EQ(cwd(), "C:\\") << l;
    }
    EXPECT_TRUE(fs::exists(c / "bleibt.txt"));
    EXPECT_FALSE(fs::exists(c / "made"));
    EXPECT_FALSE(fs::exists(c / "texte; rm bleibt.txt"));
}

TEST_F(DosView, NcdFindsTheShallowestFolderOfThatName) {
    fs::create_directories(c / "a" / "b" / "ziel");
    fs::create_directories(c / "z" / "Ziel");
    fs::create_directories(c / ".versteckt" / "ziel");
    fs::create_directories(c / "a" / "tief");
    fs::create_directory_symlink(c, c / "a" / "schleife");    // a loop
    fs::create_directory_symlink(c / "a" / "b", c / "kurz");  // linked: not entered
    fs::create_directories(d / "ziel");
    struct Case {
        const char* line;
        const char* after;
        std::string output;
    };
    const std::string bad = "\n\rUngültiges Verzeichnis"_cp;
    const Case cases[] = {
        {"ncd ziel", "C:\\Z\\ZIEL", ""}, {"NCD TIEF", "C:\\A\\TIEF", ""}, {"ncd b", "C:\\A\\B", ""},
        {"ncd fehlt", "C:\\A\\B", bad},  // the whole tree, loop included, then stop
        {"ncd a\\b", "C:\\A\\B", bad},
    };
    for (auto& cs : cases) {
        console_out.clear();
        EXPECT_EQ(dos_system(cs.line), 0) << cs.line;
        EXPECT_EQ(cwd(), cs.after) << cs.line;
        EXPECT_EQ(console_out, cs.output) << cs.line;
    }
    // Only the current drive is searched.
    dos_setdisk(3);
    EXPECT_EQ(dos_system("ncd ziel"), 0);
    EXPECT_EQ(cwd(), "D:\\ZIEL");
}

}  // namespace

// The full-disk hook: the bytes that reach the host file are exactly those
// before the limit; the failing write reports ENOSPC, and closing reports it.
TEST_F(DosView, InjectedWriteFailureStopsAtTheLimitAsOnAFullDisk) {
    struct Case {
        const char* mode;
        std::string before;  // content of the file before it is opened ("" : new)
        long long limit;
        std::size_t chunk;  // bytes per fwrite, each flushed at once; 0: all, flushed by fclose
        std::string kept;   // content afterwards
    };
    const std::string ten = "0123456789";
    const Case cases[] = {
        {"wb", "", 0, 4, ""},
        {"wb", "", 6, 4, "012345"},
        {"wb", "", 8, 4, "01234567"},
        {"wb", "old", 3, 10, "012"},
        {"ab", "old", 5, 2, "old01234"},
        {"r+b", "abcdefghijkl", 4, 3, "0123efghijkl"},
        {"wb", "", 100, 5, ten},
        {"wb", "", 7, 0, "0123456"},
        {"wb", "", 10, 0, ten},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.mode) + " limit " + std::to_string(k.limit));
        fs::remove(c / "OUT.BIN");
        if (!k.before.empty()) put(c / "OUT.BIN", k.before);
        dos_inject_write_failure(k.limit);
        FILE* f = dos_fopen("OUT.BIN", k.mode);
        ASSERT_NE(f, nullptr);
        bool failed = false;
        if (k.chunk == 0) {
            ASSERT_EQ(std::fwrite(ten.data(), 1, ten.size(), f), ten.size());
            errno = 0;
            failed = std::fclose(f) != 0;
            if (failed) {
                EXPECT_EQ(errno, ENOSPC);
            }
        } else {
            for (std::size_t at = 0; at < ten.size() && !failed; at += k.chunk) {
                std::size_t n = std::min(k.chunk, ten.size() - at);
                errno = 0;
                if (std::fwrite(ten.data() + at, 1, n, f) != n || std::fflush(f) != 0) {
                    failed = true;
                    EXPECT_EQ(errno, ENOSPC);
                }
            }
            std::fclose(f);
        }
        EXPECT_EQ(failed, k.limit < 10);
        std::ifstream in(c / "OUT.BIN", std::ios::binary);
        std::string got((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(got, k.kept);
    }
    dos_inject_write_failure(-1);
}

// The budget is shared by every armed file; disarming, or dos_reset, ends it,
// also for files already open; files opened while disarmed are not touched.
TEST_F(DosView, InjectedWriteFailureIsSharedAndEndsWhenDisarmed) {
    dos_file plain = dos_open("PLAIN.BIN", "wb");
    dos_inject_write_failure(5);
    dos_file a = dos_open("A.BIN", "wb");
    dos_file b = dos_open("B.BIN", "wb");
    dos_file r = dos_open("PLAIN.BIN", "rb");
    ASSERT_TRUE(plain && a && b && r);
    auto put_now = [](FILE* f, const char* s) {
        return std::fwrite(s, 1, std::strlen(s), f) == std::strlen(s) && std::fflush(f) == 0;
    };
    EXPECT_TRUE(put_now(a.get(), "abc"));
    EXPECT_FALSE(put_now(b.get(), "def"));  // the budget ends inside
    EXPECT_FALSE(put_now(a.get(), "g"));
    EXPECT_TRUE(put_now(plain.get(), "0123456789"));
    dos_inject_write_failure(-1);
    std::clearerr(a.get());
    EXPECT_TRUE(put_now(a.get(), "h"));
    dos_inject_write_failure(0);
    dos_reset();
    dos_file c2 = dos_open("C.BIN", "wb");
    ASSERT_TRUE(c2);
    EXPECT_TRUE(put_now(c2.get(), "xyz"));
    a.reset();
    b.reset();
    std::ifstream ia(c / "A.BIN", std::ios::binary), ib(c / "B.BIN", std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(ia)), {}), "abch");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(ib)), {}), "de");
}

// ------------------------------------------------------------- boundaries

TEST_F(DosView, DriveSettingsThatCannotBeUsedAreReported) {
    put(tmp / "datei");
    const std::string cs = c.string(), ds = d.string();
    struct Case {
        std::string setting;
        std::string entry;  // named in the report; "" : the setting is fine
        std::string says;   // part of the message
        bool c_mapped;
    };
    const Case cases[] = {
        {"C:" + cs + ",D:" + ds, "", "", true},
        {" c:" + cs + "/,,D:" + ds, "", "", true},  // blanks, lower case, empty entries
        {"C:relative/dir", "C:relative/dir", "ist ungültig", false},
        {"/tmp", "/tmp", "ist ungültig", false},
        {"1:/tmp", "1:/tmp", "ist ungültig", false},
        {"C:", "C:", "ist ungültig", false},
        {",,,", ",,,", "nennt kein Laufwerk", false},
        {"C:/nonexistent/tivox", "/nonexistent/tivox", "existiert nicht", true},
        {"C:" + cs + ",D:relative", "D:relative", "ist ungültig", true},
        {"C:" + (tmp / "datei").string(), (tmp / "datei").string(), "ist kein Ordner", true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.setting);
        map(k.setting);
        dos_drive_check check = dos_check_drives();
        EXPECT_EQ(check.ok, k.entry.empty());
        EXPECT_EQ(check.entry, k.entry);
        EXPECT_NE(check.message.find(k.says), std::string::npos) << check.message;
        if (!k.entry.empty()) {
            EXPECT_EQ(check.message.rfind("TIVOX_DRIVES", 0), 0u) << check.message;
            EXPECT_NE(check.message.find(k.entry), std::string::npos) << check.message;
        }
        EXPECT_EQ(dos_drive_mapped(2), k.c_mapped);
        EXPECT_NE(dos_resolve("C:\\"), "/");  // never the host's root in place of a setting
        if (!k.c_mapped) {
            EXPECT_NE(dos_chdir("C:\\"), 0);
            EXPECT_EQ(dos_errno, DOS_EDRIVE);
            EXPECT_EQ(dos_fopen("C:\\X.TXT", "wb"), nullptr);
        }
    }
    EXPECT_EQ(dos_check_drives().message,
              "TIVOX_DRIVES: „" + (tmp / "datei").string() + "“ für Laufwerk C: ist kein Ordner")
        << "(message of the last case)";
    map("C:/nonexistent/tivox");
    EXPECT_EQ(dos_check_drives().message,
              "TIVOX_DRIVES: Der Ordner „/nonexistent/tivox“ für Laufwerk C: existiert nicht");
    unsetenv("TIVOX_DRIVES");
    dos_reset();
    EXPECT_TRUE(dos_check_drives().ok);
    EXPECT_EQ(dos_resolve("C:\\"), "/");
}

// A mapped folder is a boundary: a link that leads out of every mapped folder
// is neither entered, listed as a folder, opened, changed nor deleted; links
// within stay usable. With the host's root as C: nothing is outside.
TEST_F(DosView, LinksOutOfTheMappedFoldersAreClosed) {
    const fs::path out = tmp / "outside";
    put(out / "secret.txt", "geheim");
    put(out / "sub" / "ziel" / "x.txt");
    put(c / "echt.txt", "echt");
    put(d / "drin" / "y.txt");
    fs::create_directory_symlink(out, c / "aussen");
    fs::create_symlink(out / "secret.txt", c / "geheim.txt");
    fs::create_symlink("../outside/secret.txt", c / "relativ.txt");
    fs::create_directory_symlink("../../../" + out.relative_path().string(), c / "umweg");
    fs::create_directory_symlink(d, c / "innen");  // another mapped drive: inside
    fs::create_symlink(c / "echt.txt", c / "nah.txt");
    map("C:" + c.string() + ",D:" + d.string());
    ASSERT_TRUE(dos_check_drives().ok) << dos_check_drives().message;

    auto visible = list("*.*", FA_DIREC);
    std::set<std::string> shown(visible.begin(), visible.end());
    EXPECT_EQ(shown, (std::set<std::string>{"ECHT.TXT", "INNEN", "NAH.TXT"}));
    for (const char* name : {"AUSSEN", "GEHEIM.TXT", "RELATIV.TXT", "UMWEG"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(dos_getattr(name), FA_SYSTEM);
        EXPECT_NE(dos_chdir(name), 0);
        EXPECT_EQ(dos_fopen(name, "rb"), nullptr);
        EXPECT_EQ(dos_errno, DOS_EACCES);
        EXPECT_EQ(dos_fopen(name, "r+b"), nullptr);
        EXPECT_EQ(dos_resolve(name), "");
        EXPECT_NE(dos_remove(name), 0);
        EXPECT_NE(dos_setattr(name, FA_RDONLY), 0);
        EXPECT_EQ(dos_filesize(name), -1);
    }
    EXPECT_TRUE(fs::is_symlink(c / "geheim.txt"));
    EXPECT_EQ(fs::status(out / "secret.txt").permissions() & fs::perms::owner_write,
              fs::perms::owner_write);
    console_out.clear();
    EXPECT_EQ(dos_system("cd aussen"), 0);
    EXPECT_EQ(console_out, "\n\rUngültiges Verzeichnis"_cp);
    EXPECT_EQ(dos_system("cd umweg\\sub"), 0);
    EXPECT_EQ(cwd(), "C:\\");
    EXPECT_EQ(dos_system("ncd ziel"), 0);
    EXPECT_EQ(cwd(), "C:\\");
    EXPECT_EQ(dos_findfirst("AUSSEN\\*.*", nullptr, 0), -1);
    dos_find f;
    EXPECT_NE(dos_findfirst("AUSSEN\\*.*", &f, 0), 0);

    // Within the mapped folders links work as before.
    dos_file nah = dos_open("NAH.TXT", "rb");
    ASSERT_TRUE(nah);
    EXPECT_EQ(stream_text(nah.get()), "echt");
    EXPECT_EQ(dos_chdir("INNEN\\DRIN"), 0);
    EXPECT_EQ(cwd(), "C:\\INNEN\\DRIN");

    // No setting: C: is the host's root, and the links are ordinary.
    unsetenv("TIVOX_DRIVES");
    ASSERT_EQ(chdir(c.c_str()), 0);
    dos_reset();
    dos_file g = dos_open("GEHEIM.TXT", "rb");
    ASSERT_TRUE(g);
    EXPECT_EQ(stream_text(g.get()), "geheim");
    EXPECT_EQ(dos_chdir("AUSSEN"), 0);
}

// No read of a host file may wait: files of pseudo file systems are left
// out (a link into one, or a mapped folder on one), like FIFOs and devices.
TEST_F(DosView, FilesOfPseudoFileSystemsAreNeverOpened) {
    if (!fs::exists("/proc/self/status")) GTEST_SKIP() << "no /proc";
    fs::create_symlink("/proc/self/status", c / "status");
    fs::create_symlink("/dev/null", c / "null");
    ASSERT_EQ(mkfifo((c / "pipe").c_str(), 0600), 0);
    unsetenv("TIVOX_DRIVES");  // C: = the host's root: /proc is in reach
    ASSERT_EQ(chdir(c.c_str()), 0);
    dos_reset();
    for (const char* name : {"STATUS", "NULL", "PIPE", "C:\\PROC\\SELF\\STATUS"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(dos_getattr(name) & FA_SYSTEM, FA_SYSTEM);
        EXPECT_EQ(dos_fopen(name, "rb"), nullptr);
        EXPECT_EQ(dos_errno, DOS_EACCES);
        EXPECT_EQ(dos_fopen(name, "wb"), nullptr);
    }
    EXPECT_TRUE(list("STATUS", 0).empty());
    EXPECT_EQ(list("STATUS", FA_SYSTEM).size(), 1u);
    EXPECT_EQ(dos_chdir("C:\\PROC\\SELF"), 0);  // folders can still be entered
}

// Sizes beyond 32 bits are given in full, never wrapped.
TEST_F(DosView, SizesBeyond32BitsAreGivenInFull) {
    struct Case {
        const char* name;
        long long size;
        uint32_t capped;
    };
    const Case cases[] = {
        {"KLEIN.BIN", 1000, 1000},
        {"GRENZE.BIN", 0xFFFFFFFFLL, 0xFFFFFFFFu},
        {"DRUEBER.BIN", 0x100000000LL, 0xFFFFFFFFu},
        {"GROSS.BIN", 0x300000001LL, 0xFFFFFFFFu},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        int fd = ::open((c / k.name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        if (ftruncate(fd, k.size) != 0) {  // sparse: no disk space taken
            ::close(fd);
            GTEST_SKIP() << "no sparse files of that size here";
        }
        ::close(fd);
        dos_find f;
        ASSERT_EQ(dos_findfirst(k.name, &f, 0), 0);
        EXPECT_EQ(f.size, k.capped);
        EXPECT_EQ(f.host_size, static_cast<uint64_t>(k.size));
        EXPECT_EQ(dos_filesize(k.name), k.size);
    }
    EXPECT_EQ(dos_filesize("FEHLT.BIN"), -1);
    EXPECT_EQ(dos_errno, DOS_ENOENT);
    fs::create_directories(c / "ordner");
    EXPECT_EQ(dos_filesize("ORDNER"), -1);
}

// The read-only bit follows the group bits for every group the user is in,
// however many there are (more than 256 here, in a child process).
TEST_F(DosView, ReadOnlyBitHoldsForUsersInManyGroups) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to set the groups";
    std::vector<gid_t> groups;
    for (gid_t g = 50000; g < 50300; ++g) groups.push_back(g);
    const gid_t last = groups.back();
    struct Case {
        const char* name;
        mode_t mode;
        int attrib;
    };
    const Case cases[] = {
        {"GRUPPE.TXT", 0664, FA_ARCH},  // the group may write
        {"NUR.TXT", 0644, FA_ARCH | FA_RDONLY},
    };
    for (const Case& k : cases) {
        put(c / k.name);
        ASSERT_EQ(chown((c / k.name).c_str(), 4321, last), 0);
        ASSERT_EQ(chmod((c / k.name).c_str(), k.mode), 0);
    }
    const int code = testsupport::exit_code_in_copy([&] {
        if (setgroups(groups.size(), groups.data()) != 0) return 77;
        if (setegid(1234) != 0) return 77;
        dos_reset();
        int bad = 0;
        for (const Case& k : cases) bad += dos_getattr(k.name) != k.attrib;
        return bad;
    });
    ASSERT_GE(code, 0);
    if (code == 77) GTEST_SKIP() << "groups cannot be set here";
    EXPECT_EQ(code, 0) << "entries with a wrong read-only bit";
}

// The read-only bit follows what the host refuses, not only the mode bits: a
// file of the user's own that the mode bits let them write but that is marked
// immutable is read-only, in a search and by name, and cannot be deleted.
TEST_F(DosView, ImmutableFileOfTheUsersOwnIsReadOnly) {
    put(c / "FEST.TXT", "bleibt");
    put(c / "FREI.TXT", "geht");
    int fd = open((c / "FEST.TXT").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int flags = 0;
    bool set = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags |= FS_IMMUTABLE_FL;
    set = set && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (!set) {
        close(fd);
        GTEST_SKIP() << "the immutable flag cannot be set here";
    }
    dos_reset();
    std::map<std::string, int> seen;
    dos_find f;
    for (int r = dos_findfirst("*.TXT", &f, 0); r == 0; r = dos_findnext(&f))
        seen[f.name] = f.attrib;
    const int by_name = dos_getattr("FEST.TXT");
    const int removed = dos_remove("FEST.TXT");
    FILE* w = dos_fopen("FEST.TXT", "r+b");
    flags &= ~FS_IMMUTABLE_FL;
    ioctl(fd, FS_IOC_SETFLAGS, &flags);
    close(fd);
    if (w) std::fclose(w);
    EXPECT_EQ(seen["FEST.TXT"], FA_ARCH | FA_RDONLY);
    EXPECT_EQ(seen["FREI.TXT"], FA_ARCH);
    EXPECT_EQ(by_name, FA_ARCH | FA_RDONLY);
    EXPECT_EQ(removed, -1);
    EXPECT_EQ(w, nullptr);
    EXPECT_TRUE(fs::exists(c / "FEST.TXT"));
}

// A folder mounted read-only (here a read-only view of the C: folder, in a
// mount namespace of its own) shows every file read-only, though the mode
// bits and the same files seen writable just before say otherwise.
TEST_F(DosView, FilesOfAReadOnlyMountAreReadOnly) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    put(c / "A.TXT");
    put(c / "B.TXT");
    ASSERT_EQ(dos_getattr("A.TXT"), FA_ARCH);  // the writable mount, seen first
    const int code = testsupport::exit_code_in_copy([&] {
        const char* dir = c.c_str();
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(dir, dir, nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, dir, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            return 77;
        map("C:" + c.string());
        int bad = dos_getattr("A.TXT") != (FA_ARCH | FA_RDONLY);
        dos_find f;
        for (int r = dos_findfirst("*.TXT", &f, 0); r == 0; r = dos_findnext(&f))
            bad += f.attrib != (FA_ARCH | FA_RDONLY);
        return bad;
    });
    ASSERT_GE(code, 0);
    if (code == 77) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(code, 0) << "entries of the read-only mount without the read-only bit";
    EXPECT_EQ(dos_getattr("B.TXT"), FA_ARCH);
}

// The drive's folder put aside and another made in its place (by another
// program, between two calls): the next call lists the new folder, and a
// folder made unreadable to its owner is no longer ready.
TEST_F(DosView, AFolderReplacedOrClosedBetweenCallsIsSeen) {
    put(c / "ALT.TXT");
    EXPECT_EQ(list("*.*", 0), std::vector<std::string>{"ALT.TXT"});
    fs::rename(c, tmp / "c-alt");
    fs::create_directories(c);
    put(c / "NEU.TXT");
    EXPECT_EQ(list("*.*", 0), std::vector<std::string>{"NEU.TXT"});
    EXPECT_EQ(dos_getattr("ALT.TXT"), -1);
    EXPECT_EQ(dos_getattr("NEU.TXT"), FA_ARCH);
    if (geteuid() == 0) return;  // root reads every folder
    fs::permissions(c, fs::perms::owner_write);
    EXPECT_FALSE(dos_drive_ready(2));
    fs::permissions(c, fs::perms::owner_all);
    EXPECT_TRUE(dos_drive_ready(2));
}
