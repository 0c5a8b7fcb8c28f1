// SPDX-License-Identifier: GPL-3.0-or-later
// The device stream of a PC file by the send rules, with the position marks
// put back at their device positions as send_file_to_tivox puts them: what
// the device gets back for a file, in the tests of both directions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "comm/transfer/translate.h"

namespace testsupport {

// `pc` holds the PC file's bytes (any container of char or uint8_t);
// `marks` the device positions and codes, in order.
template <class PcBytes>
std::vector<uint8_t> send_with_marks(tivox::XferMode mode, const PcBytes& pc,
                                     const std::vector<std::pair<uint32_t, uint8_t>>& marks) {
    std::size_t i = 0, k = 0;
    tivox::PcToDevice enc(
        mode, [&]() -> int { return i < pc.size() ? static_cast<uint8_t>(pc[i++]) : -1; });
    std::vector<uint8_t> dev;
    auto put_marks = [&] {
        while (k < marks.size() && marks[k].first == dev.size()) {
            dev.push_back(0x00);
            dev.push_back(marks[k++].second);
        }
    };
    uint8_t b[2];
    for (int n; put_marks(), (n = enc.next(b)) != 0;) dev.insert(dev.end(), b, b + n);
    put_marks();
    return dev;
}

}  // namespace testsupport
