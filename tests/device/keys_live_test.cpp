// SPDX-License-Identifier: GPL-3.0-or-later
// The device played live, as in tivoxsim's keyboard mode: tivoxcom in-process
// on the simulated machine, keys given while the device runs, and a device
// with nothing to press that keeps the link with "nothing to do" blocks.
#include "tests/comm/comm_fixture.h"

namespace {

using commtest::Comm;
using commtest::V;

TEST_F(Comm, ALiveDeviceKeepsTheLinkWhileNobodyPresses) {
    folder("WORK/ALT");
    file("WORK/brief.txt", "x");
    // One key at the start; each announcement brings the next key, as a
    // person answers what they hear; then half a minute of nothing.
    device_setup = [](vdev::CommDevice& d) {
        d.keep_alive_ms = 1000;
        d.on_script_done = nullptr;  // ESC comes only at the end
        d.on_heard = [&d](const vdev::Heard& h) {
            vdev::CommStep next;
            next.k0 = 0x04;  // dot 6 with the command bit: next entry
            next.k1 = 0x10;
            if (h.str() == "alt") d.push_step(next);
        };
    };
    pc_keys.push_back({30ull * 1000000000ull, 27});  // ESC after 30 s
    int status = play("cmd+6\ncmd+6\n", {"-1"}, "WORK");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(heard,
              (V{"übergeordnetes Verzeichnis", "Verzeichnis", "alt", "brief", "./1", "txt"}));
    EXPECT_EQ(dev->connections, 1u) << "the link held while the device was idle";
    EXPECT_TRUE(dev->odd.empty());
    // The PC set the link up once: it never lost the device.
    std::size_t setups = 0;
    for (std::size_t at = 0;
         (at = console.find("Verbindung wird aufgebaut", at)) != std::string::npos; ++at)
        ++setups;
    EXPECT_EQ(setups, 1u) << console;
    EXPECT_GE(dev->closings, 3u);
}

}  // namespace
