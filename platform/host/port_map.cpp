// SPDX-License-Identifier: GPL-3.0-or-later
// The listing of the port map, the same on every system; what each line is
// comes from the system's describe_port.
#include "platform/host/port_map.h"

#include <string>

#include "platform/machine.h"

namespace plat {

namespace {

// Cuts after the last '/': "/dev/serial/by-id/usb-A" gives "usb-A"; a path without one comes back
// whole.
std::string base_name(const std::string& p) {
    auto slash = p.find_last_of('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

// `named` only picks the heading; the caller must pass the list that matches it, in COM order.
std::string port_listing(const std::vector<std::string>& paths, bool named,
                         const PortRoots& roots) {
    std::string s = named ? "COM1 to COM4 as TIVOX_PORTS names them:\n"
                          : "COM1 to COM4 as the port search finds them (TIVOX_PORTS not set):\n";
    // Counts over com_bases, not paths: with two paths COM3 and COM4 still get a "-" row, and
    // surplus paths are not listed.
    for (std::size_t k = 0; k < com_bases.size(); ++k) {
        s += "COM" + std::to_string(k + 1) + "  ";
        if (k >= paths.size()) {
            s += "-\n";
            continue;
        }
        PortInfo p = describe_port(paths[k], roots);
        s += p.path;
        // Tested before the device, so a cable whose device is empty is not listed as "(not
        // there)".
        if (!p.cable.empty()) {
            s += "  virtual cable to tivoxsim\n";
            continue;
        }
        if (p.device.empty()) {
            s += "  (not there)\n";
            continue;
        }
        // The device and by-id names appear only where they differ from the path already printed.
        if (p.device != p.path) s += " -> " + p.device;
        if (!p.by_id.empty() && p.by_id != p.path) s += "  by-id " + base_name(p.by_id);
        if (!p.driver.empty()) s += "  driver " + p.driver;
        // Vendor and product depend on the USB id; without one they are left out.
        if (!p.usb_id.empty()) {
            s += "  USB " + p.usb_id;
            if (!p.vendor.empty()) s += " " + p.vendor;
            if (!p.product.empty()) s += " " + p.product;
        }
        s += "\n";
    }
    return s;
}

}  // namespace plat
