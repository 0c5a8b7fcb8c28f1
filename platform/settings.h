// SPDX-License-Identifier: GPL-3.0-or-later
// Settings from the environment that list several items, separated by
// commas (TIVOX_PORTS, TIVOX_DRIVES).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace plat {

// The items of a comma-separated list, blanks and tabs around each removed;
// empty items are left out.
std::vector<std::string> split_list(std::string_view value);

}  // namespace plat
