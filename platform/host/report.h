// SPDX-License-Identifier: GPL-3.0-or-later
// The host layer's messages (a line that cannot be opened, a system call
// that failed) go to one reporter. By default that is standard error; a
// program or a test may set its own, as the device's link has on_log.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace plat::host {

// Receives one message, UTF-8, without a line end.
using Reporter = std::function<void(std::string_view)>;

// Sets the reporter; an empty one restores standard error.
void set_reporter(Reporter r);

// Hands a message to the reporter.
void report(std::string_view message);

// "<what>: <call>: <errno text>", the form for a failed system call.
std::string call_failed(std::string_view what, std::string_view call, int err);

}  // namespace plat::host
