#!/usr/bin/env bash
# Installs what the build needs (Debian packages), builds everything and runs
# the tests. Extra arguments go to ctest (for example -R Updater).
set -euo pipefail
cd "$(dirname "$0")"
. ./scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)" "$@"
