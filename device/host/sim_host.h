// SPDX-License-Identifier: GPL-3.0-or-later
// What tivoxsim itself asks of its host, beside the line and the child
// runner: the stop requests, a short pause, whether its output is a
// terminal, and the private folder its cable lies in. One interface, one
// implementation per host (sim_host.cpp on POSIX, win/sim_host.cpp on
// Windows).
#pragma once

#include <string>

namespace plat {

// From now on every request to end tivoxsim ends it in order instead
// (POSIX: the signals that would end it; Windows: Ctrl+C, Ctrl+Break and
// closing the console, through SetConsoleCtrlHandler): stop_request() tells.
void catch_stop_requests();
// 0 while nothing asked tivoxsim to stop; else the signal that did (on
// Windows: SIGINT for Ctrl+C, SIGBREAK for Ctrl+Break, SIGTERM for the
// console closed or the session ended). tivoxsim then ends with 128 + it.
int stop_request();

// Sleeps about ms milliseconds.
void pause_ms(int ms);

// Whether tivoxsim's standard output is a terminal (a console on Windows).
bool output_is_terminal();

// Makes a new folder that only this user can enter, for the cable's socket,
// and sets `dir` to it; false, with `failure` as "<call>: <text>", when that
// fails.
bool make_private_folder(std::string& dir, std::string& failure);
// Removes the (empty) folder.
void remove_folder(const std::string& dir);

}  // namespace plat
