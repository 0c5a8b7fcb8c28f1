// SPDX-License-Identifier: GPL-3.0-or-later
// A small scripted device for the few reception tests that the virtual
// device (device/comm_device.h) cannot serve: it connects, sends each file
// as the device does (header, hypertext blocks, data blocks in the device's
// form), writes down every answer of the PC, calls the test before each
// data block, and after a broken file goes on with the next one. A new
// reception test uses the virtual device (tests/support/README.md).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device/device.h"
#include "device/task.h"

namespace xfer {

using Bytes = std::vector<uint8_t>;

struct DevFile {
    std::string name = "BRIEF   .TXT";  // header bytes 20-31 as sent
    Bytes data;                         // the data stream, device form
    std::optional<uint32_t> nz;         // announced length (default: data.size())
    Bytes hyper;                        // hypertext records, 8 bytes each
    std::optional<uint16_t> count;      // announced record count (default: hyper / 8)
    std::array<uint8_t, 12> extra{};    // header bytes 8-19
    std::array<uint8_t, 34> rest{};     // header bytes 32-65 (the PC does not read them)
    uint8_t last_type = 0x04;           // type of the last data block
    std::optional<uint8_t> first_type;  // send one block of this type after the go-ahead instead
    // After this many data blocks, one block of the given type, and the file
    // is given up (a block of another kind amid the data).
    std::optional<std::pair<std::size_t, uint8_t>> foreign;
    std::function<void()> before_data;  // called before each data block goes out
};

// What the device saw: every answer of the PC ("F1 0E", "F2 0D", ...; "-"
// where the expected answer did not come, or a block could not be sent).
struct DevSeen {
    std::vector<std::string> answers;
    bool complete = false;  // every block was acknowledged
};

inline std::string hex2(const vdev::Block& b) {
    char s[8];
    std::snprintf(s, sizeof s, "%02X %02X", b[0], b[1]);
    return s;
}

inline vdev::Task<bool> exchange(vdev::DeviceLink& l, const vdev::Block& b, DevSeen& seen) {
    int s = co_await l.send_block(b);
    if (s != vdev::DEV_OK) {
        seen.answers.push_back("-");
        co_return false;
    }
    vdev::Block a{};
    int r = co_await l.recv_block(a, 3000);
    bool acked = r == vdev::DEV_OK && a[0] == 0xF1 && a[1] == 0x0E;
    seen.answers.push_back(acked ? "F1 0E" : "-");
    co_return acked;
}

inline vdev::Task<void> send_file(vdev::DeviceLink& l, const DevFile& f, DevSeen& seen) {
    vdev::Block h{};
    uint32_t nz = f.nz.value_or(static_cast<uint32_t>(f.data.size()));
    uint16_t count = f.count.value_or(static_cast<uint16_t>(f.hyper.size() / 8));
    h[1] = 0x01;
    for (int i = 0; i < 4; ++i) h[2 + i] = static_cast<uint8_t>(nz >> (8 * i));
    h[6] = static_cast<uint8_t>(count);
    h[7] = static_cast<uint8_t>(count >> 8);
    std::copy(f.extra.begin(), f.extra.end(), h.begin() + 8);
    for (std::size_t i = 0; i < 12 && i < f.name.size(); ++i)
        h[20 + i] = static_cast<uint8_t>(f.name[i]);
    std::copy(f.rest.begin(), f.rest.end(), h.begin() + 32);
    bool ok = co_await exchange(l, h, seen);
    if (!ok) co_return;
    // The PC's decision.
    vdev::Block a{};
    int r = co_await l.recv_block(a, 3000);
    bool answered = r == vdev::DEV_OK && a[1] == static_cast<uint8_t>(~a[0]);
    seen.answers.push_back(answered ? hex2(a) : "-");
    if (!answered || a[0] != 0xF2) co_return;

    if (f.first_type) {
        vdev::Block b{};
        b[1] = *f.first_type;
        seen.complete = co_await exchange(l, b, seen);
        co_return;
    }
    for (std::size_t off = 0; off < f.hyper.size(); off += 64) {
        vdev::Block b{};
        b[1] = 0x02;
        std::size_t n = std::min<std::size_t>(64, f.hyper.size() - off);
        std::copy_n(f.hyper.begin() + static_cast<long>(off), n, b.begin() + 2);
        ok = co_await exchange(l, b, seen);
        if (!ok) co_return;
    }
    std::size_t off = 0;
    std::size_t sent = 0;
    do {
        vdev::Block b{};
        if (f.foreign && sent == f.foreign->first) {
            b[1] = f.foreign->second;
            co_await exchange(l, b, seen);
            co_return;
        }
        std::size_t n = std::min<std::size_t>(64, f.data.size() - off);
        b[1] = off + n >= f.data.size() ? f.last_type : 0x03;
        if (f.before_data) f.before_data();
        std::copy_n(f.data.begin() + static_cast<long>(off), n, b.begin() + 2);
        ok = co_await exchange(l, b, seen);
        if (!ok) co_return;
        off += n;
        ++sent;
    } while (off < f.data.size());
    seen.complete = true;
}

// Connects, sends the files in turn (connecting again after a failed one),
// calls `after` with the index of each file sent, then calls `done`.
inline vdev::Task<void> send_files(vdev::DeviceLink& l, const std::vector<DevFile>& files,
                                   std::vector<DevSeen>& seen, std::function<void()> done,
                                   std::function<void(std::size_t)> after = {}) {
    seen.assign(files.size(), {});
    bool up = false;
    for (std::size_t i = 0; i < files.size(); ++i) {
        while (!up) {
            bool got = co_await l.wait_for_pc();
            up = got;
        }
        co_await send_file(l, files[i], seen[i]);
        if (after) after(i);
        // After a failure the PC sets the connection up anew.
        if (!seen[i].complete && !(seen[i].answers.size() == 2 && seen[i].answers[1] == "F3 0C"))
            up = false;
    }
    if (done) done();
}

}  // namespace xfer
