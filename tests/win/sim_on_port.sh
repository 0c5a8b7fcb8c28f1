#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# tivoxsim.exe plays the device on a Windows serial port: under Wine it
# serves COM5, and tivoxup2.exe updates it over COM6, the two ports joined
# by line_pair.sh (a null-modem cable without modem lines: the software
# handshake). Run through line_pair.sh:
#   tests/win/line_pair.sh LINUX_BUILD WINDOWS_BUILD --run tests/win/sim_on_port.sh WINDOWS_BUILD
set -eu
win=$(cd "$1" && pwd)
wine=${TIVOX_WINE:-wine}
work=$(mktemp -d "${TMPDIR:-/tmp}/tivox-sim-port.XXXXXX")
sim_pid=
trap '[ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null; [ -n "${TIVOX_KEEP:-}" ] || rm -rf "$work"' EXIT
cd "$work"
fail() {
    echo "FAIL: tivoxsim.exe --port: $*" >&2
    [ -f sim.out ] && tail -c 600 sim.out >&2
    exit 1
}
"$wine" "$win/device/tivoxsim.exe" --make-image image.bin 0 3FFF >/dev/null 2>&1 ||
    fail "no image"
"$wine" "$win/device/tivoxsim.exe" --port COM5 >sim.out 2>&1 </dev/null &
sim_pid=$!
# The device is there once it has opened its port (Wine's start takes a
# moment on a busy machine); a program that asks earlier is not answered.
sleep 5
TIVOX_PORTS=COM6 timeout 120 "$wine" "$win/updater/tivoxup2.exe" image.bin -s -1 \
    >up.out 2>up.err </dev/null || fail "the update failed: $(tail -c 300 up.err)"
# What the device did is in its output at once, not when it ends (Windows'
# C runtime buffers a standard error that goes into a file).
grep -q "connected, software handshake" sim.out || fail "its lines were held back"
kill "$sim_pid" 2>/dev/null || true
wait "$sim_pid" 2>/dev/null || true
sim_pid=
# tivoxup2 says so once the device has taken every block (each one checked).
grep -q "Update ist fertig!" up.out || fail "the update did not end: $(tail -c 300 up.out)"
echo "tivoxsim.exe --port COM5 took a 16 KiB update from tivoxup2.exe on COM6"
