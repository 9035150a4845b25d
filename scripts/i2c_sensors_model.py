#!/usr/bin/python3
"""A model of the board's two I2C motion sensors for a unit root other than
"/": makes the accelerometer's folder (sys/bus/i2c/devices/1-0019, its
register files and the sample "out_axis_accels") and the magnetometer's
(sys/bus/i2c/devices/1-000e, "ctrl_reg2" and the sample
"axis_field_strengths") as plain folders of text files, then moves the unit
and serves a new sample of both every period, logging each as
"sample N acc AX AY AZ mag MX MY MZ".

The unit either keeps one orientation (--motion still: --roll, --pitch and
--heading in degrees), is turned over all directions (--motion sphere:
the field points to a new random direction each period), or is carried
level along --heading at --speed m/s (--motion walk): the field stays at
the heading and each accelerometer sample is gravity plus a jolt of
--vibration x speed raw units in a random direction (a carried unit
shakes the more the faster it goes). --acc-noise adds uniform integer
noise of +-N to each accelerometer axis. The field has the
strength --radius around the hard-iron centre --centre X Y Z, each axis
with uniform integer noise of +-(--noise). Sample files are replaced whole
(written beside and renamed), so a reader never sees half a sample.

The accelerometer's registers behave as the chip's: its axis files follow
the motion, and an interrupt source ("int1_src" below "int1_ths", "int2_src"
above "int2_ths", on the axis whose side "int1_cfg"/"int2_cfg" enables, in
units of 15.6 mg of the reading shifted right by 4) rises to 0x40 plus the
side's bit and stays until the unit has read it (seen through inotify),
logged as "interrupt int1 0xNN" and "cleared int1". A write of a threshold
by the unit is logged as "armed int1_ths N int2_ths M". With --then-pitch P
--then-after S the still unit is tilted to pitch P after S seconds (logged
as "moved pitch P").

Usage: i2c_sensors_model.py --root ROOT [--motion still|sphere|walk]
       [--roll R] [--pitch P] [--heading H] [--speed S] [--vibration V]
       [--acc-noise N]
       [--centre X Y Z] [--radius R] [--noise N] [--period-ms MS]
       [--then-pitch P --then-after S]
       [--on-read] [--count N] [--seed S] [--log FILE]
With --on-read the magnetometer's sample file is a named pipe instead, and
each opening of it is served one new sample, so every read of the unit
gets a sample of its own and the log holds exactly what it read.
Ends after --count samples (0: until killed; SIGTERM ends it cleanly).
"""
import argparse
import ctypes
import errno
import math
import os
import random
import signal
import struct
import sys
import time

ACC = "sys/bus/i2c/devices/1-0019"
MAG = "sys/bus/i2c/devices/1-000e"
ACC_REGISTERS = {
    "ctrl_reg1": "0", "ctrl_reg3": "0", "ctrl_reg4": "0", "int1_duration": "0", "int2_duration": "0",
    "int1_cfg": "0", "int2_cfg": "0", "int1_ths": "0", "int2_ths": "0", "int1_src": "0", "int2_src": "0",
}
ONE_G = 16384


def replace(path, text):
    tmp = path + ".model-tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def make_folders(root):
    acc = os.path.join(root, ACC)
    mag = os.path.join(root, MAG)
    os.makedirs(acc, exist_ok=True)
    os.makedirs(mag, exist_ok=True)
    for name, value in ACC_REGISTERS.items():
        path = os.path.join(acc, name)
        if not os.path.exists(path):
            replace(path, value + "\n")
    path = os.path.join(mag, "ctrl_reg2")
    if not os.path.exists(path):
        replace(path, "0\n")
    return acc, mag


IN_CLOSE_WRITE = 0x08
IN_CLOSE_NOWRITE = 0x10
IN_NONBLOCK = 0o4000


class Interrupts:
    """The chip's two interrupt sources on the register folder."""

    def __init__(self, acc_dir, log):
        self.dir = acc_dir
        self.log = log
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(IN_NONBLOCK)
        if self.fd < 0 or self.libc.inotify_add_watch(
                self.fd, acc_dir.encode(), IN_CLOSE_NOWRITE | IN_CLOSE_WRITE) < 0:
            raise OSError(ctypes.get_errno(), "inotify")
        self.raised = {"int1_src": 0, "int2_src": 0}

    def register(self, name):
        try:
            with open(os.path.join(self.dir, name)) as f:
                return int(f.read().split()[0], 0)
        except (OSError, ValueError, IndexError):
            return 0

    def events(self):
        """The names closed since the last call: (name, written)."""
        out = []
        while True:
            try:
                data = os.read(self.fd, 4096)
            except BlockingIOError:
                return out
            i = 0
            while i + 16 <= len(data):
                _, mask, _, length = struct.unpack_from("iIII", data, i)
                name = data[i + 16:i + 16 + length].rstrip(b"\0").decode()
                out.append((name, bool(mask & IN_CLOSE_WRITE)))
                i += 16 + length

    def step(self, acc):
        events = self.events()
        # The model never reads the sources itself: a read is the unit's.
        unit_reads = [n for n, w in events if not w and n in self.raised]
        for name in ("int1_src", "int2_src"):
            if self.raised[name] and name in unit_reads:
                self.raised[name] = 0
                replace(os.path.join(self.dir, name), "0\n")
                print("cleared %s" % name[:4], file=self.log, flush=True)
        if any(w and n in ("int1_ths", "int2_ths") for n, w in events):
            print("armed int1_ths %d int2_ths %d" % (self.register("int1_ths"), self.register("int2_ths")),
                  file=self.log, flush=True)
        cfg1, cfg2 = self.register("int1_cfg"), self.register("int2_cfg")
        ths1, ths2 = self.register("int1_ths"), self.register("int2_ths")
        for axis in range(3):
            current = (abs(int(round(acc[axis]))) >> 4) / 15.6
            low, high = 1 << (2 * axis), 1 << (2 * axis + 1)
            if cfg1 & low and current < ths1 and not self.raised["int1_src"]:
                self.raise_source("int1_src", 0x40 | low)
            if cfg2 & high and current > ths2 and not self.raised["int2_src"]:
                self.raise_source("int2_src", 0x40 | high)

    def raise_source(self, name, value):
        self.raised[name] = value
        replace(os.path.join(self.dir, name), "0x%02X\n" % value)
        print("interrupt %s 0x%02X" % (name[:4], value), file=self.log, flush=True)


def still_sample(args):
    roll, pitch, heading = (math.radians(v) for v in (args.roll, args.pitch, args.heading))
    # Gravity in the accelerometer's frame for the roll and pitch.
    gx = -math.sin(pitch)
    gy = math.sin(roll) * math.cos(pitch)
    gz = math.cos(roll) * math.cos(pitch)
    acc = (-gx * ONE_G, gy * ONE_G, gz * ONE_G)
    # A horizontal field at the heading, turned into the unit's frame.
    hx, hy = math.cos(heading), -math.sin(heading)
    bx = hx * math.cos(pitch) + 0.0
    by = hx * math.sin(roll) * math.sin(pitch) + hy * math.cos(roll)
    bz = hx * math.cos(roll) * math.sin(pitch) - hy * math.sin(roll)
    field = (by, bx, bz)
    return acc, field


def walk_sample(args, rng):
    acc, field = still_sample(args)
    # A random direction, uniform on the sphere.
    z = rng.uniform(-1.0, 1.0)
    a = rng.uniform(0.0, 2 * math.pi)
    r = math.sqrt(1 - z * z)
    jolt = args.vibration * args.speed
    acc = (acc[0] + jolt * r * math.cos(a), acc[1] + jolt * r * math.sin(a), acc[2] + jolt * z)
    return acc, field


def sphere_sample(rng):
    z = rng.uniform(-1.0, 1.0)
    a = rng.uniform(0.0, 2 * math.pi)
    r = math.sqrt(1 - z * z)
    field = (r * math.cos(a), r * math.sin(a), z)
    acc = (0.0, 0.0, float(ONE_G))
    return acc, field


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True)
    parser.add_argument("--motion", choices=("still", "sphere", "walk"), default="still")
    parser.add_argument("--centre", type=int, nargs=3, default=(10, -20, 30))
    parser.add_argument("--radius", type=float, default=100.0)
    parser.add_argument("--noise", type=int, default=2)
    parser.add_argument("--roll", type=float, default=0.0)
    parser.add_argument("--pitch", type=float, default=0.0)
    parser.add_argument("--heading", type=float, default=0.0)
    parser.add_argument("--speed", type=float, default=1.5)
    parser.add_argument("--vibration", type=float, default=2500.0)
    parser.add_argument("--acc-noise", type=int, default=0)
    parser.add_argument("--period-ms", type=float, default=50.0)
    parser.add_argument("--then-pitch", type=float)
    parser.add_argument("--then-after", type=float, default=0.0)
    parser.add_argument("--count", type=int, default=0)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--on-read", action="store_true")
    parser.add_argument("--log")
    args = parser.parse_args()

    rng = random.Random(args.seed)
    acc_dir, mag_dir = make_folders(args.root)
    log = open(args.log, "a", buffering=1) if args.log else sys.stdout
    signal.signal(signal.SIGTERM, stop)
    mag_sample = os.path.join(mag_dir, "axis_field_strengths")
    if args.on_read:
        if os.path.lexists(mag_sample):
            os.unlink(mag_sample)
        os.mkfifo(mag_sample)
    print("model ready root %s" % args.root, file=log, flush=True)
    n = 0
    try:
        n = serve(args, rng, acc_dir, mag_sample, log)
    except Stopped:
        n = -1
    print("model done %s" % ("on request" if n < 0 else "%d samples" % n), file=log, flush=True)


class Stopped(Exception):
    pass


def stop(*_):
    # Also ends a wait for the unit to open the sample pipe.
    raise Stopped()


def wait_for_reader_gone(path):
    """Waits until the reader of the last sample closed the pipe: while it
    has it open, the next opening for writing would not wait, and two
    samples would run together in one read."""
    while True:
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as e:
            if e.errno == errno.ENXIO:
                return
            raise
        os.close(fd)
        time.sleep(0.001)


def serve(args, rng, acc_dir, mag_sample, log):
    n = 0
    interrupts = Interrupts(acc_dir, log)
    start = time.monotonic()
    while args.count <= 0 or n < args.count:
        if args.then_pitch is not None and time.monotonic() - start >= args.then_after:
            args.pitch, args.then_pitch = args.then_pitch, None
            print("moved pitch %g" % args.pitch, file=log, flush=True)
        if args.motion == "sphere":
            acc, field = sphere_sample(rng)
        elif args.motion == "walk":
            acc, field = walk_sample(args, rng)
        else:
            acc, field = still_sample(args)
        a = [int(round(v)) for v in acc]
        if args.acc_noise > 0:
            a = [v + rng.randint(-args.acc_noise, args.acc_noise) for v in a]
        m = [int(round(args.centre[i] + args.radius * field[i])) + rng.randint(-args.noise, args.noise)
             for i in range(3)]
        replace(os.path.join(acc_dir, "out_axis_accels"), "%d %d %d\n" % tuple(a))
        for axis, value in zip("xyz", a):
            replace(os.path.join(acc_dir, "out_" + axis), "%d\n" % value)
        interrupts.step(a)
        if args.on_read:
            try:
                # Blocks until the unit opens the file to read it.
                fd = os.open(mag_sample, os.O_WRONLY)
            except InterruptedError:
                continue
            try:
                os.write(fd, b"%d %d %d\n" % tuple(m))
            finally:
                os.close(fd)
            wait_for_reader_gone(mag_sample)
        else:
            replace(mag_sample, "%d %d %d\n" % tuple(m))
        n += 1
        print("sample %d acc %d %d %d mag %d %d %d" % (n, *a, *m), file=log, flush=True)
        if not args.on_read:
            time.sleep(args.period_ms / 1000.0)
    return n


main()
