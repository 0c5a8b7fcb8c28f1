#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The Windows programs under Wine against the Linux virtual device, end to
# end: tivoxsim --pty plays the device on a pseudo-terminal, Wine's COM1 is
# mapped onto it (on_com1.sh), the programs run in the software handshake.
#   tests/win/e2e.sh LINUX_BUILD WINDOWS_BUILD
# tivoxup2.exe loads a 256 KiB image and dumps it back; tivoxcom.exe is
# browsed with the demo's key script (its spoken texts must equal those of
# the Linux tivoxcom), takes a letter from the device (receive) and copies
# it back (copy): what comes back must equal what left. Then tivoxsim.exe
# itself: its version and image, a command that does not outlive it, and
# tivoxcom.exe and tivoxup2.exe on the Windows cable where Wine carries
# AF_UNIX sockets (Wine 8 does not: then its one-line refusal is checked).
set -euo pipefail
lin=$(cd "$1" && pwd)
win=$(cd "$2" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
sim="$lin/device/tivoxsim"
com1="$src/tests/win/on_com1.sh"
export WINEPREFIX="${WINEPREFIX:-$win/wine}" WINEDEBUG=-all
work=$(mktemp -d "${TMPDIR:-/tmp}/tivox-win-e2e.XXXXXX")
echo "(in $work)"
# A Wine server of its own session, so that the device's end of a run (which
# ends the command's whole process group) does not end it; it goes at the end.
setsid wineserver -p >/dev/null 2>&1 </dev/null || true
trap 'wineserver -k >/dev/null 2>&1 || true; [ -n "${TIVOX_E2E_KEEP:-}" ] || rm -rf "$work"' EXIT
cd "$work"
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
step() { echo "== $*"; }

step "tivoxup2.exe -s: an update of area 0 (128 KiB), then the dump of its start"
"$sim" --make-image image.bin 0 1FFFF >/dev/null
# Both in one run of the device, which keeps its memory only while it runs;
# the dump menu's answer is area 0, and the device ends the dump after a
# few blocks, so that the run stays short.
up2="$win/updater/tivoxup2.exe"
timeout 300 "$sim" --dump-last 16 --pty -- sh -c \
    "'$com1' '$up2' image.bin -s -1 </dev/null && echo 0 | '$com1' '$up2' x -Y -s -1" \
    </dev/null >up.out 2>up.err || fail "update and dump: $(tail -c 300 up.out) $(cat up.err)"
grep -q "131071 bytes written at 0x000000" up.err || fail "the update did not arrive: $(cat up.err)"
n=$(stat -c %s tivox.dmp)
[ "$n" -gt 0 ] || fail "nothing dumped"
cmp <(tail -c +9 image.bin | head -c "$n") tivox.dmp || fail "the dump differs from the image"

step "tivoxcom.exe -s: browsing with the demo's key script, as the Linux tivoxcom hears it"
mkdir -p pc/TEXTE
printf 'Lieber Hans,\r\n' >pc/BRIEF.TXT
printf 'x' >"pc/Größe.txt"
(cd pc && TIVOX_DRIVES="C:Z:$PWD" timeout 120 "$sim" --script "$src/device/comm_demo.txt" \
    --esc-when-done --pty -- "$com1" "$win/comm/tivoxcom.exe" -s -1 </dev/null >../browse.win 2>/dev/null) ||
    fail "browse under Wine"
(cd pc && TIVOX_DRIVES="C:$PWD" timeout 120 "$sim" --script "$src/device/comm_demo.txt" \
    --esc-when-done --pty -- "$lin/comm/tivoxcom" -s -1 </dev/null >../browse.lin 2>/dev/null) ||
    fail "browse on Linux"
diff browse.lin browse.win || fail "tivoxcom.exe heard other texts than tivoxcom"

step "tivoxcom.exe -s: a letter received from the device, then copied back to it"
mkdir -p trip/pc
printf 'Liebe Anna,\x0bwie geht es dir? Hier ist es k\x81hl und sch\x94n.\rViele Gr\x81\xe1e\x0b\x00\x05Dein Hans\r' \
    >trip/brief.tvd
cat >trip/trip.txt <<'SCRIPT'
send ../brief.tvd as BRIEF.TVD
wait 500
type *.tvd
cmd+space
6
cmd+36
cmd+13
cmd+245
wait 500
SCRIPT
(cd trip/pc && TIVOX_DRIVES="C:Z:$PWD" timeout 120 "$sim" --script ../trip.txt --received ../back \
    --esc-when-done --pty -- "$com1" "$win/comm/tivoxcom.exe" -s -1 </dev/null >../trip.out 2>&1) ||
    fail "round trip: $(tail -c 400 trip/trip.out)"
[ -f trip/pc/BRIEF.TVD ] && [ -f trip/pc/BRIEF.TVI ] || fail "the letter was not received"
cmp trip/brief.tvd trip/back/DATEI001 || fail "what came back differs from what left"
step "tivoxsim.exe: its version and a test image, as the Linux tivoxsim gives them"
wsim="$win/device/tivoxsim.exe"
[ "$(wine "$wsim" --version | tr -d '\r')" = "$("$sim" --version)" ] || fail "tivoxsim.exe --version"
wine "$wsim" --make-image image.win 0 1FFFF >/dev/null || fail "tivoxsim.exe --make-image"
cmp image.bin image.win || fail "tivoxsim.exe made another image than tivoxsim"

step "tivoxsim.exe: a command it started does not outlive it when it is killed (the job object)"
# The child runner's own process, killed from outside with SIGKILL, so that
# no handler of it runs: the command it started must go with it.
helper="$win/tests/win/child_helper.exe"
(wine "$helper" parent "$work/pid.out" </dev/null >/dev/null 2>&1 &)
for _ in $(seq 100); do [ -s pid.out ] && break; sleep 0.1; done
[ -s pid.out ] || fail "the runner did not start its command"
command="child_helper.exe sleep $work/pid.out"
pgrep -f "$command" >/dev/null || fail "the command is not running"
kill -9 "$(pgrep -f "child_helper.exe parent $work/pid.out" | head -1)"
for _ in $(seq 100); do pgrep -f "$command" >/dev/null || break; sleep 0.1; done
! pgrep -f "$command" >/dev/null || fail "the command outlived its killed parent"

step "tivoxsim.exe -- tivoxcom.exe -s -1 on the Windows cable"
# The command's path as Windows shows it (Z:\\...), told from others'.
com=$(winepath -w "$win/comm/tivoxcom.exe" 2>/dev/null | sed 's/\\/\\\\/g')
(cd pc && TIVOX_DRIVES="C:Z:$PWD" timeout 120 wine "$wsim" --script "$src/device/comm_demo.txt" \
    --esc-when-done -- "$win/comm/tivoxcom.exe" -s -1 </dev/null >../cable.win 2>../cable.err) || true
if grep -q "no AF_UNIX sockets" cable.err; then
    # Wine 8 has no AF_UNIX sockets: tivoxsim.exe says so in one line and
    # starts nothing; the cable runs are for a Wine or a Windows that has them.
    [ "$(wc -l <cable.err)" -eq 1 ] || fail "more than one line for a missing cable: $(cat cable.err)"
    ! pgrep -f "$com" >/dev/null || fail "tivoxcom.exe started without a cable"
    echo "   (skipped: this Wine has no AF_UNIX sockets: $(tr -d '\r' <cable.err))"
else
    tr -d '\r' <cable.win | diff browse.lin - || fail "tivoxcom.exe on the cable heard other texts"

    step "tivoxsim.exe -- tivoxup2.exe image.bin: the port search and the hardware handshake"
    timeout 300 wine "$wsim" -- "$up2" image.bin </dev/null >cable-up.out 2>cable-up.err ||
        fail "update over the cable: $(tail -c 300 cable-up.err)"
    grep -q "131071 bytes written at 0x000000" cable-up.err || fail "the update did not arrive"

    step "tivoxsim.exe killed: tivoxcom.exe does not outlive it"
    (wine "$wsim" -- "$win/comm/tivoxcom.exe" -s -1 </dev/null >/dev/null 2>&1 &)
    for _ in $(seq 100); do pgrep -f "$com" >/dev/null && break; sleep 0.1; done
    pgrep -f "$com" >/dev/null || fail "tivoxcom.exe did not start"
    kill -9 "$(pgrep -f "^$wsim" | head -1)"
    for _ in $(seq 100); do pgrep -f "$com" >/dev/null || break; sleep 0.1; done
    ! pgrep -f "$com" >/dev/null || fail "tivoxcom.exe outlived the killed tivoxsim.exe"
fi
echo "== all passed"
