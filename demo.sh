#!/usr/bin/env bash
# The updater against the virtual device: builds everything, makes a small
# firmware image, loads it into the virtual tivox with tivoxup2, then dumps
# the area back into tivox.dmp and compares; then the virtual tivox plays a
# key script against tivoxcom and prints what it was asked to say. Ends by
# itself.
set -euo pipefail
cd "$(dirname "$0")"
. ./scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target tivoxsim tivoxup2 tivoxup1 tivoxcom
src="$PWD"
bin="$PWD/build"
work=$(mktemp -d /tmp/tivox-demo-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
export PATH="$bin/updater:$bin/device:$bin/comm:$PATH"

echo "== a firmware image for the first 4 KiB of the internal flash (area 0)"
tivoxsim --make-image image.bin 0 1000
echo
echo "== tivoxup2 loads it into the virtual tivox, then dumps area 0 back"
echo "   (over a pseudo-terminal: software handshake, port given)"
tivoxsim -- sh -c 'tivoxup2 image.bin -s -1 </dev/null && echo 0 | tivoxup2 x -Y -s -1'
echo
echo
if cmp -s <(tail -c +9 image.bin) <(head -c 4096 tivox.dmp); then
    echo "== tivox.dmp ($(stat -c %s tivox.dmp) bytes) starts with the image: the update arrived."
else
    echo "== tivox.dmp does not hold the image!" >&2
    exit 1
fi
echo
echo "== tivoxcom: the virtual tivox walks a small folder (drive C:) with a key script"
mkdir -p pc/TEXTE && cd pc
printf 'Lieber Hans,\r\n' >BRIEF.TXT
printf 'x' >"Größe.txt"
TIVOX_DRIVES="C:$PWD" tivoxsim --script "$src/device/comm_demo.txt" --esc-when-done \
    -- tivoxcom -s -1 </dev/null
