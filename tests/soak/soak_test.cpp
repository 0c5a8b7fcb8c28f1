// Short seeded soaks: each seed is a session of several tivoxcom runs with
// random keys, transfers, faults, disk failures and ESC (soak.h). A failure
// names its seed; `bench_soak SEED HOURS` replays it at length.
#include "tests/soak/soak.h"

#include <gtest/gtest.h>

namespace {

TEST(Soak, ShortSessionsKeepEveryInvariant) {
    // Seeds 1 to 6 cover the three modes twice over.
    for (uint64_t seed = 1; seed <= 6; ++seed) {
        soak::Config c;
        c.seed = seed;
        c.virtual_ns = 20ull * 60 * 1000000000ull;  // 20 virtual minutes
        c.max_runs = 12;
        soak::Report r = soak::run_session(c);
        SCOPED_TRACE(r.summary());
        for (const std::string& f : r.failures) ADD_FAILURE() << f;
        EXPECT_GT(r.runs, 0u);
    }
}

}  // namespace
