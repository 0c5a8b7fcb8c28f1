#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Payload rates in real time with tivoxsim at the far end (software handshake,
# COM1), over each of its two lines: the virtual cable (`tivoxsim --`, a local
# socket) and a pseudo-terminal pair (`tivoxsim --pty --`). Over each: a 1 MiB
# file received by tivoxcom from the device, the same file copied back into
# the device, and tivoxup2 loading a 1 MiB firmware image. Prints one table,
# each row labelled with its line. Neither line has a line rate, so these
# figures show what the protocol's round trips, the line and both programs
# cost per byte, not what a serial cable allows (at 115200 Bd with the
# software handshake, 1 MiB needs about 200 s of line time: bench_transfer);
# a pseudo-terminal's round trip is the slower one.
# bench/line/bench_pty holds the pty transfers against the pty's round trip.
#
#   bench/pty_rates.sh [BUILD_DIR]     (from the source folder; default build;
#                                      builds what is missing)
#   PTY_RATES_BYTES=20000 bench/pty_rates.sh    # a quick look with a smaller size
#   PTY_RATES_LINES=pty bench/pty_rates.sh      # one line only (cable, pty)
#   PTY_RATES_KEEP=1 ...               # keeps the work folder (its name is printed)
#
# A run takes a few minutes (over a pty a transfer takes about 40 s at
# 25 KiB/s, several minutes on a busy machine).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
if [ ! -x "$build/device/tivoxsim" ] || [ ! -x "$build/comm/tivoxcom" ] ||
    [ ! -x "$build/updater/tivoxup2" ]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" -j8 --target tivoxsim tivoxcom tivoxup2 >/dev/null
fi
bin=$(cd "$build" && pwd)
sim="$bin/device/tivoxsim"
work=$(mktemp -d /tmp/tivox-pty-rates-XXXXXX)
trap '[ -n "${PTY_RATES_KEEP:-}" ] || rm -rf "$work"' EXIT
cd "$work"
[ -z "${PTY_RATES_KEEP:-}" ] || echo "work folder: $work" >&2

size=${PTY_RATES_BYTES:-1048576}   # another size for a quick look
case "$size" in
'' | *[!0-9]* | 0*) size=bad ;;
esac
# The image goes into area 1 from 0x200000, which holds 1280 KiB.
if [ "$size" = bad ] || [ "$size" -gt $((0x140000)) ]; then
    echo "PTY_RATES_BYTES: a byte count from 1 to 1310720" >&2
    exit 1
fi
# Binary payload without zero bytes: a zero travels escaped (two bytes), so
# the device's form of this file is the file itself and the payload is the
# same count of bytes each way.
(tr -d '\000' </dev/urandom || true) | head -c "$size" >big.bin
[ "$(stat -c %s big.bin)" -eq "$size" ] || { echo "could not make the test file" >&2; exit 1; }

# Runs tivoxsim with the rest of the arguments; its messages on standard
# error (unbuffered) go to $1 with the real time at which each line came;
# standard output (its transfer lines, the programs' console) to $1.out.
stamped() {
    local log=$1
    shift
    "$@" </dev/null >"$log.out" 2> >(while IFS= read -r line; do
        printf '%s %s\n' "$EPOCHREALTIME" "$line"
    done >"$log")
    local rc=$?
    wait
    return $rc
}

# The seconds of tivoxsim's transfer line ("file to the PC: NAME, N bytes in
# S s"; it times from the file header to the last answer) in file $1.
seconds_of() {
    grep -a -o "$2[^,]*, [0-9]* bytes in [0-9.]* s" "$1" | tail -1 | sed 's/.* in \([0-9.]*\) s/\1/'
}

rows=()
row() { # name, line, bytes, seconds
    rows+=("$(awk -v n="$1" -v l="$2" -v b="$3" -v s="$4" \
        'BEGIN { printf "%-32s %-6s %9d %9.2f %10.1f", n, l, b, s, (s > 0 ? b / s / 1024 : 0) }')")
}

lines=${PTY_RATES_LINES:-cable pty}
for line in $lines; do
    case "$line" in
    cable) over=() ;;
    pty) over=(--pty) ;;
    *)
        echo "PTY_RATES_LINES: cable, pty or both" >&2
        exit 1
        ;;
    esac
    mkdir "$line"
    cd "$line"

    echo "$line: receiving $size bytes (device -> PC, tivoxcom -b) ..." >&2
    mkdir pc
    printf 'send ../../big.bin as BIG.BIN\nwait 200\n' >receive.txt
    (cd pc && export TIVOX_DRIVES="C:$PWD" && stamped ../receive.log \
        "$sim" "${over[@]}" --script ../receive.txt --esc-when-done -- "$bin/comm/tivoxcom" -s -1 -b)
    cmp -s ../big.bin pc/BIG.BIN || { echo "$line: the received file differs" >&2; exit 1; }
    row "receive (device -> PC)" "$line" "$size" "$(seconds_of receive.log.out "to the PC: BIG.BIN")"

    echo "$line: copying it back (PC -> device, tivoxcom -b) ..." >&2
    mkdir out
    rm -f pc/BIG.BII                 # a plain file: no information file beside it
    # Past "..", the file; copy; yes.
    printf '6\n6\ncmd+13\ncmd+245\nwait 200\n' >copy.txt
    (cd pc && export TIVOX_DRIVES="C:$PWD" && stamped ../copy.log \
        "$sim" "${over[@]}" --script ../copy.txt --received ../out --esc-when-done \
        -- "$bin/comm/tivoxcom" -s -1 -b)
    cmp -s ../big.bin out/BIG.BIN || { echo "$line: the copied file differs" >&2; exit 1; }
    row "copy (PC -> device)" "$line" "$size" "$(seconds_of copy.log.out "from the PC: BIG.BIN")"

    echo "$line: loading a $size-byte image (tivoxup2) ..." >&2
    "$sim" --make-image image.bin 200000 "$(printf %x $((0x200000 + size)))" >/dev/null
    stamped update.log "$sim" "${over[@]}" --busy 0 --erase-ms 0 -- "$bin/updater/tivoxup2" image.bin -s -1
    # From the end of the erasing to the last byte written.
    t=$(awk '/ erased$/ { a = $1 } / bytes written at / { b = $1 } END { if (a && b) print b - a }' \
        update.log)
    grep -aq "^[0-9.]* \[tivox\] $size bytes written" update.log ||
        { echo "$line: the update did not arrive" >&2; exit 1; }
    row "update (tivoxup2, PC -> device)" "$line" "$size" "${t:-0}"
    cd ..
done

printf '%-32s %-6s %9s %9s %10s\n' "transfer" "line" "payload B" "seconds" "KiB/s"
printf '%s\n' "${rows[@]}"
