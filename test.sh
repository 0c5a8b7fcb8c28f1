#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs what the build needs (Debian packages), builds everything and runs
# the tests. Extra arguments go to ctest (for example -R Updater). The QEMU
# guest run (label vm, tests/vm/run.sh) is left out: it takes minutes;
# `ctest --test-dir build -L vm` runs it.
set -euo pipefail
cd "$(dirname "$0")"
. ./scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)" -LE vm "$@"
