#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Started by the Linux tivoxsim (--pty) as its command, with TIVOX_PORTS set to
# the pseudo-terminal it plays the device on: maps Wine's COM1 onto that
# terminal and runs the Windows program given under Wine on COM1.
#   WINEPREFIX=... tivoxsim --pty -- tests/win/on_com1.sh tivoxup2.exe image.bin -s -1
# Wine's mount manager makes the links in dosdevices afresh when Wine starts
# (com1 -> /dev/ttyS0), from the ports it finds and those named in the
# registry (HKLM\Software\Wine\Ports). So COM1 is named there once, as the
# link $WINEPREFIX/tivox-com1, and that link is laid onto the terminal of
# each run; dosdevices/com1 is laid onto it too, for a Wine already running.
set -eu
: "${WINEPREFIX:?WINEPREFIX must name the Wine prefix}"
wine=${TIVOX_WINE:-wine}
line="$WINEPREFIX/tivox-com1"
ln -sfn "$TIVOX_PORTS" "$line"
if [ ! -e "$WINEPREFIX/.tivox-com1-named" ]; then
    "$wine" reg add 'HKLM\Software\Wine\Ports' /v COM1 /d "$line" /f >/dev/null 2>&1
    touch "$WINEPREFIX/.tivox-com1-named"
fi
ln -sfn "$line" "$WINEPREFIX/dosdevices/com1"
TIVOX_PORTS=COM1
export TIVOX_PORTS
exec "$wine" "$@"
