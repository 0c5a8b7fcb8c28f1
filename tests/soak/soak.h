// SPDX-License-Identifier: GPL-3.0-or-later
// A seeded soak of tivoxcom on the simulated machine: long random sessions
// against the virtual device, reproducible from the seed alone.
//
// A session picks one transfer mode (-t, -w or -b; -u when asked) and a fresh folder as
// drive C:, then runs tivoxcom again and again. Each run plays a random
// device script: chords and typed lines, files from the device, copying,
// storing and deleting PC files, faults of the device and the line at random
// steps (silence, a damaged checksum, a lost byte, a wrong acknowledgement,
// a late answer, a refusal), a disk that fails a write, ESC at a random
// moment. After each fault the device sends a small probe file. Checked on
// every run:
//   - a file the PC reports as received equals what the device sent, in the
//     PC's form for the mode; one it does not report holds a prefix of it;
//   - a file the device keeps equals the PC file in the device's form;
//   - no PC file changes, and none goes but by a deletion that was asked;
//   - no failure is reported as success on the console or in speech;
//   - once the script has been played the last probe has arrived, and so
//     has every probe the device sent in full (the connection came back
//     after each fault);
//   - the run ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace soak {

struct Config {
    uint64_t seed = 1;
    // The session ends after the first run that passes this much virtual
    // time in total, or after `max_runs` runs.
    uint64_t virtual_ns = 60ull * 1000000000ull;
    unsigned max_runs = 1000000;
    unsigned episodes = 12;  // script episodes per run (at most)
    bool verbose = false;    // print each run's script and console
    // Let the device send a block of another kind in place of a hypertext or
    // data block. tivoxcom then ends the reception as a success with the
    // part that has arrived, which breaks the first invariant; off until
    // that is mended (the disabled test in soak_test.cpp shows it).
    bool foreign_blocks = false;
    // The transfer mode's option letter ('t', 'w', 'b', 'u'); 0: the seed
    // picks one of the first three.
    char mode = 0;
};

struct Report {
    uint64_t seed = 0;
    char mode = 't';
    unsigned runs = 0;
    uint64_t virtual_ns = 0;
    unsigned received = 0, kept = 0, deleted = 0, faults = 0, escapes = 0, disk_failures = 0,
             probes = 0, probes_lost = 0, partial = 0;
    std::vector<std::string> failures;  // each names its run and what broke

    bool ok() const { return failures.empty(); }
    // One line: seed, mode, runs, virtual time and the counts.
    std::string summary() const;
};

// Runs one session. It changes the working directory and TIVOX_DRIVES
// while it runs and gives the working directory back.
Report run_session(const Config& config);

}  // namespace soak
