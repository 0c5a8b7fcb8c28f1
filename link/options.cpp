// SPDX-License-Identifier: GPL-3.0-or-later
// The link's command-line options, read alike by all three programs.
#include <cstring>

#include "link/block_codes.h"
#include "link/link.h"

namespace tivox {

// parse_link_option has no option for 115200 Bd or the hardware handshake, so choices from an
// earlier parse stay until this runs.
void reset_link_options() {
    switch_comx = switch_swhs = switch_bios = switch_debugsci = 0;
    baudrate = RATE_115200;
}

LinkOption parse_link_option(const char* a) {
    constexpr LinkOptionForms forms = link_option_forms;
    auto is_port_digit = [&](char c) { return c >= '1' && c <= forms.last_port; };
    // The order of the tests keeps a lone "-" from being read past its NUL. "-192" starts like a
    // port number but fails at a[2], which is '9'.
    if (a[0] == '-' && is_port_digit(a[1]) && a[2] == '\0') {
        switch_comx = static_cast<uint8_t>(a[1] - '0');
        return LinkOption::port;
    }
    // In the updaters bare_port is false, so "2" ends as LinkOption::none.
    if (forms.bare_port && is_port_digit(a[0]) && a[1] == '\0') {
        switch_comx = static_cast<uint8_t>(a[0] - '0');
        return LinkOption::port;
    }
    auto is = [a](const char* s) { return std::strcmp(a, s) == 0; };
    if (is("-s"))
        switch_swhs = 1;
    else if (is("-96"))
        baudrate = RATE_9600;
    else if (is("-192"))
        baudrate = RATE_19200;
    else if (is("-bios"))
        switch_bios = 1;
    else if (is("-debugsci"))
        switch_debugsci = 1;
    else
        return LinkOption::none;
    return LinkOption::other;
}

}  // namespace tivox
