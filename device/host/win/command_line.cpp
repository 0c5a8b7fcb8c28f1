// SPDX-License-Identifier: GPL-3.0-or-later
#include "device/host/win/command_line.h"

namespace plat {

std::string quote_windows_argument(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
    std::string q = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled, and the quote escaped;
        // before anything else they stand for themselves.
        q.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        q += c;
    }
    // Before the closing quote, they are doubled too.
    q.append(2 * backslashes, '\\');
    q += '"';
    return q;
}

std::string windows_command_line(const std::vector<std::string>& args) {
    std::string line;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (i == 0)
            line += a.empty() || a.find_first_of(" \t") != std::string::npos ? "\"" + a + "\"" : a;
        else
            line += " " + quote_windows_argument(a);
    }
    return line;
}

}  // namespace plat
