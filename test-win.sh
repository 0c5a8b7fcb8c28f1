#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the Windows programs (cross-built with MinGW-w64 in build-win),
# runs their tests under Wine, runs them end to end under Wine against the
# Linux tivoxsim (built in build), and packs tivox-VERSION-win64.zip. The
# line tests that need two Wine ports joined from the Linux side run after
# the suite (line_pair.sh).
# Installs what it needs (Debian packages) when it is missing. Extra
# arguments go to ctest (for example -R WinDos).
set -euo pipefail
cd "$(dirname "$0")"
. ./scripts/deps.sh
tivox_install_missing wine wine64 g++-mingw-w64-x86-64-posix mingw-w64-tools googletest
# The Linux tivoxsim plays the device for the end-to-end run.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target tivoxsim tivoxcom pty_relay
# The Windows build; its Wine prefix is its own (build-win/wine).
export WINEPREFIX="$PWD/build-win/wine" WINEDEBUG=-all
mkdir -p build-win
[ -d "$WINEPREFIX" ] || wineboot -i >/dev/null 2>&1 || true
# One Wine server for the whole run, in a session of its own, and Wine's own
# services (services.exe, winedevice.exe, plugplay.exe, rpcss.exe, ...) started
# for it now, with no output. The first Wine process of a server starts them,
# and they keep its standard error for as long as the server lives: had a test
# come first, ctest would wait for the end of that test's output to the
# time-out, long after the test itself ended, and a test program's listing at
# build time (gtest_discover_tests) would fail at its time-out the same way.
setsid wineserver -p >/dev/null 2>&1 </dev/null || true
wineboot </dev/null >/dev/null 2>&1 || true
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
# Wine's services start with the first program of a server and keep that
# program's output open: started here, so that no test's output stays open
# after its program has ended (ctest would wait for it until its time-out).
wine cmd /c exit >/dev/null 2>&1 </dev/null || true
cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-win -j"$(nproc)"
known=$(grep -v '^#' tests/win/known_under_wine.txt | grep -v '^$' | paste -sd '|')
ctest --test-dir build-win --output-on-failure -j"$(nproc)" --timeout 300 -E "$known" "$@"
tests/win/line_pair.sh build build-win
tests/win/line_pair.sh build build-win --run tests/win/sim_on_port.sh build-win
tests/win/e2e.sh build build-win
(cd build-win && cpack -G ZIP >/dev/null && ls -l tivox-*-win64.zip)
