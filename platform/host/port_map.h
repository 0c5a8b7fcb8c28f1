// SPDX-License-Identifier: GPL-3.0-or-later
// The port map: which host serial line each of COM1 to COM4 is. The search
// (native ports with a UART, then USB adapters, by name) and, for the user
// and the trace, a description of each line from /dev and sysfs: its device,
// its /dev/serial/by-id name, its driver and, for a USB adapter, its vendor
// and product. The roots of /dev and /sys can be set, so that a test can
// hand it a tree of its own.
#pragma once

#include <string>
#include <vector>

namespace plat {

struct PortRoots {
    std::string dev = "/dev";
    std::string sys = "/sys";
};

// The host's serial ports as the port search finds them, at most four.
std::vector<std::string> scan_ports(const PortRoots& roots = {});

// What /dev and sysfs tell about one line of the port map.
struct PortInfo {
    std::string path;     // as the map names it (TIVOX_PORTS or the search)
    std::string device;   // the device file it leads to (/dev/ttyUSB0), empty when there is none
    std::string by_id;    // its name under /dev/serial/by-id, empty when it has none
    std::string driver;   // the kernel driver (ftdi_sio, serial8250, cdc_acm)
    std::string usb_id;   // vendor:product of a USB adapter (0403:6001)
    std::string vendor;   // the adapter's manufacturer string
    std::string product;  // the adapter's product string
    std::string cable;    // the socket of a virtual cable (unix:PATH)
};

PortInfo describe_port(const std::string& path, const PortRoots& roots = {});

// The listing of COM1 to COM4, one line each, for the given map; `named`
// says whether TIVOX_PORTS gave it (else the search found it).
std::string port_listing(const std::vector<std::string>& paths, bool named,
                         const PortRoots& roots = {});

}  // namespace plat
