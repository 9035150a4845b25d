#!/usr/bin/python3
"""Reads what a monitor received from the running unit (binary chunks:
01 2A 53 E8, the body length as 32-bit little-endian, the body) and prints
the motion sensors' packets, read from their wire layout apart from the
unit's code, one a line:

  diag CHANNEL SERIAL TIMESTAMP X Y Z   a diagnostic packet (type 42) with
                                        a 6-byte sample: "<hhh"
  location TYPE FLAGS TIMESTAMP LAT LON a location (types 19, 29, 35)
  missing DEVICE                        a missing-location report (43)

Usage: motion_packets.py RECEIVED
       motion_packets.py track RECEIVED FIXES SECONDS
The second form takes the location packets with flags 0x8C (dead
reckoning) of the first SECONDS after the first of them and prints
"course C speed S count N": the course over ground in degrees from north
towards east, from the first to the last of them, and the speed in m/s of
the path through all of them over the time their timestamps span; then
"true_course H true_speed V read_speed R" of the walk whose fixes the GPS
gave (the "fix K T LAT LON" lines of scripts/nmea_pty_feeder.py's log
FIXES): R is the speed the unit can learn from them, each step from one fix
to the next over the time between the unit's reads of them (the log's
"read K T" lines), the median step as the unit takes it (the upper middle
one of an even count).
"""
import math
import struct
import sys

MAGIC = b"\x01\x2A\x53\xE8"
COMMON = struct.Struct("<3sBB")
MEDIA = struct.Struct("<IIIIIQ")  # device, channel, serial, flags, length, timestamp
# timestamp, satellites, flags, device, latitude, longitude, height
LOCATION_TIMESTAMP = struct.Struct("<QIIIiii")
LOCATION = struct.Struct("<Iiii")  # flags, device, latitude, longitude (height follows)
SCALE = 2147483647.0
EARTH = 6371000.0


def bodies(data):
    i = 0
    while True:
        at = data.find(MAGIC, i)
        if at < 0 or at + 8 > len(data):
            return
        (length,) = struct.unpack_from("<I", data, at + 4)
        if at + 8 + length > len(data):
            return
        yield data[at + 8:at + 8 + length]
        i = at + 8 + length


def packets(data):
    for body in bodies(data):
        if len(body) < COMMON.size:
            continue
        magic, kind, _ = COMMON.unpack_from(body)
        if magic != b"VRX":
            continue
        rest = body[COMMON.size:]
        if kind == 42 and len(rest) >= MEDIA.size:
            _, channel, serial, _, length, stamp = MEDIA.unpack_from(rest)
            payload = rest[MEDIA.size:]
            if length == 6 and len(payload) == 6:
                x, y, z = struct.unpack("<hhh", payload)
                yield ("diag", channel, serial, stamp, x, y, z)
        elif kind == 29 and len(rest) >= LOCATION_TIMESTAMP.size:
            stamp, _, flags, _, lat, lon, _ = LOCATION_TIMESTAMP.unpack_from(rest)
            yield ("location", kind, flags, stamp, lat * 90.0 / SCALE, lon * 180.0 / SCALE)
        elif kind == 43 and len(rest) >= 4:
            yield ("missing", struct.unpack_from("<I", rest)[0])


def distance_and_course(a, b):
    """Great-circle distance (m) and initial course (degrees) from a to b."""
    la1, lo1, la2, lo2 = (math.radians(v) for v in (a[0], a[1], b[0], b[1]))
    h = math.sin((la2 - la1) / 2) ** 2 + math.cos(la1) * math.cos(la2) * math.sin((lo2 - lo1) / 2) ** 2
    d = 2 * EARTH * math.asin(math.sqrt(h))
    y = math.sin(lo2 - lo1) * math.cos(la2)
    x = math.cos(la1) * math.sin(la2) - math.sin(la1) * math.cos(la2) * math.cos(lo2 - lo1)
    return d, math.degrees(math.atan2(y, x)) % 360.0


def true_walk(log):
    fixes, reads = [], {}
    for line in log.splitlines():
        w = line.split()
        if len(w) == 5 and w[0] == "fix":
            fixes.append((float(w[3]), float(w[4]), float(w[2])))
        elif len(w) == 3 and w[0] == "read":
            reads[int(w[1])] = float(w[2])
    d, course = distance_and_course(fixes[0], fixes[-1])
    steps = sorted(distance_and_course(fixes[k - 1], fixes[k])[0] / (reads[k] - reads[k - 1])
                   for k in range(1, len(fixes)) if k in reads and k - 1 in reads)
    return course, d / (fixes[-1][2] - fixes[0][2]), steps[len(steps) // 2] if steps else 0.0


def track(data, log, seconds):
    points = [(p[4], p[5], p[3]) for p in packets(data) if p[0] == "location" and p[2] == 0x8C]
    points = [p for p in points if p[2] - points[0][2] <= seconds * 1e6] if points else []
    if len(points) < 2:
        print("course 0 speed 0 count %d" % len(points))
    else:
        path = sum(distance_and_course(points[i], points[i + 1])[0] for i in range(len(points) - 1))
        _, course = distance_and_course(points[0], points[-1])
        print("course %.2f speed %.3f count %d" % (course, path / ((points[-1][2] - points[0][2]) / 1e6), len(points)))
    print("true_course %.2f true_speed %.3f read_speed %.3f" % true_walk(log))


def main():
    if sys.argv[1] == "track":
        with open(sys.argv[2], "rb") as f, open(sys.argv[3]) as g:
            track(f.read(), g.read(), float(sys.argv[4]))
        return
    with open(sys.argv[1], "rb") as f:
        for p in packets(f.read()):
            print(" ".join(("%.8f" % v) if isinstance(v, float) else str(v) for v in p))


main()
