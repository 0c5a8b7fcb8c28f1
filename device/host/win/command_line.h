// SPDX-License-Identifier: GPL-3.0-or-later
// A command's arguments as the one command line Windows hands a program,
// quoted so that the C runtime's parser (and CommandLineToArgvW) gives the
// program back exactly these arguments. Host-neutral text work: the Linux
// build tests it too.
#pragma once

#include <string>
#include <vector>

namespace plat {

// One argument, quoted where it must be: an empty one, or one holding a
// blank, a tab, a line end or a quote, goes in quotes; inside them a quote
// is \" and the backslashes right before a quote (or before the closing
// one) are doubled. Other backslashes stay single.
std::string quote_windows_argument(const std::string& arg);

// The whole command line: the program's name first, which the runtime
// reads by a rule of its own (quotes only delimit it, backslashes are
// plain): it is quoted when it holds a blank or is empty; then each
// argument as quote_windows_argument gives it, one blank apart.
std::string windows_command_line(const std::vector<std::string>& args);

}  // namespace plat
