#!/usr/bin/env bash
# The Windows figures, under Wine (run by hand; not a test):
#   1. idle CPU of tivoxcom.exe waiting for a device that does not answer;
#   2. a 256 KiB update with tivoxup2.exe -s over a pseudo-terminal against
#      the Linux tivoxsim, against the bare echo limit measured the same way
#      (and the same two for the Linux tivoxup2, beside it);
#   3. the DOS view's first listing of 100,000 files on a Wine drive.
#   bench/win/figures.sh LINUX_BUILD WINDOWS_BUILD
set -euo pipefail
lin=$(cd "$1" && pwd)
win=$(cd "$2" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
export WINEPREFIX="${WINEPREFIX:-$win/wine}" WINEDEBUG=-all
setsid wineserver -p >/dev/null 2>&1 </dev/null || true
work=$(mktemp -d)
trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
cd "$work"
python3 "$src/bench/win/figures.py" "$lin" "$win" "$src"
mkdir big
python3 -c 'import sys
for i in range(100000): open(f"big/Ein langer Dateiname {i}.txt", "w").close()'
wine "$win/bench/win/bench_dos_win.exe" 100000 "$work/big"
