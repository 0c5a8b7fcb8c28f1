# SPDX-License-Identifier: GPL-3.0-or-later
"""Figures 1 and 2 of bench/win/figures.sh (see there)."""
import os, pty, subprocess, sys, threading, time, tty

lin, win, src = sys.argv[1:4]
idle_only = sys.argv[4:5] == ["idle"]
prefix = os.environ["WINEPREFIX"]


def map_com1(slave):
    for link, target in ((os.path.join(prefix, "tivox-com1"), slave),
                         (os.path.join(prefix, "dosdevices", "com1"), os.path.join(prefix, "tivox-com1"))):
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(target, link)


def cpu_seconds(pids):
    tick = os.sysconf("SC_CLK_TCK")
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / tick


def wine_pids(name):
    """The processes of this Wine prefix whose command line names `name`
    (others on the machine may run Wine too: their prefix is another)."""
    out = []
    mine = f"WINEPREFIX={prefix}".encode()
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if name.encode() not in f.read():
                    continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                if mine in f.read().split(b"\0"):
                    out.append(int(pid))
        except OSError:
            pass
    return out


def server_pids():
    return [p for p in wine_pids("wineserver")]


def line_calls():
    """What the line's calls cost (line_calls_win.exe), on COM1 mapped onto a
    pseudo-terminal whose far end reads and drops what comes."""
    m, s = pty.openpty()
    tty.setraw(m)
    tty.setraw(s)
    stop = False

    def drain():
        while not stop:
            try:
                os.read(m, 4096)
            except OSError:
                return

    th = threading.Thread(target=drain, daemon=True)
    th.start()
    map_com1(os.ttyname(s))
    # Into a file, not a pipe: the Wine services that the first start of
    # Wine leaves running would hold a pipe open.
    with open("line_calls.txt", "w+") as f:
        subprocess.run(["wine", f"{win}/bench/win/line_calls_win.exe", "COM1"], stdout=f,
                       stderr=subprocess.STDOUT)
        servers = server_pids()
        s0, t0 = cpu_seconds(servers), time.monotonic()
        subprocess.run(["wine", f"{win}/bench/win/cable_end_idle_win.exe", "COM1", "10"],
                       stdout=f, stderr=subprocess.STDOUT)
        s1, t1 = cpu_seconds(servers), time.monotonic()
        f.seek(0)
        print(f.read(), end="")
        print(f"  (Wine's server over both waits: {100 * (s1 - s0) / (t1 - t0):.2f}% of a core, "
              "start-up included)")
    stop = True
    os.close(s)


if sys.argv[4:5] == ["calls"]:
    line_calls()
    sys.exit(0)


# 1. idle CPU: COM1 on a pseudo-terminal whose far end never answers.
master, slave = pty.openpty()
tty.setraw(master)
map_com1(os.ttyname(slave))
proc = subprocess.Popen(["wine", f"{win}/comm/tivoxcom.exe", "-s", "-1"], stdin=subprocess.PIPE,
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                        env=dict(os.environ, TIVOX_PORTS="COM1"))
time.sleep(5)  # started and waiting
pids = wine_pids("tivoxcom.exe")
servers = server_pids()
c0, s0, t0 = cpu_seconds(pids), cpu_seconds(servers), time.monotonic()
time.sleep(20)
c1, s1, t1 = cpu_seconds(pids), cpu_seconds(servers), time.monotonic()
proc.stdin.write(b"\x1b")
proc.stdin.flush()
proc.wait(timeout=30)
print(f"idle tivoxcom.exe waiting for the device: {100 * (c1 - c0) / (t1 - t0):.2f}% of a core "
      f"(the Wine server besides: {100 * (s1 - s0) / (t1 - t0):.2f}%)")
if idle_only:
    sys.exit(0)


# 2. the bare echo limit over the same kind of line, then the update.
def echo_limit(cmd, n=20000, extra=()):
    m, s = pty.openpty()
    tty.setraw(m)
    tty.setraw(s)
    stop = False

    def echo():
        while not stop:
            try:
                b = os.read(m, 256)
            except OSError:
                return
            os.write(m, b)

    th = threading.Thread(target=echo, daemon=True)
    th.start()
    map_com1(os.ttyname(s))
    out = subprocess.run(cmd + [str(n), *extra], capture_output=True, text=True,
                         env=dict(os.environ, TIVOX_PORTS=os.ttyname(s)))
    stop = True
    os.close(s)
    return float(out.stdout.strip())


subprocess.run([f"{lin}/device/tivoxsim", "--make-image", "img.bin", "200000", "23FFFF"],
               check=True, capture_output=True)
n = os.path.getsize("img.bin") - 8
rtt_win = echo_limit(["wine", f"{win}/bench/win/echo_rtt_win.exe"])
rtt_queue = echo_limit(["wine", f"{win}/bench/win/echo_rtt_win.exe"], extra=["queue"])


def update(build):
    t = time.monotonic()
    subprocess.run([f"{lin}/device/tivoxsim", "--quiet", "--pty", "--",
                    f"{src}/tests/win/on_com1.sh", f"{build}/updater/tivoxup2.exe", "img.bin", "-s",
                    "-1"], check=True, stdin=subprocess.DEVNULL, capture_output=True)
    return time.monotonic() - t


# TIVOX_OLD_WIN names an earlier Windows build, whose update is timed in the
# same run, before the new one.
old = os.environ.get("TIVOX_OLD_WIN")
up_old = update(old) if old else None
up_win = update(win)
t = time.monotonic()
subprocess.run([f"{lin}/device/tivoxsim", "--quiet", "--pty", "--", f"{lin}/updater/tivoxup2",
                "img.bin", "-s", "-1"], check=True, stdin=subprocess.DEVNULL, capture_output=True)
up_lin = time.monotonic() - t
limit, limit_q = n * rtt_win / 1e6, n * rtt_queue / 1e6
print(f"256 KiB update, software handshake, over a pty: tivoxup2.exe under Wine {up_win:.1f} s; "
      f"echo limit there {limit:.1f} s ({rtt_win:.1f} us a byte, plain reads): "
      f"{up_win / limit:.2f} x the limit; {limit_q:.1f} s ({rtt_queue:.1f} us a byte, the queue "
      f"asked first): {up_win / limit_q:.2f} x; Linux tivoxup2 {up_lin:.1f} s")
if up_old is not None:
    print(f"  the earlier build's tivoxup2.exe {up_old:.1f} s: {up_old / limit:.2f} x the limit, "
          f"{up_old / limit_q:.2f} x; new / earlier {up_win / up_old:.2f}")
