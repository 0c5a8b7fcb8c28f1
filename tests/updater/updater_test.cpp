// The updater against the virtual device in the simulated machine: update,
// dump, refusals, faults, exit codes and options. Built once per variant.
#include <gtest/gtest.h>

#include <numeric>

#include "device/device.h"
#include "link/link.h"
#include "platform/sim_machine.h"
#include "tests/support/sim_fixture.h"
#include "updater/updater.h"

using testsupport::Args;
using testsupport::read_file;
using testsupport::write_file;

namespace {

constexpr bool v1 = tivox::variant == tivox::Variant::up1;
const std::string prog = v1 ? "tivoxup1" : "tivoxup2";

std::vector<uint8_t> image(uint32_t start, uint32_t end, size_t data_len, uint8_t seed = 1) {
    std::vector<uint8_t> v(8 + data_len);
    for (int i = 0; i < 4; ++i) {
        v[i] = static_cast<uint8_t>(start >> (8 * i));
        v[4 + i] = static_cast<uint8_t>(end >> (8 * i));
    }
    for (size_t i = 0; i < data_len; ++i) v[8 + i] = static_cast<uint8_t>(i * 7 + seed);
    return v;
}

class Updater : public ::testing::Test {
   protected:
    Updater() : dev(m.device_end(0), !v1) {
        plat::use_machine(&m);
        task.start();
    }

    int run(std::initializer_list<std::string> args) {
        Args a(args);
        return tivox::updater_main(a.argc(), a.argv());
    }
    std::string console() const { return m.console_utf8(); }
    std::vector<uint8_t> image_bytes(const std::vector<uint8_t>& img) {
        return {img.begin() + 8, img.end()};
    }

    testsupport::TempDir dir;
    plat::SimMachine m{1};
    vdev::UpdaterDevice dev;
    vdev::Task<void> task = dev.run();
};

TEST_F(Updater, FullUpdateWritesTheImageInBothHandshakes) {
    for (bool sw : {false, true}) {
        SCOPED_TRACE(sw ? "software handshake" : "hardware handshake");
        auto img = image(0x200000, 0x200000 + 1000, 1000, sw ? 3 : 5);
        write_file("img.bin", img);
        std::vector<std::string> a = {prog, "img.bin", "-1"};
        if (sw) a.push_back("-s");
        Args args{a[0], a[1], a[2], sw ? a[3] : std::string("-debug")};
        m.clear_console();
        EXPECT_EQ(tivox::updater_main(args.argc(), args.argv()), 0);
        EXPECT_EQ(dev.memory.bytes(0x200000, 0x200000 + 1000), image_bytes(img));
        EXPECT_EQ(dev.link.swhs(), sw);
        std::string c = console();
        EXPECT_NE(c.find("\rVerbindung über com1 aktiv!" + std::string(52, ' ')), std::string::npos);
        EXPECT_NE(c.find("\n\rDatenbereich löschen: 0x200000..0x2003e8       ..fertig"), std::string::npos) << c;
        EXPECT_NE(c.find("\n\rUpdate ist fertig!\n\rBitte tivox mit einem RESET neu starten!\n\r"),
                  std::string::npos);
        EXPECT_NE(c.find("100\b\b\b"), std::string::npos);
        EXPECT_TRUE(m.cursor_visible);
    }
    EXPECT_EQ(dev.updates_done, 2u);
}

}  // namespace
