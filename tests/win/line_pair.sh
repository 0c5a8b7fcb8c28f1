#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# tivoxsim's end of a COM port against the programs' line under Wine: Wine's
# COM5 and COM6 are mapped onto two pseudo-terminals that pty_relay (of the
# Linux build) joins, and win_line_pair_tests.exe runs on them. COM7 leads
# to a folder, which Windows refuses to open as a file with the error of a
# port that another program holds (ERROR_ACCESS_DENIED): Wine does not keep
# a second program off a port that one has opened, as Windows does.
#   tests/win/line_pair.sh LINUX_BUILD WINDOWS_BUILD [GTEST_ARGS...]
#   tests/win/line_pair.sh LINUX_BUILD WINDOWS_BUILD --run COMMAND [ARG...]
# The second form runs COMMAND on the joined ports in place of the tests.
# The ports are named in the registry once (HKLM\Software\Wine\Ports) as
# links in the prefix, which each run lays onto its terminals (as on_com1.sh
# does for COM1); dosdevices/com5 and com6 are laid onto the links too, for a
# Wine already running.
set -eu
lin=$(cd "$1" && pwd)
win=$(cd "$2" && pwd)
shift 2
export WINEPREFIX="${WINEPREFIX:-$win/wine}" WINEDEBUG=-all
wine=${TIVOX_WINE:-wine}
if [ ! -e "$WINEPREFIX/.tivox-com567-named" ]; then
    for n in 5 6 7; do
        "$wine" reg add 'HKLM\Software\Wine\Ports' /v "COM$n" /d "$WINEPREFIX/tivox-com$n" /f \
            >/dev/null 2>&1
    done
    touch "$WINEPREFIX/.tivox-com567-named"
fi
mkdir -p "$WINEPREFIX/tivox-held"
ln -sfn "$WINEPREFIX/tivox-held" "$WINEPREFIX/tivox-com7"
for n in 5 6 7; do
    ln -sfn "$WINEPREFIX/tivox-com$n" "$WINEPREFIX/dosdevices/com$n"
done
TIVOX_TEST_PAIR=COM5,COM6 TIVOX_TEST_HELD=COM7
export TIVOX_TEST_PAIR TIVOX_TEST_HELD
if [ "${1:-}" = --run ]; then
    shift
    exec "$lin/tests/win/pty_relay" "$WINEPREFIX/tivox-com5" "$WINEPREFIX/tivox-com6" "$@"
fi
exec "$lin/tests/win/pty_relay" "$WINEPREFIX/tivox-com5" "$WINEPREFIX/tivox-com6" \
    "$wine" "$win/tests/win/win_line_pair_tests.exe" "$@"
