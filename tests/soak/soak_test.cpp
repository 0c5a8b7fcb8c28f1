// SPDX-License-Identifier: GPL-3.0-or-later
// Short seeded soaks: each seed is a session of several tivoxcom runs with
// random keys, transfers, faults, disk failures and ESC (soak.h). A failure
// names its seed and prints the run's script; `bench_soak SEED` replays the
// session (SOAK_VERBOSE=1 shows every run's console and speech).
#include "tests/soak/soak.h"

#include <gtest/gtest.h>

namespace {

// One session of 10 virtual minutes; `mode` 0 lets the seed pick it.
void session(uint64_t seed, char mode) {
    soak::Config c;
    c.seed = seed;
    c.mode = mode;
    c.virtual_ns = 10ull * 60 * 1000000000ull;  // 10 virtual minutes
    c.max_runs = 8;
    soak::Report r = soak::run_session(c);
    SCOPED_TRACE(r.summary());
    for (const std::string& f : r.failures) ADD_FAILURE() << f;
    EXPECT_GT(r.runs, 0u);
    // The session did what it is for.
    EXPECT_GT(r.received, 0u);
    EXPECT_GT(r.faults, 0u);
}

class Soak : public ::testing::TestWithParam<uint64_t> {};

TEST_P(Soak, ASessionKeepsEveryInvariant) {
    session(GetParam(), 0);
}

// Seeds 1 to 6 cover the three modes, with ESC, disk failures and
// deletions among them.
INSTANTIATE_TEST_SUITE_P(Seeds, Soak, ::testing::Range<uint64_t>(1, 7));

// The same in UTF-8 mode, which the seeds do not pick.
class Utf8Soak : public ::testing::TestWithParam<uint64_t> {};

TEST_P(Utf8Soak, ASessionKeepsEveryInvariant) {
    session(GetParam(), 'u');
}

INSTANTIATE_TEST_SUITE_P(Seeds, Utf8Soak, ::testing::Range<uint64_t>(1, 4));

}  // namespace

// Found by the soak (seed 1 with SOAK_FOREIGN_BLOCKS=1, run 2): a block of
// another kind in place of the second data block ends the reception, and
// tivoxcom reports the file as received with its announced length although
// only the first block's bytes are in it; the device's further data blocks
// then arrive as unknown commands ("Befehl:0  3"). The reception now treats
// a foreign block after the first data block, with bytes still announced,
// as the failure it is.
#include "tests/comm/comm_fixture.h"

namespace {

using commtest::Comm;
namespace fs = std::filesystem;

TEST_F(Comm, AForeignBlockAmidTheDataIsNoSuccess) {
    file("lang.txt", std::string(300, 'x'));
    for (const char* wrong : {"F1 0E", "00 0B"}) {
        SCOPED_TRACE(wrong);
        fs::remove_all(root / "WORK");
        folder("WORK");
        play(std::string("fault data:2 wrong ") + wrong + "\nsend " + (root / "lang.txt").string() +
                 " as LANG.TXT\nwait 3000\n",
             {"-1", "-b"}, "WORK");
        auto got = testsupport::read_file(root / "WORK" / "LANG.TXT");
        if (got.size() != 300) {
            EXPECT_FALSE(console_has("'LANG    .TXT' empfangen: "))
                << got.size() << " of 300 bytes, reported received:\n"
                << console;
        }
    }
}

}  // namespace
