// SPDX-License-Identifier: GPL-3.0-or-later
// The port map over a /dev and /sys tree of the test's own: which lines the
// search takes, and what the listing tells about each.
#include "platform/host/port_map.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/sim_fixture.h"

namespace fs = std::filesystem;

namespace {

// A machine with two native ports (ttyS1 without a UART), an FTDI adapter
// with its by-id link, a CDC ACM device, and a Bluetooth line and other
// nodes the search does not take.
class PortMap : public ::testing::Test {
   protected:
    // Builds the whole tree before each test. The two roots must be set first, because dev() and
    // sys() read them and the helpers below write beneath both.
    PortMap() {
        roots.dev = (dir.path() / "dev").string();
        roots.sys = (dir.path() / "sys").string();
        // ttyUSB0-old and ttyACMx are no port names: a number must follow.
        for (const char* n : {"ttyS0", "ttyS1", "ttyS10", "ttyUSB0", "ttyACM0", "rfcomm0", "tty1",
                              "ttyUSB0-old", "ttyACMx"})
            file(dev() / n, "");
        // The type text decides whether a native port is taken: "4" here and for ttyS10, "0" for
        // ttyS1, which the search must leave out. ttyS10 and ttyS1 share the parent serial8250, so
        // native() meets that directory twice.
        native("ttyS0", "4", "00:01", "serial");
        native("ttyS10", "4", "serial8250", "serial8250");
        native("ttyS1", "0", "serial8250", "serial8250");
        fs::path usb = sys() / "devices/pci0000:00/0000:00:14.0/usb1/1-2";
        // Sysfs attributes end in a newline, so these files do too; the tests expect "0403:6001"
        // without one.
        file(usb / "idVendor", "0403\n");
        file(usb / "idProduct", "6001\n");
        file(usb / "manufacturer", "FTDI\n");
        file(usb / "product", "FT232R USB UART\n");
        // The ids lie two levels above this device (1-2, 1-2:1.0, ttyUSB0) but only one above the
        // ACM device below, so a lookup at one fixed depth would miss one of them.
        line("ttyUSB0", usb / "1-2:1.0/ttyUSB0", "usb-serial", "ftdi_sio");
        fs::path acm = sys() / "devices/pci0000:00/0000:00:14.0/usb1/1-3";
        file(acm / "idVendor", "2341\n");
        file(acm / "idProduct", "0043\n");
        // This device has ids but no manufacturer or product file, so the ids must be found
        // without the names.
        line("ttyACM0", acm / "1-3:1.0", "usb", "cdc_acm");
        fs::create_directories(dev() / "serial/by-id");
        // A relative target resolves from the link's own directory: two steps up from serial/by-id
        // is dev, giving dev/ttyUSB0.
        fs::create_symlink("../../ttyUSB0",
                           dev() / "serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0");
    }
    fs::path dev() const { return roots.dev; }
    fs::path sys() const { return roots.sys; }
    static void file(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    // class/tty/NAME/device -> the device, whose driver link names `driver`.
    void line(const std::string& name, const fs::path& device, const std::string& bus,
              const std::string& driver) {
        fs::path d = sys() / "bus" / bus / "drivers" / driver;
        fs::create_directories(d);
        // The directory must exist before the link is put in it. create_symlink throws if the link
        // is already there, so a device can be passed only once.
        fs::create_directories(device);
        fs::create_symlink(d, device / "driver");
        fs::create_directories(sys() / "class/tty" / name);
        fs::create_symlink(device, sys() / "class/tty" / name / "device");
    }
    // A native port behind the serial core's port device, as newer kernels
    // show it.
    void native(const std::string& name, const std::string& type, const std::string& parent,
                const std::string& driver) {
        // For ttyS0 this gives 00:01/ttyS0-ctrl/ttyS0-port, with driver links naming port, ctrl
        // and serial on the way up. The tests expect "serial", so the two serial-base drivers have
        // to be passed over.
        fs::path base = sys() / "devices/platform" / parent, ctrl = base / (name + "-ctrl");
        line(name, ctrl / (name + "-port"), "serial-base", "port");
        fs::create_directories(sys() / "bus/serial-base/drivers/ctrl");
        fs::create_symlink(sys() / "bus/serial-base/drivers/ctrl", ctrl / "driver");
        fs::create_directories(sys() / "bus/platform/drivers" / driver);
        // The second port on a shared parent finds the link made by the first; creating it again
        // would throw. exists() follows the link, so the driver directory has to be made
        // beforehand.
        if (!fs::exists(base / "driver"))
            fs::create_symlink(sys() / "bus/platform/drivers" / driver, base / "driver");
        file(sys() / "class/tty" / name / "type", type + "\n");
    }

    // GoogleTest constructs a new fixture for each test, so no test sees another's changes to the
    // tree.
    testsupport::TempDir dir;
    plat::PortRoots roots;
};

TEST_F(PortMap, SearchTakesNativePortsWithAUartThenUsbInNumberOrder) {
    // Plain name order would put ttyACM0 first; the wanted order is native ports, then ttyUSB,
    // then ttyACM. Comparing whole vectors also catches any extra node.
    std::vector<std::string> want = {roots.dev + "/ttyS0", roots.dev + "/ttyS10",
                                     roots.dev + "/ttyUSB0", roots.dev + "/ttyACM0"};
    EXPECT_EQ(plat::scan_ports(roots), want);
}

TEST_F(PortMap, DescribesEachLineFromDevAndSysfs) {
    struct Case {
        std::string path, by_id, driver, usb_id, vendor, product;
    };
    const std::string by_id =
        roots.dev + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0";
    // The adapter is asked for by its node and by its by-id link, and both must give the same
    // answers.
    const Case cases[] = {
        {roots.dev + "/ttyS0", "", "serial", "", "", ""},
        {roots.dev + "/ttyS10", "", "serial8250", "", "", ""},
        {roots.dev + "/ttyUSB0", by_id, "ftdi_sio", "0403:6001", "FTDI", "FT232R USB UART"},
        {by_id, by_id, "ftdi_sio", "0403:6001", "FTDI", "FT232R USB UART"},
        {roots.dev + "/ttyACM0", "", "cdc_acm", "2341:0043", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        plat::PortInfo p = plat::describe_port(c.path, roots);
        EXPECT_EQ(p.by_id, c.by_id);
        EXPECT_EQ(p.driver, c.driver);
        EXPECT_EQ(p.usb_id, c.usb_id);
        EXPECT_EQ(p.vendor, c.vendor);
        EXPECT_EQ(p.product, c.product);
    }
    // Compared with the canonical path, since the temporary directory may itself be reached
    // through a link.
    EXPECT_EQ(plat::describe_port(by_id, roots).device, fs::canonical(dev() / "ttyUSB0").string());
}

TEST_F(PortMap, ListingNamesEveryComPortAndWhatIsMissing) {
    const std::string by_id =
        roots.dev + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0";
    // Three names for four ports: COM4 must still be listed, as "-". The unix: entry is no path
    // under dev, and ttyUSB7 was never created.
    std::string s =
        plat::port_listing({by_id, "unix:/tmp/tivox.sock", roots.dev + "/ttyUSB7"}, true, roots);
    std::string real = fs::canonical(dev() / "ttyUSB0").string();
    EXPECT_EQ(s,
              "COM1 to COM4 as TIVOX_PORTS names them:\n"
              "COM1  " +
                  by_id + " -> " + real +
                  "  driver ftdi_sio  USB 0403:6001 FTDI FT232R USB UART\n"
                  "COM2  unix:/tmp/tivox.sock  virtual cable to tivoxsim\n"
                  "COM3  " +
                  roots.dev +
                  "/ttyUSB7  (not there)\n"
                  "COM4  -\n");
    // Without the flag the ports are numbered in search order: ttyS0, ttyS10, then ttyUSB0 as
    // COM3. Here the by-id link appears by its file name alone, after the node.
    s = plat::port_listing(plat::scan_ports(roots), false, roots);
    EXPECT_NE(s.find("COM3  " + roots.dev +
                     "/ttyUSB0  by-id usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0  driver ftdi_sio"),
              std::string::npos)
        << s;
}

}  // namespace
