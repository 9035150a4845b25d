#!/usr/bin/python3
"""A recording stand-in for the PPP daemon, for the running unit's AT modem
tests on a machine without PPP in its kernel. The unit starts it as its
pppd (a wrapper at the unit's /usr/sbin/pppd execs this script):

  pppd_standin.py --record FILE --ip IP --local A --peer B -- ARGV0 ARGS...

It checks what a daemon would need (the serial device is a terminal that
opens, "-detach" keeps it in the foreground), reads the secrets files
under $VRX_ROOT/etc/ppp, and appends one JSON line to FILE with its pid,
argument vector, the secrets and their modes. Then it brings up a tun
"ppp0" with address A and peer B (and, with "defaultroute", the default
route through it), appends {"event": "up"}, and waits. SIGTERM, SIGHUP or
SIGINT ends it like pppd ends, and so does the modem's hangup (the line's
terminal closed) or the end of the process that started it: the link goes with the process (the tun is
not persistent), {"event": "end"} is appended and the exit status is 5.
A check that fails appends {"event": "refused", "why": ...} and exits 1.
"""

import argparse
import ctypes
import fcntl
import json
import os
import select
import signal
import stat
import struct
import subprocess
import sys

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000
PR_SET_PDEATHSIG = 1


def append(path, entry):
    with open(path, "a") as f:
        f.write(json.dumps(entry) + "\n")


def read_secrets(root, name):
    path = os.path.join(root, "etc/ppp", name)
    try:
        with open(path) as f:
            text = f.read()
        return text, "%o" % stat.S_IMODE(os.stat(path).st_mode)
    except OSError:
        return None, None


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--record", required=True)
    p.add_argument("--ip", required=True)
    p.add_argument("--local", required=True)
    p.add_argument("--peer", required=True)
    p.add_argument("argv", nargs=argparse.REMAINDER)
    o = p.parse_args()
    argv = o.argv[1:] if o.argv[:1] == ["--"] else o.argv

    stop = []
    for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.append(1))
    # Never outlives the unit's tracker that started it.
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    if os.getppid() == 1:
        sys.exit(1)

    root = os.environ.get("VRX_ROOT", "/")
    entry = {"event": "start", "pid": os.getpid(), "argv": argv}
    for name in ("pap-secrets", "chap-secrets"):
        entry[name], entry[name + "-mode"] = read_secrets(root, name)

    def refuse(why):
        entry.update(event="refused", why=why)
        append(o.record, entry)
        sys.exit(1)

    if len(argv) < 2:
        refuse("no serial device")
    if "-detach" not in argv:
        refuse("it would leave the foreground")
    try:
        line = os.open(argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    except OSError as e:
        refuse("the serial device does not open: %s" % e)
    entry["tty"] = os.isatty(line)
    if not entry["tty"]:
        refuse("the serial device is no terminal")
    append(o.record, entry)

    tun = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(tun, TUNSETIFF, struct.pack("16sH", b"ppp0", IFF_TUN | IFF_NO_PI))
    commands = [[o.ip, "addr", "add", o.local, "peer", o.peer + "/32", "dev", "ppp0"],
                [o.ip, "link", "set", "ppp0", "up"]]
    if "defaultroute" in argv:
        commands.append([o.ip, "route", "add", "default", "dev", "ppp0"])
    for command in commands:
        if subprocess.call(command) != 0:
            refuse("%s failed" % " ".join(command))
    append(o.record, {"event": "up", "pid": os.getpid()})

    hangup = False
    while not stop and not hangup:
        try:
            ready, _, _ = select.select([line, tun], [], [], 0.5)
        except InterruptedError:
            continue
        # What comes on the line or the link is read and dropped; the
        # modem's hangup (its terminal closed) ends the daemon.
        for fd in ready:
            try:
                data = os.read(fd, 4096)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if fd == line and not data:
                hangup = True
    os.close(tun)
    os.close(line)
    append(o.record, {"event": "end", "pid": os.getpid()})
    sys.exit(5)


if __name__ == "__main__":
    main()
