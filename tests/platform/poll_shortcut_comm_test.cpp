// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated machine's shortcuts on tivoxcom: a walk through a folder,
// with typed lines, details, marks, a time-out of the device and a silent
// device that comes back, gives the same characters at the same virtual
// times, the same spoken texts and console with the poll shortcut and the
// cable's end taking the device's blocks, and with neither.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/comm/comm_fixture.h"

namespace {

struct Outcome {
    int status;
    std::vector<plat::SimMachine::WireChar> wire;
    std::vector<std::string> heard;
    std::string console;
    uint64_t end_ns, polls_skipped, misses;
};

class PollShortcutComm : public commtest::Comm {
   protected:
    Outcome walk(const std::string& script, bool shortcuts) {
        device_setup = [this, shortcuts](vdev::CommDevice&) {
            m->poll_shortcut = shortcuts;
            m->cable_takes_bytes = shortcuts;
            m->log_wire = true;
        };
        int status = play(script, {"-1"}, "WORK");
        return {status,           m->wire_log,       heard, console, m->now_ns(),
                m->polls_skipped, m->shortcut_misses};
    }
};

TEST_F(PollShortcutComm, AWalkIsTheSameWithAndWithoutTheShortcuts) {
    folder("WORK/ALT");
    file("WORK/BRIEF1.TXT", std::string(3000, 'a') + "\r\n" + std::string(200, 'b'));
    file("WORK/MUELL.BIN", std::string(70000, '\0'));
    file("WORK/Lange Notiz vom Montag.txt", "x");
    const char* scripts[] = {
        "6\n6\n6\ncmd+3\n36\n36\ncmd+145\ncmd+1236\n",
        "type *.txt\ncmd+space\n6\ncmd+36\ncmd+123456\ncmd+26\n",
        "6\n6\ncmd+145\n6\ncmd+145\n3\ncmd+145\n",
        // The device silent for a while, then a new connection set-up: the
        // PC's waits with time limits.
        "6\nfault silent 3000\n6\n6\nfault damaged\n6\n",
    };
    for (const char* s : scripts) {
        SCOPED_TRACE(s);
        Outcome fast = walk(s, true), slow = walk(s, false);
        EXPECT_EQ(fast.status, slow.status);
        EXPECT_EQ(fast.heard, slow.heard);
        EXPECT_EQ(fast.console, slow.console);
        ASSERT_EQ(fast.wire.size(), slow.wire.size());
        for (size_t i = 0; i < fast.wire.size(); ++i)
            ASSERT_EQ(fast.wire[i], slow.wire[i]) << "character " << i;
        EXPECT_EQ(fast.end_ns, slow.end_ns);
        EXPECT_EQ(fast.misses, 0u);
        EXPECT_GT(fast.polls_skipped, 0u);
        EXPECT_FALSE(fast.heard.empty());
    }
}

}  // namespace
