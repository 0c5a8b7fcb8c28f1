// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/host/report.h"

#include <cstdio>
#include <cstring>

namespace plat::host {

namespace {

Reporter current;

// Standard error, unbuffered, on a line of its own: the console may be in
// the middle of one.
void to_stderr(std::string_view message) {
    std::string line;
    line.reserve(message.size() + 2);
    line += '\n';
    line += message;
    line += '\n';
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

void set_reporter(Reporter r) {
    current = std::move(r);
}

void report(std::string_view message) {
    if (current)
        current(message);
    else
        to_stderr(message);
}

std::string call_failed(std::string_view what, std::string_view call, int err) {
    std::string s(what);
    s += ": ";
    s += call;
    s += ": ";
    s += std::strerror(err);
    return s;
}

}  // namespace plat::host
