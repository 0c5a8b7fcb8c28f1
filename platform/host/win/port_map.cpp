// SPDX-License-Identifier: GPL-3.0-or-later
// What Windows tells about one line of the port map: the device a COM name
// stands for (QueryDosDevice), or the socket of a virtual cable.
#include "platform/host/port_map.h"

#include <windows.h>

#include <string>
#include <vector>

#include "platform/host/wire.h"
#include "platform/win_text.h"

namespace plat {

std::vector<std::string> scan_ports(const PortRoots&) {
    std::vector<std::string> ports;
    int highest = 0;
    for (int k = 1; k <= 4; ++k) {
        wchar_t target[512];
        const std::wstring name = L"COM" + std::to_wstring(k);
        if (QueryDosDeviceW(name.c_str(), target, 512) != 0) highest = k;
    }
    for (int k = 1; k <= highest; ++k) ports.push_back("COM" + std::to_string(k));
    return ports;
}

PortInfo describe_port(const std::string& path, const PortRoots&) {
    PortInfo p;
    p.path = path;
    if (!cable_socket_path(path).empty()) {
        p.cable = path;
        return p;
    }
    std::string name = path.starts_with("\\\\.\\") ? path.substr(4) : path;
    wchar_t target[512];
    if (QueryDosDeviceW(win::wide(name).c_str(), target, 512) != 0)
        p.device = win::narrow(target);  // \Device\Serial0, \Device\VCP0 ...
    return p;
}

}  // namespace plat
