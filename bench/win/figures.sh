#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The Windows figures, under Wine (run by hand; not a test):
#   1. idle CPU of tivoxcom.exe waiting for a device that does not answer;
#   2. a 256 KiB update with tivoxup2.exe -s over a pseudo-terminal against
#      the Linux tivoxsim, against the bare echo limit measured the same way
#      (and the same two for the Linux tivoxup2, beside it);
#   3. the DOS view's first listing of 100,000 files on a Wine drive.
#   [TIVOX_OLD_WIN=EARLIER_WINDOWS_BUILD] bench/win/figures.sh LINUX_BUILD WINDOWS_BUILD [idle|calls]
# (with "idle", the first figure alone; with "calls", what the line's calls
# cost one by one, line_calls_win.exe, alone).
# Measured on the shared 15-core build machine (eight builds besides), Wine 8:
#   1. 0.85% and 0.85% of a core (Wine's server 0.65% and 0.70% besides),
#      against 2.85% and 2.50% (server 1.90%, 1.80%) of the program before
#      in the same run, alternating: on a line without modem lines a wait
#      of 32 ms every 512 reads in place of 8 ms every 128, and the looks
#      without a wait asking the queue (ClearCommError) in place of a read.
#      Earlier, before the shorter run of reads ahead of the waiting on
#      lines without modem lines: 16.9%. Only this prefix's processes are
#      counted (other Wine prefixes on the machine are not).
#   2. tivoxup2.exe 141.7 s against an echo limit of 49.1 s there (187 us a
#      byte): 2.9 x the limit; the Linux tivoxup2 in the same run 49.9 s
#      (the machine was loaded: a quieter run earlier took 22 s under Wine).
#   3. 1.64 s for the first listing of 100,000 files, 1.52 s again (Wine's
#      own folder reads; the Linux goal is 0.3 s).
#   Later, one run on the same machine (loaded), with TIVOX_OLD_WIN naming
#   the build before a read without a wait asked for no more than the
#   driver holds:
#   idle tivoxcom.exe 0.75% of a core (server 0.50%);
#   2. tivoxup2.exe 51.0 s, the earlier build's 75.0 s in the same run (new
#      / earlier 0.68); echo limit with plain reads 48.3 s (184 us a byte):
#      1.06 x, the earlier 1.55 x; echo limit with the queue asked first
#      37.7 s (144 us a byte): 1.36 x, the earlier 1.99 x; the Linux
#      tivoxup2 53.7 s. Under strace a byte of the software handshake went
#      from three round trips to Wine's server (one for WriteFile, two for a
#      ReadFile asking for 256 bytes where one was there) to one (WriteFile's);
#   3. 1.54 s, 2.10 s again.
#   calls (20,000 each, COM1 on a pseudo-terminal, so without modem lines):
#      GetCommModemStatus 62 us (it fails there: one ioctl and a round trip
#      to Wine's server), ClearCommError 0.7 us, ReadFile finding nothing
#      119 us, WriteFile of a byte 74 us; WinLine::cts() after a byte costs
#      nothing beside it (no GetCommModemStatus on such a line after the
#      open). Under strace: GetCommModemStatus there is ioctl(TIOCMGET) and
#      one request to the server. tivoxsim's end of COM1 waiting for data
#      (cable_end_idle_win): 0.90% of a core, waiting for data or RTS 0.90%
#      (Wine's server 1.14% over both, start-up included), on the machine
#      loaded more (GetCommModemStatus 87 us, ReadFile 183 us in that run).
set -euo pipefail
lin=$(cd "$1" && pwd)
win=$(cd "$2" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
export WINEPREFIX="${WINEPREFIX:-$win/wine}" WINEDEBUG=-all
setsid wineserver -p >/dev/null 2>&1 </dev/null || true
# Wine's services start with the first program of a server and keep its
# output open: started here, so that no figure's output stays open.
wine cmd /c exit >/dev/null 2>&1 </dev/null || true
# COM1 named in the registry as the link that each figure lays onto its
# terminal (as tests/win/on_com1.sh does): else Wine maps it to /dev/ttyS0.
if [ ! -e "$WINEPREFIX/.tivox-com1-named" ]; then
    wine reg add 'HKLM\Software\Wine\Ports' /v COM1 /d "$WINEPREFIX/tivox-com1" /f >/dev/null 2>&1
    touch "$WINEPREFIX/.tivox-com1-named"
fi
work=$(mktemp -d)
trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
cd "$work"
python3 "$src/bench/win/figures.py" "$lin" "$win" "$src" "${3:-}"
[ "${3:-}" = idle ] || [ "${3:-}" = calls ] && exit 0
mkdir big
python3 -c 'import sys
for i in range(100000): open(f"big/Ein langer Dateiname {i}.txt", "w").close()'
wine "$win/bench/win/bench_dos_win.exe" 100000 "$work/big"
