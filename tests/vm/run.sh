#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The programs on Linux's own serial drivers: boots a small Linux guest under
# QEMU whose serial lines are emulated 16550A UARTs (the kernel's 8250
# driver) and an emulated FTDI USB adapter (ftdi_sio), and runs tivoxcom,
# tivoxup1 and tivoxup2 there against tivoxsim on the line at the other end.
# The cases run inside the guest (tests/vm/guest-init.sh) and report on its
# console, which this script shows and judges.
#
#   tests/vm/run.sh [BUILD_DIR]            (default: build/ beside tests/)
#   tests/vm/run.sh --ctest BUILD_DIR      as the ctest test: installs
#       nothing, exits 77 (skipped) when QEMU or the guest's parts cannot
#       be had, unless TIVOX_VM_REQUIRED=1 makes that a failure (CI)
#
# Settings: TIVOX_VM_ACCEL=auto|kvm|tcg (auto: KVM when it boots the guest,
# else TCG), TIVOX_VM_TIMEOUT=seconds for the whole guest run (600),
# TIVOX_VM_ICOUNT=QEMU's -icount under TCG (shift=3,sleep=on,align=off; off:
# the host's clock), TIVOX_VM_CACHE=folder for the kernel package (BUILD_DIR/vm-cache); to look
# into a case: TIVOX_VM_CASES=usb-update,rate-9600 (the names in
# guest-init.sh), TIVOX_VM_REPEAT=N rounds, TIVOX_VM_TRACE=1 a line trace
# of every program, shown for a failed case; TIVOX_VM_SHOW=1 what the
# programs printed, for every case; TIVOX_VM_APPEND=more kernel
# arguments (loglevel=7).
#
# On a Debian machine it installs what it needs (qemu-system-x86,
# busybox-static, cpio) and takes the kernel and its USB modules from
# Debian's kernel package by apt-get download; no kernel is installed on the
# host. Every QEMU it starts is ended on every path.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
ctest_mode=0
if [ "${1:-}" = --ctest ]; then
    ctest_mode=1
    shift
fi
build=$(cd "${1:-$here/../../build}" && pwd)
accel=${TIVOX_VM_ACCEL:-auto}
run_timeout=${TIVOX_VM_TIMEOUT:-600}
cache=${TIVOX_VM_CACHE:-$build/vm-cache}
work=$build/vm
guest_args=
[ -n "${TIVOX_VM_CASES:-}" ] && guest_args+=" tivox.cases=$TIVOX_VM_CASES"
[ -n "${TIVOX_VM_REPEAT:-}" ] && guest_args+=" tivox.repeat=$TIVOX_VM_REPEAT"
[ "${TIVOX_VM_TRACE:-0}" = 1 ] && guest_args+=" tivox.trace=1"
[ "${TIVOX_VM_SHOW:-0}" = 1 ] && guest_args+=" tivox.show=1"
[ -n "${TIVOX_VM_APPEND:-}" ] && guest_args+=" $TIVOX_VM_APPEND"

say() { printf 'vm: %s\n' "$*"; }

# What cannot be had: a skip for ctest where it is allowed, else a failure.
missing() {
    say "$*"
    if [ "$ctest_mode" = 1 ] && [ "${TIVOX_VM_REQUIRED:-0}" != 1 ]; then
        say "skipped"
        exit 77
    fi
    exit 1
}

# ---- what the host needs ----

need_pkgs=()
command -v qemu-system-x86_64 >/dev/null 2>&1 || need_pkgs+=(qemu-system-x86)
[ -x /bin/busybox ] || need_pkgs+=(busybox-static)
command -v cpio >/dev/null 2>&1 || need_pkgs+=(cpio)
if [ ${#need_pkgs[@]} -gt 0 ]; then
    if [ "$ctest_mode" = 1 ] || ! command -v apt-get >/dev/null 2>&1; then
        missing "not there: ${need_pkgs[*]}"
    fi
    sudo_=
    [ "$(id -u)" -ne 0 ] && sudo_=sudo
    $sudo_ apt-get update
    $sudo_ apt-get install -y --no-install-recommends "${need_pkgs[@]}"
fi
for t in dpkg-deb gzip; do
    command -v "$t" >/dev/null 2>&1 || missing "not there: $t"
done

progs=(comm/tivoxcom updater/tivoxup1 updater/tivoxup2 device/tivoxsim)
for p in "${progs[@]}"; do
    [ -x "$build/$p" ] || {
        say "$build/$p is missing: build first (cmake --build $build)"
        exit 1
    }
done

# ---- the kernel: Debian's package, kept in the cache ----

mkdir -p "$cache"
deb=$(find "$cache" -maxdepth 1 -name 'linux-image-*-amd64_*.deb' | sort | tail -n 1)
if [ -z "$deb" ]; then
    command -v apt-get >/dev/null 2>&1 || missing "no apt-get to fetch the kernel package"
    kpkg=$(apt-cache depends linux-image-amd64 2>/dev/null |
        awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
    [ -n "$kpkg" ] || missing "no kernel package known to apt (apt-get update first)"
    say "fetching $kpkg into $cache"
    tmpd=$(mktemp -d "$cache/dl.XXXXXX")
    if ! (cd "$tmpd" && apt-get download "$kpkg" >/dev/null 2>&1); then
        rm -rf "$tmpd"
        missing "apt-get download $kpkg failed"
    fi
    mv "$tmpd"/*.deb "$cache/"
    rm -rf "$tmpd"
    deb=$(find "$cache" -maxdepth 1 -name 'linux-image-*-amd64_*.deb' | sort | tail -n 1)
fi
kdir=$cache/$(basename "$deb" .deb)
usb_modules=(usb/common/usb-common usb/core/usbcore usb/host/uhci-hcd usb/serial/usbserial
    usb/serial/ftdi_sio)
if [ ! -e "$kdir/done" ]; then
    rm -rf "$kdir"
    mkdir -p "$kdir/x"
    pats=('./boot/vmlinuz-*')
    for m in "${usb_modules[@]}"; do pats+=("./lib/modules/*/kernel/drivers/$m.ko*"); done
    dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$kdir/x" --wildcards "${pats[@]}"
    mv "$kdir"/x/boot/vmlinuz-* "$kdir/vmlinuz"
    mkdir -p "$kdir/modules"
    for m in "${usb_modules[@]}"; do
        f=$(find "$kdir/x" -name "$(basename "$m").ko*" | head -n 1)
        [ -n "$f" ] || missing "the kernel package has no module $m"
        case "$f" in
            *.xz) xz -dc "$f" >"$kdir/modules/$(basename "$m").ko" ;;
            *.zst) zstd -dqc "$f" >"$kdir/modules/$(basename "$m").ko" ;;
            *) cp "$f" "$kdir/modules/$(basename "$m").ko" ;;
        esac
    done
    rm -rf "$kdir/x"
    touch "$kdir/done"
fi

# ---- the guest's initramfs ----

rm -rf "$work"
mkdir -p "$work/root"
root=$work/root
mkdir -p "$root"/{bin,dev,proc,sys,tmp,etc,tivox,modules}
cp /bin/busybox "$root/bin/busybox"
cp "$here/guest-init.sh" "$root/init"
chmod 755 "$root/init"
for m in "${usb_modules[@]}"; do cp "$kdir/modules/$(basename "$m").ko" "$root/modules/"; done
printf 'root:x:0:0:root:/:/bin/sh\nnobody:x:65534:65534:nobody:/:/bin/sh\n' >"$root/etc/passwd"
printf 'root:x:0:\nnogroup:x:65534:\n' >"$root/etc/group"
# The programs without their debug sections, and the libraries they load
# (a busybox that is not static brings its own).
libs=()
for p in "${progs[@]}"; do
    strip --strip-debug -o "$root/tivox/$(basename "$p")" "$build/$p" 2>/dev/null ||
        cp "$build/$p" "$root/tivox/"
    libs+=("$build/$p")
done
libs+=(/bin/busybox)
{ ldd "${libs[@]}" 2>/dev/null || true; } | awk '/=> \// { print $3 } /^\t\/[^ ]+ \(/ { print $1 }' |
    sort -u | while read -r lib; do
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
done
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.gz"
say "initramfs $(du -k "$work/initrd.gz" | cut -f1) KiB, kernel $(basename "$deb")"

# ---- QEMU, ended on every path ----

sockdir=$(mktemp -d /tmp/tivox-vm.XXXXXX)
qpid=
tailpid=
cleanup() {
    if [ -n "$qpid" ] && kill -0 "$qpid" 2>/dev/null; then
        kill "$qpid" 2>/dev/null || true
        for _ in 1 2 3 4 5 6 7 8 9 10; do
            kill -0 "$qpid" 2>/dev/null || break
            sleep 0.2
        done
        kill -9 "$qpid" 2>/dev/null || true
    fi
    [ -n "$qpid" ] && wait "$qpid" 2>/dev/null || true
    if [ -n "$tailpid" ]; then
        kill "$tailpid" 2>/dev/null || true
        wait "$tailpid" 2>/dev/null || true
    fi
    qpid=
    tailpid=
}
trap 'cleanup; rm -rf "$sockdir"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# The guest's lines: ttyS0 the console; ttyS1 and ttyS2 (16550A) joined by a
# socket, as by a null-modem cable without modem lines; the FTDI adapter
# ttyUSB0 joined the same way to a PCI 16550A, which the kernel's 8250
# driver serves as ttyS4 (8250.nr_uarts=5 keeps the ISA slot ttyS3 empty).
boot() { # ACCEL LOG
    rm -f "$sockdir"/*.sock
    # Under TCG the guest's clock counts executed instructions (8 ns each)
    # while it runs and real time only while it idles, so that a busy host
    # that holds QEMU back cannot make the programs' time limits run out.
    local icount=()
    local ic=${TIVOX_VM_ICOUNT:-shift=3,sleep=on,align=off}
    [ "$1" = tcg ] && [ "$ic" != off ] && icount=(-icount "$ic")
    # timeout: should this script itself be killed (SIGKILL runs no trap),
    # the QEMU still ends by itself.
    timeout -k 10 $((run_timeout + 60)) \
        qemu-system-x86_64 -machine pc -accel "$1" "${icount[@]}" -m 256M -smp 1 \
        -display none -monitor none -nic none -no-reboot \
        -kernel "$kdir/vmlinuz" -initrd "$work/initrd.gz" \
        -append "console=ttyS0 panic=-1 quiet 8250.nr_uarts=5$guest_args" \
        -chardev "file,id=con,path=$2" -serial chardev:con \
        -chardev "socket,id=s1,path=$sockdir/s.sock,server=on,wait=off" -serial chardev:s1 \
        -chardev "socket,id=s2,path=$sockdir/s.sock" -serial chardev:s2 \
        -chardev "socket,id=p4,path=$sockdir/u.sock,server=on,wait=off" \
        -device pci-serial,chardev=p4 \
        -chardev "socket,id=u0,path=$sockdir/u.sock" \
        -usb -device usb-serial,chardev=u0 \
        </dev/null >"$work/qemu.txt" 2>&1 &
    qpid=$!
}

# Waits until the guest's console shows PATTERN, the QEMU ends, or SECONDS
# pass; true when the pattern came.
await() { # LOG PATTERN SECONDS
    local end=$((SECONDS + $3))
    while [ $SECONDS -lt $end ]; do
        grep -q "$2" "$1" 2>/dev/null && return 0
        kill -0 "$qpid" 2>/dev/null || { grep -q "$2" "$1" 2>/dev/null; return; }
        sleep 0.5
    done
    return 1
}

log=$work/console.txt
started=$SECONDS
if [ "$accel" = auto ]; then
    accel=tcg
    if [ -r /dev/kvm ] && [ -w /dev/kvm ] && [ ! -e "$cache/kvm-fails" ]; then
        : >"$log"
        boot kvm "$log"
        if await "$log" 'tivox-vm: booted' 10; then
            accel=kvm
        else
            say "KVM does not run the guest here ($(tr '\n' ' ' <"$work/qemu.txt" | cut -c1-120)); TCG from now on"
            touch "$cache/kvm-fails"
            cleanup
        fi
    fi
fi
if [ -z "$qpid" ]; then
    : >"$log"
    boot "$accel" "$log"
fi
say "guest under $accel"
tail -n +1 -f --pid="$qpid" "$log" &
tailpid=$!
end=$((SECONDS + run_timeout))
timed_out=0
while kill -0 "$qpid" 2>/dev/null; do
    if [ $SECONDS -ge $end ]; then
        timed_out=1
        break
    fi
    sleep 1
done
cleanup
took=$((SECONDS - started))
[ -s "$work/qemu.txt" ] && sed 's/^/qemu: /' "$work/qemu.txt"

if [ "$timed_out" = 1 ]; then
    say "the guest did not end within ${run_timeout}s: stopped"
    exit 1
fi
summary=$(grep -a 'tivox-vm: cases:' "$log" | tail -n 1 | tr -d '\r' || true)
if [ -z "$summary" ]; then
    say "the guest ended without its summary (${took}s)"
    exit 1
fi
say "${summary#tivox-vm: } (${took}s under $accel)"
case "$summary" in
    *" 0 failed"*) exit 0 ;;
    *) exit 1 ;;
esac
