// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/settings.h"

namespace plat {

// Cuts the value at each comma in one pass and copies the trimmed pieces into strings of their
// own.
std::vector<std::string> split_list(std::string_view value) {
    std::vector<std::string> items;
    std::size_t pos = 0;
    // For "a," the last pass has pos == size() == 2: substr() still allows that and gives an empty
    // item; pos then becomes 3.
    while (pos <= value.size()) {
        std::size_t comma = value.find(',', pos);
        if (comma == std::string_view::npos) comma = value.size();
        std::string_view item = value.substr(pos, comma - pos);
        auto first = item.find_first_not_of(" \t");
        if (first != std::string_view::npos) {
            auto last = item.find_last_not_of(" \t");
            items.emplace_back(item.substr(first, last - first + 1));
        }
        pos = comma + 1;
    }
    return items;
}

}  // namespace plat
