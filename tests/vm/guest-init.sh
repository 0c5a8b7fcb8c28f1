#!/bin/busybox sh
# SPDX-License-Identifier: GPL-3.0-or-later
# The test guest's first process (tests/vm/run.sh puts it into the
# initramfs as /init). The lines, as run.sh lays them in QEMU:
#   ttyS0   16550A, the console
#   ttyS1   16550A  <-> ttyS2  16550A      (8250 at both ends)
#   ttyS3   no UART (uart:unknown)
#   ttyS4   16550A on PCI <-> ttyUSB0 FTDI (ftdi_sio)
# The emulated lines carry bytes but no modem lines (CTS, DSR and CD stay
# on) and take any line speed. Each case plays the device with
# tivoxsim --port on one end and runs a program on the other, then checks
# what the program left on the line. Results go to the console as
# "tivox-vm: ..." lines; the last one is the summary that run.sh judges.

/bin/busybox --install -s /bin
export PATH=/tivox:/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
echo "tivox-vm: booted"

up() { cut -d' ' -f1 /proc/uptime; }
t_start=$(up)

for m in usb-common usbcore uhci-hcd usbserial ftdi_sio; do
    insmod /modules/$m.ko || echo "tivox-vm: insmod $m failed"
done
n=0
while [ ! -e /dev/ttyUSB0 ] && [ $n -lt 100 ]; do
    sleep 0.1
    n=$((n + 1))
done
# Everyone may open the lines, so that an open by a plain user shows
# whether a line was left exclusive (root is let in anyway).
chmod 666 /dev/ttyS* /dev/ttyUSB0 2>/dev/null
LAT=/sys/bus/usb-serial/devices/ttyUSB0/latency_timer

passed=0
failed=0
xfailed=0
failed_names=
W=/tmp/w

# ---- helpers ----

# A failed check of the running case.
err() { echo "$*" >>"$W/errs"; }
# check DESCRIPTION COMMAND...: the command must succeed.
check() {
    d=$1
    shift
    "$@" >/dev/null 2>&1 || err "$d"
}
# eq DESCRIPTION VALUE EXPECTED
eq() { [ "$2" = "$3" ] || err "$1: $2, not $3"; }
has() { grep -aq -- "$2" "$1"; }
hasnt() { ! grep -aq -- "$2" "$1"; }
track() { echo "$1" >>"$W/pids"; }
alive() {
    [ -r "/proc/$1/stat" ] || return 1
    [ "$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" != Z ]
}
# wait_text FILE PATTERN SECONDS: true once the file holds the pattern.
wait_text() {
    n=$(($3 * 10))
    while [ $n -gt 0 ]; do
        grep -aq -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
        n=$((n - 1))
    done
    return 1
}

# The state of a line as others see it: its termios (stty -a), its modem
# lines (8250: /proc/tty/driver/serial) or its latency timer (FTDI).
snap() {
    stty -a -F "$1" 2>/dev/null | tr '\n' ' '
    case "$1" in
        /dev/ttyS*)
            awk -v n="${1#/dev/ttyS}:" '$1 == n {
                m = "none"; if ($NF !~ /:/) m = $NF; print " modem:" m }' /proc/tty/driver/serial
            ;;
        /dev/ttyUSB*) echo " latency:$(cat $LAT 2>/dev/null)" ;;
    esac
}
modem() { snap "$1" | sed 's/.* modem://'; }
speed() { stty -F "$1" 2>/dev/null | sed -n 's/^speed \([0-9]*\) baud.*/\1/p'; }
# Opens the line as a plain user: fails while it is exclusive.
user_open() { su nobody -c "stty -F $1" >/dev/null 2>&1; }

# Another program keeps the PC's line open, as a terminal program might,
# and leaves it in a state the programs never set: hung up (speed 0, so DTR
# and RTS off), 7 data bits, odd parity, 2 stop bits.
hold() {
    stty -F "$1" clocal
    sleep 100000 <"$1" &
    track $!
    sleep 0.2
    stty -F "$1" cs7 parenb parodd cstopb clocal
    # (stty reads B0 back as a different speed and says so; the line is hung up)
    stty -F "$1" 0 2>/dev/null
}
# Whether the line is as before: termios, modem lines, latency, and not
# left exclusive.
line_same() { # WHAT DEVICE BEFORE
    now=$(snap "$2")
    [ "$now" = "$3" ] || {
        err "$1: $2 not as before"
        err "  before: $3"
        err "  after:  $now"
    }
    user_open "$2" || err "$1: $2 left exclusive (a plain user cannot open it)"
}

# The device: tivoxsim on LINE, until sim_stop.
sim_start() { # LINE ARGS...
    sim_line=$1
    shift
    tivoxsim --port "$sim_line" "$@" >"$W/sim.log" 2>&1 &
    SIM=$!
    track $SIM
    n=0
    until ls -l /proc/$SIM/fd 2>/dev/null | grep -q "$sim_line"; do
        sleep 0.1
        n=$((n + 1))
        if [ $n -gt 100 ] || ! alive $SIM; then
            err "tivoxsim did not take $sim_line"
            return 1
        fi
    done
}
# Stops it as kill does (SIGTERM); it ends with 143.
sim_stop() {
    kill -TERM $SIM 2>/dev/null
    wait_exit $SIM 10
    [ "$rc" = 143 ] || err "tivoxsim ended with $rc, not 143"
}

# wait_exit PID SECONDS: rc = its exit status; a program still running
# then is stopped and counted as a failure.
wait_exit() {
    n=$(($2 * 10))
    while alive "$1" && [ $n -gt 0 ]; do
        sleep 0.1
        n=$((n - 1))
    done
    if alive "$1"; then
        err "pid $1 still running after $2 s: stopped"
        kill -TERM "$1" 2>/dev/null
        sleep 1
        kill -KILL "$1" 2>/dev/null
    fi
    wait "$1" 2>/dev/null
    rc=$?
}

# run TAG COMMAND...: the program in the background, its keyboard the FIFO
# TAG.keys (key TAG BYTES types into it), its screen TAG.out.
run() {
    tag=$1
    shift
    mkfifo "$W/$tag.keys"
    "$@" <"$W/$tag.keys" >"$W/$tag.out" 2>&1 &
    eval "pid_$tag=$!"
    track $!
    # Opened for reading too, so that typing never waits for a reader,
    # also when the program has ended.
    sleep 100000 <>"$W/$tag.keys" &
    track $!
}
key() { printf "$2" >"$W/$1.keys"; }
pid() { eval "echo \$pid_$1"; }
# finish TAG SECONDS EXPECTED_STATUS...
finish() {
    wait_exit "$(pid "$1")" "$2"
    case " $3 " in
        *" $rc "*) ;;
        *) err "$1 ended with $rc, not $3" ;;
    esac
}
# Types ESC once the screen shows PATTERN (or after SECONDS), then waits
# for the program's end.
esc_after() { # TAG PATTERN SECONDS EXPECTED_STATUS
    wait_text "$W/$1.out" "$2" "$3" || err "$1: no '$2' within $3 s"
    key "$1" '\033'
    finish "$1" 10 "$4"
}

# A case: its own folder, its checks, everything it started ended.
# Names in XFAIL are expected to fail: a known fault of the programs, each
# described at its case. A case listed here that passes fails the run, so
# that the list is kept true.
XFAIL=""
case_run() { # NAME FUNCTION
    W=/tmp/w/$1
    rm -rf "$W"
    mkdir -p "$W"
    unset TIVOX_TRACE
    [ "${trace:-0}" = 1 ] && export TIVOX_TRACE=$W/trace.txt
    : >"$W/errs"
    : >"$W/pids"
    cd "$W" || return
    t0=$(up)
    # In a subshell, so that a case that hangs is stopped and the rest run.
    ("$2") &
    cpid=$!
    wait_exit $cpid 240
    for p in $(cat "$W/pids"); do kill -TERM "$p" 2>/dev/null; done
    sleep 0.2
    for p in $(cat "$W/pids"); do kill -KILL "$p" 2>/dev/null; done
    wait 2>/dev/null
    cd /
    secs=$(awk -v a="$t0" -v b="$(up)" 'BEGIN { printf "%.1f", b - a }')
    expected=0
    case " $XFAIL " in *" $1 "*) expected=1 ;; esac
    if [ -s "$W/errs" ]; then
        if [ $expected = 1 ]; then
            xfailed=$((xfailed + 1))
            echo "tivox-vm: XFAIL $1 (${secs}s), a known fault:"
        else
            failed=$((failed + 1))
            failed_names="$failed_names $1"
            echo "tivox-vm: FAIL  $1 (${secs}s)"
        fi
        sed 's/^/tivox-vm:     /' "$W/errs"
        show_case
    elif [ $expected = 1 ]; then
        failed=$((failed + 1))
        failed_names="$failed_names $1"
        echo "tivox-vm: FAIL  $1 (${secs}s): expected to fail, passed"
    else
        passed=$((passed + 1))
        echo "tivox-vm: ok    $1 (${secs}s)"
        [ "${show:-0}" = 1 ] && show_case
    fi
}

# What the case's programs printed (and the trace, if there is one).
show_case() {
    if [ -f "$W/trace.txt" ]; then
        echo "tivox-vm:   --- trace.txt (last lines)"
        sort -n "$W/trace.txt" | tail -n 60 | sed 's/^/tivox-vm:   | /'
    fi
    for f in "$W"/*.out "$W"/sim.log; do
        [ -f "$f" ] || continue
        echo "tivox-vm:   --- ${f#$W/} (last lines)"
        tr '\r' '\n' <"$f" | grep -av '^ *$' | tail -n 12 | sed 's/^/tivox-vm:   | /'
    done
}

# ---- what the cases share ----

mkdir -p /tmp/img
tivoxsim --make-image /tmp/img/4k.bin 0 1000 >/dev/null
tivoxsim --make-image /tmp/img/1k.bin 0 400 >/dev/null
tail -c +9 /tmp/img/4k.bin >/tmp/img/4k.data

# A letter in the device's form (code page 850 umlauts, 0x0D line end, 0x0B
# an empty line, 0x00 0x05 a position mark): to the PC and back.
printf 'Liebe Anna,\013wie geht es dir? Sch\224ne Gr\201\341e\r\000\005Dein Hans' \
    >/tmp/img/brief.tvd
cat >/tmp/img/round_trip.txt <<'EOF'
send /tmp/img/brief.tvd as BRIEF.TVD
wait 500
type *.tvd
cmd+space
6
cmd+13
cmd+245
wait 500
EOF
# A file that binary mode keeps byte for byte.
printf 'Gr\201\341e aus dem USB-Adapter\r' >/tmp/img/zwei.txt
i=0
while [ $i -lt 40 ]; do
    printf 'Zeile %02d: der schnelle braune Fuchs\r' $i >>/tmp/img/zwei.txt
    i=$((i + 1))
done
cat >/tmp/img/receive.txt <<'EOF'
send /tmp/img/zwei.txt as ZWEI.TXT
wait 500
EOF

# ---- the cases ----

# tivoxup2 on ttyS1, the device on ttyS2: an update, then a dump of what it
# wrote; meanwhile the line runs at 115200 Bd, is exclusive, and a second
# program on either line is turned away.
case_8250_update_dump() {
    hold /dev/ttyS1
    pc0=$(snap /dev/ttyS1)
    dev0=$(snap /dev/ttyS2)
    echo "tivox-vm:   ttyS1 held as found: $pc0"
    eq "ttyS1 hung up before the run" "$(modem /dev/ttyS1)" "CTS|DSR|CD"
    sim_start /dev/ttyS2 --busy 15 --erase-ms 200 --dump-last 64 || return
    run up env TIVOX_PORTS=/dev/ttyS1 tivoxup2 /tmp/img/4k.bin -s -1
    wait_text up.out 'Datenbereich l' 20 || err "no connection within 20 s"
    eq "ttyS1 at 115200 Bd during the run" "$(speed /dev/ttyS1)" 115200
    eq "ttyS2 at 115200 Bd during the run" "$(speed /dev/ttyS2)" 115200
    eq "DTR and RTS on during the run" "$(modem /dev/ttyS1)" "RTS|CTS|DTR|DSR|CD"
    if user_open /dev/ttyS1; then err "ttyS1 not exclusive during the run"; fi
    run second env TIVOX_PORTS=/dev/ttyS1 tivoxup2 /tmp/img/4k.bin -s -1
    esc_after second 'anderen Programm' 10 2
    check "second tivoxup2: the line in use is named" \
        has second.out 'Schnittstelle /dev/ttyS1 wird von einem anderen Programm benutzt und bleibt unverändert.'
    tivoxsim --port /dev/ttyS2 >sim2.out 2>&1
    [ $? = 1 ] || err "second tivoxsim did not end with 1"
    check "second tivoxsim: the line in use is named" \
        has sim2.out 'tivoxsim: /dev/ttyS2 is in use by another program, left unchanged'
    finish up 60 0
    check "update done" has up.out 'Update ist fertig!'
    check "device wrote 4096 bytes" has sim.log '4096 bytes written at 0x0'
    line_same "after the update" /dev/ttyS1 "$pc0"

    run dump env TIVOX_PORTS=/dev/ttyS1 tivoxup2 x -Y -s -1
    key dump '0\n'
    finish dump 60 0
    check "dump done" has dump.out 'Dump ist fertig!'
    check "tivox.dmp holds what the update wrote" cmp tivox.dmp /tmp/img/4k.data
    line_same "after the dump" /dev/ttyS1 "$pc0"
    sim_stop
    line_same "after tivoxsim" /dev/ttyS2 "$dev0"
}

# tivoxcom on ttyS1 receives a letter and copies it back (bytes checked).
case_8250_tivoxcom() {
    hold /dev/ttyS1
    pc0=$(snap /dev/ttyS1)
    dev0=$(snap /dev/ttyS2)
    mkdir pc
    sim_start /dev/ttyS2 --script /tmp/img/round_trip.txt --received "$W/back" || return
    cd pc
    run com env TIVOX_PORTS=/dev/ttyS1 TIVOX_DRIVES="C:$W/pc" tivoxcom -s -1
    cd ..
    wait_text sim.log 'file from the PC' 60 || err "nothing came back within 60 s"
    sleep 0.5
    key com '\033'
    finish com 10 0
    check "the PC stored BRIEF.TVD" test -f pc/BRIEF.TVD
    check "the PC kept BRIEF.TVI" test -f pc/BRIEF.TVI
    check "what came back equals what left" cmp /tmp/img/brief.tvd back/DATEI001
    line_same "after tivoxcom" /dev/ttyS1 "$pc0"
    sim_stop
    line_same "after tivoxsim" /dev/ttyS2 "$dev0"
}

# tivoxup1: no rate agreement, 115200 Bd from the start.
case_8250_tivoxup1() {
    pc0=$(snap /dev/ttyS1)
    sim_start /dev/ttyS2 --sw1 --busy 10 --erase-ms 200 || return
    run up env TIVOX_PORTS=/dev/ttyS1 tivoxup1 /tmp/img/4k.bin -s -1
    wait_text up.out 'Datenbereich l' 20 || err "no connection within 20 s"
    eq "ttyS1 at 115200 Bd during the run" "$(speed /dev/ttyS1)" 115200
    finish up 60 0
    check "update done" has up.out 'Update ist fertig!'
    check "device wrote 4096 bytes" has sim.log '4096 bytes written at 0x0'
    line_same "after tivoxup1" /dev/ttyS1 "$pc0"
    sim_stop
}

# The agreed rate is the one programmed at both ends.
rate_case() { # OPTION RATE
    pc0=$(snap /dev/ttyS1)
    sim_start /dev/ttyS2 --busy 10 --erase-ms 200 || return
    run up env TIVOX_PORTS=/dev/ttyS1 tivoxup2 /tmp/img/1k.bin -s -1 "$1"
    wait_text up.out 'Datenbereich l' 20 || err "no connection within 20 s"
    eq "ttyS1 at $2 Bd during the run" "$(speed /dev/ttyS1)" $2
    eq "ttyS2 at $2 Bd during the run" "$(speed /dev/ttyS2)" $2
    finish up 60 0
    if [ -f trace.txt ]; then
        sort -n trace.txt | awk '$2 == "tivoxup2" && $4 == "blk" && $5 == "send" && $6 == "begins" { t = $1 }
            $2 == "tivoxup2" && $4 == "blk" && $5 == "send" && $6 == "ends" && t { d = $1 - t; if (d > m) m = d; s += d; n++ }
            END { printf "tivox-vm:   %d blocks sent, mean %d ms, longest %d ms\n", n, s / n / 1000, m / 1000 }'
    fi
    check "update done" has up.out 'Update ist fertig!'
    check "the device agreed on $2 Bd" has sim.log "connected, software handshake, $2 Bd"
    line_same "after tivoxup2 $1" /dev/ttyS1 "$pc0"
    sim_stop
}
case_rate_19200() { rate_case -192 19200; }
case_rate_9600() { rate_case -96 9600; }

# The PC on the USB adapter: the same update, with the latency timer
# lowered while it runs and given back after.
case_usb_update() {
    echo 16 >$LAT
    hold /dev/ttyUSB0
    pc0=$(snap /dev/ttyUSB0)
    dev0=$(snap /dev/ttyS4)
    sim_start /dev/ttyS4 --busy 15 --erase-ms 200 || return
    run up env TIVOX_PORTS=/dev/ttyUSB0 tivoxup2 /tmp/img/4k.bin -s -1
    wait_text up.out 'Datenbereich l' 20 || err "no connection within 20 s"
    eq "latency timer during the run" "$(cat $LAT)" 1
    eq "ttyUSB0 at 115200 Bd during the run" "$(speed /dev/ttyUSB0)" 115200
    if user_open /dev/ttyUSB0; then err "ttyUSB0 not exclusive during the run"; fi
    tivoxsim --port /dev/ttyUSB0 >sim2.out 2>&1
    check "second tivoxsim on ttyUSB0: the line in use is named" \
        has sim2.out 'tivoxsim: /dev/ttyUSB0 is in use by another program, left unchanged'
    finish up 60 0
    check "update done" has up.out 'Update ist fertig!'
    check "device wrote 4096 bytes" has sim.log '4096 bytes written at 0x0'
    eq "latency timer after the run" "$(cat $LAT)" 16
    line_same "after tivoxup2" /dev/ttyUSB0 "$pc0"
    sim_stop
    line_same "after tivoxsim" /dev/ttyS4 "$dev0"
}

# tivoxcom on the USB adapter receives a file in binary mode.
case_usb_receive() {
    pc0=$(snap /dev/ttyUSB0)
    mkdir pc
    sim_start /dev/ttyS4 --script /tmp/img/receive.txt || return
    cd pc
    run com env TIVOX_PORTS=/dev/ttyUSB0 TIVOX_DRIVES="C:$W/pc" tivoxcom -b -s -1
    cd ..
    wait_text sim.log 'file to the PC' 60 || err "no file sent within 60 s"
    wait_text com.out 'empfangen' 10 || err "tivoxcom names no reception"
    sleep 1
    key com '\033'
    finish com 10 0
    check "the PC's ZWEI.TXT equals what the device sent" cmp /tmp/img/zwei.txt pc/ZWEI.TXT
    line_same "after tivoxcom" /dev/ttyUSB0 "$pc0"
    sim_stop
}

# Ended by a signal in the middle of a run (as by closing the terminal or
# kill): the line given back all the same.
case_8250_signals() {
    hold /dev/ttyS1
    pc0=$(snap /dev/ttyS1)
    dev0=$(snap /dev/ttyS2)
    sim_start /dev/ttyS2 --busy 30 --erase-ms 200 || return
    run up env TIVOX_PORTS=/dev/ttyS1 tivoxup2 /tmp/img/4k.bin -s -1
    wait_text up.out 'Datenbereich l' 20 || err "tivoxup2: no connection within 20 s"
    kill -TERM "$(pid up)"
    finish up 10 143
    line_same "after SIGTERM to tivoxup2" /dev/ttyS1 "$pc0"
    sim_stop
    sim_start /dev/ttyS2 --script /tmp/img/receive.txt || return
    mkdir pc
    cd pc
    run com env TIVOX_PORTS=/dev/ttyS1 TIVOX_DRIVES="C:$W/pc" tivoxcom -s -1
    cd ..
    wait_text com.out 'Verbindung über' 20 || err "tivoxcom: no connection within 20 s"
    kill -HUP "$(pid com)"
    finish com 10 129
    line_same "after SIGHUP to tivoxcom" /dev/ttyS1 "$pc0"
    sim_stop
    line_same "after tivoxsim" /dev/ttyS2 "$dev0"
}

case_usb_signal() {
    echo 16 >$LAT
    pc0=$(snap /dev/ttyUSB0)
    sim_start /dev/ttyS4 --busy 30 --erase-ms 200 || return
    run up env TIVOX_PORTS=/dev/ttyUSB0 tivoxup2 /tmp/img/4k.bin -s -1
    wait_text up.out 'Datenbereich l' 20 || err "no connection within 20 s"
    eq "latency timer during the run" "$(cat $LAT)" 1
    # (SIGINT and SIGQUIT are ignored in a script's background jobs)
    kill -USR1 "$(pid up)"
    finish up 10 138
    eq "latency timer after SIGUSR1" "$(cat $LAT)" 16
    line_same "after SIGUSR1 to tivoxup2" /dev/ttyUSB0 "$pc0"
    sim_stop
}

# The adapter pulled out during an update (its driver unbound), and put
# back: one clear line naming it, no hang, the update ends with its error;
# the adapter works again for the next program.
case_usb_unplug() {
    sim_start /dev/ttyS4 --busy 50 --erase-ms 200 || return
    run up env TIVOX_PORTS=/dev/ttyUSB0 tivoxup2 /tmp/img/4k.bin -s -1
    wait_text up.out 'Datenbereich l' 20 || err "no connection within 20 s"
    echo 1-1:1.0 >/sys/bus/usb/drivers/ftdi_sio/unbind
    check "ttyUSB0 gone" test ! -e /dev/ttyUSB0
    wait_text up.out 'Fehler: Übertragungsfehler!' 20 || err "no transfer error within 20 s"
    finish up 10 0
    check "the line named as gone" has up.out 'Schnittstelle /dev/ttyUSB0 ist nicht mehr verbunden'
    eq "lines about it" "$(grep -ac 'Schnittstelle /dev/ttyUSB0' up.out)" 1
    echo 1-1:1.0 >/sys/bus/usb/drivers/ftdi_sio/bind
    n=0
    while [ ! -e /dev/ttyUSB0 ] && [ $n -lt 50 ]; do
        sleep 0.1
        n=$((n + 1))
    done
    chmod 666 /dev/ttyUSB0
    sim_stop
    sim_start /dev/ttyS4 || return
    run again env TIVOX_PORTS=/dev/ttyUSB0 tivoxup2 /tmp/img/1k.bin -s -1
    finish again 60 0
    check "the update after the adapter came back" has again.out 'Update ist fertig!'
    sim_stop
}

# The adapter pulled out and put back while tivoxcom waits between two
# sessions: tivoxcom closes the hung-up line at once (so the adapter comes
# back under its old name, ttyUSB0), names it once, tries the path again
# every second and finds the device again, as it does over the virtual
# cable; ESC then ends it with nothing more said about the line.
case_usb_replug_tivoxcom() {
    mkdir pc
    sim_start /dev/ttyS4 --script /tmp/img/receive.txt || return
    cd pc
    run com env TIVOX_PORTS=/dev/ttyUSB0 TIVOX_DRIVES="C:$W/pc" tivoxcom -b -s -1
    cd ..
    wait_text pc/ZWEI.TXT 'Zeile 39' 60 || err "nothing received within 60 s"
    sleep 1
    echo 1-1:1.0 >/sys/bus/usb/drivers/ftdi_sio/unbind
    sleep 3
    echo 1-1:1.0 >/sys/bus/usb/drivers/ftdi_sio/bind
    sleep 2
    ls /dev/ttyUSB* >lines.out 2>&1
    sim_stop
    rm -f pc/ZWEI.*  # the letter and its information file
    sim_start /dev/ttyS4 --script /tmp/img/receive.txt || return
    wait_text pc/ZWEI.TXT 'Zeile 39' 15 || err "tivoxcom did not connect again after the adapter came back ($(cat lines.out))"
    key com '\033'
    finish com 10 0
    check "the line named as gone" has com.out 'Schnittstelle /dev/ttyUSB0 ist nicht mehr verbunden'
    eq "lines about it" "$(grep -ac 'Schnittstelle /dev/ttyUSB0' com.out)" 1
    sim_stop
}

# BIOS mode: 9600 Bd and the software handshake through the emulated BIOS
# serial service, on the 8250.
case_8250_bios() {
    pc0=$(snap /dev/ttyS1)
    sim_start /dev/ttyS2 || return
    run up env TIVOX_PORTS=/dev/ttyS1 tivoxup2 /tmp/img/1k.bin -bios -1
    wait_text up.out 'Datenbereich l' 20 || err "no connection within 20 s"
    eq "ttyS1 at 9600 Bd during the run" "$(speed /dev/ttyS1)" 9600
    finish up 60 0
    check "update done" has up.out 'Update ist fertig!'
    check "the device agreed on 9600 Bd" has sim.log "connected, software handshake, 9600 Bd"
    line_same "after tivoxup2 -bios" /dev/ttyS1 "$pc0"
    sim_stop
}

# The port search on the guest's own ports: the first four with a UART
# (ttyS0 to ttyS2 and ttyS4; not ttyS3, nor ttyUSB0 as a fifth), the one
# tivoxsim holds named, no connection where CTS never changes, ESC ends it.
case_scan_tivoxup2() {
    con0=$(snap /dev/ttyS0)
    pc0=$(snap /dev/ttyS1)
    p40=$(snap /dev/ttyS4)
    sim_start /dev/ttyS2 || return
    run scan env TIVOX_TRACE="$W/trace.txt" tivoxup2 /tmp/img/4k.bin -debugsci
    wait_text scan.out 'Rundtaste' 20 || err "no failed attempt within 20 s"
    sleep 3
    key scan '\033'
    finish scan 10 2
    check "ttyS2 named as in use" has scan.out \
        'Schnittstelle /dev/ttyS2 wird von einem anderen Programm benutzt und bleibt unverändert.'
    check "the failed set-up's prompt" has scan.out 'Verbindung wird aufgebaut:'
    check "the failed set-up's advice" has scan.out ' Taste 4 mit rechter Rundtaste bis PC-beep drücken!'
    check "no connection reported" hasnt scan.out 'Verbindung über'
    check "four ports in the table" has scan.out ' 4  *2e8 '
    for t in ttyS0 ttyS1 ttyS4; do
        check "$t searched" has trace.txt "/dev/$t .*opened"
    done
    for t in ttyS3 ttyUSB0; do
        check "$t left out" hasnt trace.txt "/dev/$t"
    done
    check "tivoxsim saw no connection" hasnt sim.log 'connected'
    line_same "after the search" /dev/ttyS0 "$con0"
    line_same "after the search" /dev/ttyS1 "$pc0"
    line_same "after the search" /dev/ttyS4 "$p40"
    sim_stop
}

case_scan_tivoxcom() {
    pc0=$(snap /dev/ttyS1)
    mkdir pc
    sim_start /dev/ttyS2 --script /tmp/img/receive.txt || return
    cd pc
    run com env TIVOX_DRIVES="C:$W/pc" tivoxcom
    cd ..
    wait_text com.out 'PC wartet' 20 || err "no failed attempt within 20 s"
    sleep 3
    key com '\033'
    finish com 10 0
    check "ttyS2 named as in use" has com.out \
        'Schnittstelle /dev/ttyS2 wird von einem anderen Programm benutzt und bleibt unverändert.'
    check "no connection reported" hasnt com.out 'Verbindung über'
    eq "what the PC received" "$(ls pc)" ""
    line_same "after the search" /dev/ttyS1 "$pc0"
    sim_stop
}

# The hardware handshake on a line whose CTS never changes: the set-up
# fails again and again, never reports a connection, and ESC ends it.
case_hwhs_tivoxup2() {
    hold /dev/ttyS1
    pc0=$(snap /dev/ttyS1)
    sim_start /dev/ttyS2 || return
    run up env TIVOX_PORTS=/dev/ttyS1 tivoxup2 /tmp/img/4k.bin -1
    wait_text up.out 'Rundtaste' 20 || err "no failed attempt within 20 s"
    sleep 4
    # ESC between two attempts ends with 2; ESC that the block layer sees
    # while the attempt waits for the device's link test ends the loop after
    # that attempt, with 0 (the updater's documented exit codes).
    key up '\033'
    finish up 10 "0 2"
    check "the failed set-up's prompt" has up.out \
        'Verbindung wird aufgebaut:  Taste 4 mit rechter Rundtaste bis PC-beep drücken!'
    check "no connection reported" hasnt up.out 'Verbindung über'
    check "nothing erased" hasnt up.out 'Datenbereich'
    check "tivoxsim saw no connection" hasnt sim.log 'connected'
    line_same "after tivoxup2" /dev/ttyS1 "$pc0"
    sim_stop
}

case_hwhs_tivoxcom() {
    hold /dev/ttyS1
    pc0=$(snap /dev/ttyS1)
    mkdir pc
    sim_start /dev/ttyS2 --script /tmp/img/receive.txt || return
    cd pc
    run com env TIVOX_PORTS=/dev/ttyS1 TIVOX_DRIVES="C:$W/pc" tivoxcom -1
    cd ..
    wait_text com.out 'PC wartet' 20 || err "no failed attempt within 20 s"
    sleep 4
    key com '\033'
    finish com 10 0
    check "no connection reported" hasnt com.out 'Verbindung über'
    check "tivoxsim saw no connection" hasnt sim.log 'connected'
    eq "what the PC received" "$(ls pc)" ""
    line_same "after tivoxcom" /dev/ttyS1 "$pc0"
    sim_stop
}

echo "tivox-vm: lines: $(ls /dev/ttyS* /dev/ttyUSB* | tr '\n' ' ')"
grep '^[0-9]' /proc/tty/driver/serial | sed 's/^/tivox-vm:   /'

# run.sh may pass (TIVOX_VM_CASES, TIVOX_VM_REPEAT, TIVOX_VM_TRACE) which
# cases to run, how often, and a line trace of every program into each
# case's folder, shown when the case fails.
cases="8250-update-dump 8250-tivoxcom 8250-tivoxup1 rate-19200 rate-9600 8250-bios
8250-signals usb-update usb-receive usb-signal usb-unplug usb-replug-tivoxcom
scan-tivoxup2 scan-tivoxcom hwhs-tivoxup2 hwhs-tivoxcom"
repeat=1
for a in $(cat /proc/cmdline); do
    case "$a" in
        tivox.cases=*) cases=$(echo "${a#tivox.cases=}" | tr ',' ' ') ;;
        tivox.repeat=*) repeat=${a#tivox.repeat=} ;;
        tivox.trace=1) trace=1 ;;
        tivox.show=1) show=1 ;;
        tivox.devtrig=*) devtrig=${a#tivox.devtrig=} ;;
    esac
done
# The device's lines interrupt at every byte received (the driver's default
# for a 16550A is 8, with a time-out of 4 character times for fewer): the
# real device echoes at once, and so does tivoxsim on them. The PC's lines
# keep the default. (tivox.devtrig=8 shows the default at both ends: at
# 9600 Bd a long block then takes some 650 to 760 ms of its 1000.)
for t in ttyS2 ttyS4; do
    echo "${devtrig:-1}" >/sys/class/tty/$t/rx_trig_bytes
done
echo "tivox-vm: receive FIFO trigger: PC ttyS1 $(cat /sys/class/tty/ttyS1/rx_trig_bytes)," \
    "device ttyS2 $(cat /sys/class/tty/ttyS2/rx_trig_bytes), ttyS4 $(cat /sys/class/tty/ttyS4/rx_trig_bytes)"
r=0
while [ $r -lt "$repeat" ]; do
    for c in $cases; do
        case_run "$c" "case_$(echo "$c" | tr '-' '_')"
    done
    r=$((r + 1))
done
total=$(awk -v a="$t_start" -v b="$(up)" 'BEGIN { printf "%d", b - a }')
echo "tivox-vm: cases: $passed ok, $xfailed expected to fail, $failed failed${failed_names:+ ($failed_names )} in ${total}s"
sync
poweroff -f
