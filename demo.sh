#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The updater against the virtual device: builds everything, makes a small
# firmware image, loads it into the virtual tivox with tivoxup2, then dumps
# the area back into tivox.dmp and compares; then the virtual tivox plays a
# key script against tivoxcom and prints what it was asked to say; last a
# round trip: the virtual tivox sends a letter, tivoxcom stores it, the tivox
# copies it back, and the demo shows both in the device's form and the
# letter as the PC keeps it. Ends by itself.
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
echo "   (over the virtual cable: software handshake, port COM1 given)"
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

echo
echo "== a round trip: the virtual tivox sends a short letter to the PC, tivoxcom"
echo "   stores it, then the tivox marks it in the PC's list and copies it back"
cd "$work"
mkdir -p trip/pc
cd trip
# The letter in the device's form: code page 850 umlauts, 0x0D a line end,
# 0x0B an empty line, 0x00 0x05 a position mark (before "Dein Hans").
printf 'Liebe Anna,\x0bwie geht es dir? Hier ist es k\x81hl und sch\x94n.\rViele Gr\x81\xe1e\x0b\x00\x05Dein Hans\r' \
    >brief.tvd
cat >trip.txt <<'EOF'
send ../brief.tvd as BRIEF.TVD   # the letter goes to the PC: BRIEF.TVD, BRIEF.TVI
wait 500
type *.tvd
cmd+space       # the list of the .TVD files: the letter
6               # its first entry: BRIEF.TVD
cmd+36          # mark it
cmd+13          # copy the marked file into the device's working memory?
cmd+245         # yes: the PC sends it back
wait 500
EOF
(cd pc && TIVOX_DRIVES="C:$PWD" tivoxsim --script ../trip.txt --received ../back \
    --esc-when-done -- tivoxcom -s -1 </dev/null)
echo
echo
echo "== what left the tivox (brief.tvd) and what came back (DATEI001: the PC sends"
echo "   it back with the header bytes and position mark it kept, so it has no name)"
od -A x -t x1z -v brief.tvd
od -A x -t x1z -v back/DATEI001
if cmp brief.tvd back/DATEI001; then
    echo "== cmp: what came back equals what left, byte for byte"
else
    echo "== what came back differs from what left!" >&2
    exit 1
fi
echo
echo "== the letter on the PC (pc/BRIEF.TVD): DOS line ends (0d 0a), the empty line"
echo "   one more, umlauts in code page 850 (81 ü, 94 ö, e1 ß); the position mark"
echo "   and the header bytes are in pc/BRIEF.TVI ($(stat -c %s pc/BRIEF.TVI) bytes)"
od -A x -t x1z -v pc/BRIEF.TVD
echo "   read as code page 850:"
iconv -f CP850 -t UTF-8 pc/BRIEF.TVD | sed 's/\r$//; s/^/   | /'
