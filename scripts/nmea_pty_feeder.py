#!/usr/bin/python3
"""A serial GPS receiver on a pseudo-terminal for a unit root other than
"/": opens a pty, links PATH (the root's /dev/ttyS1) to its terminal side
and writes NMEA 0183 bursts to it.

Until the file --go exists the receiver has no fix and says so once a
second ("$GPGGA" with fix quality 0). Then it gives --fixes fixes, one every
--period seconds, of a unit that walks from --lat/--lon along --heading
(degrees from north towards east) at --speed m/s: "$GPGSA" (dilutions
1.5/0.9/1.2) and "$GPGGA" (quality 1, 8 satellites). After the last fix it
has none again, once a second, until killed (SIGTERM ends it cleanly).

Logs "ready PTY", each fix as "fix K T LAT LON" (T: seconds since the first
fix, on the monotonic clock), the moment the unit read it off the line as
"read K T" (the terminal's input queue found empty, looked at every 2 ms
until the next fix is due) and the first burst without a fix after the
fixes as "lost T". A unit that polls its line reads each fix up to one poll
after it was sent, so the read times are what its view of the walk's pace
rests on.

Usage: nmea_pty_feeder.py --link PATH --go FILE [--lat D] [--lon D]
       [--heading H] [--speed S] [--fixes N] [--period S] [--log FILE]
"""
import argparse
import fcntl
import math
import os
import signal
import struct
import sys
import termios
import time
import tty

EARTH = 6371000.0


def checksum(body):
    c = 0
    for ch in body.encode():
        c ^= ch
    return "%02X" % c


def sentence(body):
    return "$%s*%s\r\n" % (body, checksum(body))


def utc_text():
    t = time.gmtime()
    return "%02d%02d%02d.00" % (t.tm_hour, t.tm_min, t.tm_sec)


def no_fix():
    return sentence("GPGGA,%s,,,,,0,00,,,,,,," % utc_text())


def degrees_minutes(value, width):
    hemisphere_positive = value >= 0
    value = abs(value)
    whole = int(value)
    minutes = (value - whole) * 60.0
    return "%0*d%09.6f" % (width, whole, minutes), hemisphere_positive


def fix(lat, lon):
    la, north = degrees_minutes(lat, 2)
    lo, east = degrees_minutes(lon, 3)
    return (sentence("GPGSA,A,3,01,02,03,04,05,06,07,08,,,,,1.5,0.9,1.2") +
            sentence("GPGGA,%s,%s,%s,%s,%s,1,08,0.9,100.0,M,47.0,M,," %
                     (utc_text(), la, "N" if north else "S", lo, "E" if east else "W")))


def send(master, text):
    """Writes the burst; whatever the unit wrote to the receiver is dropped."""
    try:
        while os.read(master, 4096):
            pass
    except (BlockingIOError, OSError):
        pass
    os.set_blocking(master, True)
    os.write(master, text.encode())
    os.set_blocking(master, False)


def walked(args, seconds):
    """The position after walking for that many seconds (a great circle)."""
    d = args.speed * seconds / EARTH
    h = math.radians(args.heading)
    la1, lo1 = math.radians(args.lat), math.radians(args.lon)
    la2 = math.asin(math.sin(la1) * math.cos(d) + math.cos(la1) * math.sin(d) * math.cos(h))
    lo2 = lo1 + math.atan2(math.sin(h) * math.sin(d) * math.cos(la1), math.cos(d) - math.sin(la1) * math.sin(la2))
    return math.degrees(la2), math.degrees(lo2)


class Stopped(Exception):
    pass


def stop(*_):
    raise Stopped()


def unread(slave):
    """Bytes written to the line that its reader has not taken yet."""
    return struct.unpack("i", fcntl.ioctl(slave, termios.TIOCINQ, b"\0\0\0\0"))[0]


def wait_read(slave, until):
    """The monotonic time the line's input queue was found empty, or None
    when it was not by UNTIL."""
    while True:
        now = time.monotonic()
        if unread(slave) == 0:
            return now
        if now >= until:
            return None
        time.sleep(0.002)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--link", required=True)
    parser.add_argument("--go", required=True)
    parser.add_argument("--lat", type=float, default=32.0)
    parser.add_argument("--lon", type=float, default=34.8)
    parser.add_argument("--heading", type=float, default=45.0)
    parser.add_argument("--speed", type=float, default=1.5)
    parser.add_argument("--fixes", type=int, default=4)
    parser.add_argument("--period", type=float, default=3.0)
    parser.add_argument("--log")
    args = parser.parse_args()
    log = open(args.log, "a", buffering=1) if args.log else sys.stdout
    signal.signal(signal.SIGTERM, stop)

    master, slave = os.openpty()
    # No echo of what the unit is given, whoever holds the line.
    tty.setraw(slave)
    os.set_blocking(master, False)
    name = os.ttyname(slave)
    os.makedirs(os.path.dirname(args.link), exist_ok=True)
    if os.path.lexists(args.link):
        os.unlink(args.link)
    os.symlink(name, args.link)
    print("ready %s" % name, file=log, flush=True)
    try:
        while not os.path.exists(args.go):
            send(master, no_fix())
            time.sleep(1.0)
        start = time.monotonic()
        for k in range(args.fixes):
            # Each burst at its own time on the walk, late or not.
            due = start + k * args.period
            time.sleep(max(0.0, due - time.monotonic()))
            t = time.monotonic() - start
            lat, lon = walked(args, t)
            send(master, fix(lat, lon))
            print("fix %d %.3f %.9f %.9f" % (k, t, lat, lon), file=log, flush=True)
            read = wait_read(slave, start + (k + 1) * args.period)
            if read is not None:
                print("read %d %.3f" % (k, read - start), file=log, flush=True)
        time.sleep(max(0.0, start + args.fixes * args.period - time.monotonic()))
        print("lost %.3f" % (time.monotonic() - start), file=log, flush=True)
        while True:
            send(master, no_fix())
            time.sleep(1.0)
    except Stopped:
        pass
    finally:
        os.close(slave)
        os.close(master)
    print("feeder done", file=log, flush=True)


main()
