#!/usr/bin/python3
"""A model of the USB wireless-sensor dongle for a unit root other than "/":
links a pseudo-terminal's slave at ROOT/dev/DIVU0 (raw, reads return at once
with nothing when no byte waits, as the dongle's node does), makes
ROOT/sys/bus/usb/devices/1-1 (idVendor 8392, idProduct 8794) so the unit
looks for the dongle, and plays the dongle's coordinator (address 0) and
its sensors, each a set of properties (texts NUL-padded to their widths).

Frames: type, code, length, CRC-7 of the data, 16-bit address
(little-endian), then the data. The CRC-7 is python3-crcmod's CRC-8 with
the polynomial 0x112, shifted right by 1.

The model answers queries (a list query with every id asked for, an empty
value for one the device lacks), stores sets and reports the new value back,
answers echo requests, measures RSSI on a query of property 41 (the
sensor's "rssi" value), carries UART bytes to and from a sensor at the
sensor's baud rate, and every --presence seconds has each sensor report its
RSSI. Each frame it gets is logged as
  rx T type=N code=N addr=0xNNNN len=N data=HEX
with T the monotonic time in seconds; each frame it sends as "tx ...".

Commands, one a line, on the --control named pipe:
  split-header       the next frame's header goes out as 2 bytes, then 4
  break-crc          the next frame carries a wrong CRC
  overstate          the next frame's length says 10 more bytes than follow
  silent / resume    stop / restart answering and reporting
  away / back        the dongle is pulled (a last broken frame, then the
                     node goes) / plugged in again (a new pty)
  set ADDR ID HEX    a sensor's property changes and is reported
  uart ADDR HEX      bytes the sensor's UART read, sent at its baud rate
  report ADDR ID     the sensor reports a property
"ready" is logged once the node exists.

Usage: divu_dongle_model.py --root ROOT --log FILE [--control FIFO]
       [--presence S] [--bridge-port P] [--rssi DBM] [--period S] [--full]
       [--sensors N]
--period is the sensor's presence period (property 5): the unit times it
out after three periods of silence. --full gives "Yard" every property its
pages show and change; --sensors N adds N more sensors (0x0100 on).
"""
import argparse
import os
import pty
import select
import signal
import struct
import sys
import termios
import threading
import time
import tty

import crcmod

CRC8 = crcmod.mkCrcFun(0x112, initCrc=0, rev=False, xorOut=0)
BAUDS = [9600, 19200, 38400, 57600, 115200]


def crc7(data):
    return CRC8(bytes(data)) >> 1 if data else 0


def u16(v):
    return struct.pack("<H", v & 0xFFFF)


def text(s, width):
    b = s.encode("utf-8")[:width]
    return b + b"\0" * (width - len(b))


def sensors(args):
    coordinator = {3: u16(0), 6: bytes([0]), 14: bytes.fromhex("00124b0001020300"), 15: text("Dongle", 32),
                   16: u16(0), 33: u16(60), 5: u16(0)}
    yard = {3: u16(0x0012), 6: bytes([2]), 5: u16(args.period), 12: u16(0), 14: bytes.fromhex("00124b0009080700"),
            15: text("Yard", 32), 16: u16(0x0400 | 0x1000 | 0x2000 | 0x0200 | 0x0080),
            21: text("Gate", 16), 22: text("", 16), 23: text("Door", 16), 24: text("Window", 16),
            26: u16(0x0002), 29: u16(0x0200), 37: u16(args.bridge_port),
            41: struct.pack("b", args.rssi), 42: struct.pack("b", -80), 44: u16(0)}
    if args.full:
        # Every property the sensor's pages show or change.
        yard.update({1: struct.pack("<I", 0x01020304), 2: u16(3), 4: bytes([10]), 16: u16(0x3681), 25: bytes([22]),
                     27: u16(500), 28: u16(100), 30: bytes([0]), 31: bytes([1]), 32: bytes([10]), 33: u16(30),
                     34: u16(60), 35: u16(61), 36: u16(0), 38: u16(0xFFFF), 39: text("power on", 16),
                     43: coordinator[14]})
    devices = {0: coordinator, 0x0012: yard}
    for i in range(args.sensors):
        devices[0x0100 + i] = {3: u16(0x0100 + i), 6: bytes([2]), 5: u16(args.period),
                               14: struct.pack("<Q", 0x00124b0000100000 + i), 15: text("Sensor %d" % i, 32),
                               16: u16(0x0201), 41: struct.pack("b", -60 - i % 30), 44: u16(0)}
    return devices


class Model:
    def __init__(self, args):
        self.args = args
        self.log = open(args.log, "a", buffering=1)
        self.lock = threading.Lock()
        self.devices = sensors(args)
        self.faults = set()
        self.silent = False
        self.master = -1
        self.slave = -1
        self.node = os.path.join(args.root, "dev/DIVU0")
        self.uart_out = {}
        self.stop = False

    def note(self, line):
        self.log.write("%.6f %s\n" % (time.monotonic(), line))

    def open_pty(self):
        master, slave = pty.openpty()
        tty.setraw(slave)
        attrs = termios.tcgetattr(slave)
        attrs[6][termios.VMIN] = 0
        attrs[6][termios.VTIME] = 0
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        os.makedirs(os.path.dirname(self.node), exist_ok=True)
        tmp = self.node + ".tmp"
        if os.path.lexists(tmp):
            os.unlink(tmp)
        os.symlink(os.ttyname(slave), tmp)
        os.replace(tmp, self.node)
        with self.lock:
            self.master, self.slave = master, slave

    def close_pty(self):
        with self.lock:
            master, slave = self.master, self.slave
            self.master = self.slave = -1
        if os.path.lexists(self.node):
            os.unlink(self.node)
        for fd in (master, slave):
            if fd >= 0:
                os.close(fd)

    def send(self, ftype, code, addr, data=b""):
        data = bytes(data)
        with self.lock:
            if self.master < 0 or self.silent:
                return
            crc = crc7(data)
            length = len(data)
            if "break-crc" in self.faults:
                self.faults.discard("break-crc")
                crc = (crc + 1) & 0x7F
            if "overstate" in self.faults:
                self.faults.discard("overstate")
                length = min(255, length + 10)
            header = bytes([ftype, code, length, crc]) + u16(addr)
            self.note("tx type=%d code=%d addr=0x%04x len=%d data=%s" % (ftype, code, addr, len(data), data.hex()))
            if "split-header" in self.faults:
                self.faults.discard("split-header")
                os.write(self.master, header[:2])
                time.sleep(0.05)
                os.write(self.master, header[2:] + data)
            else:
                os.write(self.master, header + data)

    def report(self, addr, pid):
        value = self.devices.get(addr, {}).get(pid)
        if value is not None:
            self.send(3, pid, addr, value)

    def handle(self, ftype, code, addr, data):
        self.note("rx type=%d code=%d addr=0x%04x len=%d data=%s" % (ftype, code, addr, len(data), data.hex()))
        props = self.devices.get(addr)
        if ftype == 7:
            self.send(8, code, addr, data)
            return
        if props is None:
            return
        if ftype == 1 and code == 20:
            # Every id asked for: an empty value for one the device lacks.
            items = b"".join(bytes([len(props.get(i, b"")), i]) + props.get(i, b"") for i in data)
            self.send(3, 20, addr, items)
        elif ftype == 1 and code == 3 and addr == 0:
            # The unit's initial query: the coordinator, then each sensor.
            self.report(0, 3)
            for other in self.devices:
                if other != 0:
                    self.report(other, 41)
        elif ftype == 1:
            self.report(addr, code)
        elif ftype == 2 and code == 13:
            self.note("uart-in addr=0x%04x len=%d data=%s" % (addr, len(data), data.hex()))
        elif ftype == 2 and code == 20:
            i = 0
            while i + 2 <= len(data) and i + 2 + data[i] <= len(data):
                props[data[i + 1]] = data[i + 2:i + 2 + data[i]]
                i += 2 + data[i]
            self.send(3, 20, addr, data)
        elif ftype == 2:
            props[code] = data
            self.report(addr, code)

    def reader(self):
        buf = b""
        while not self.stop:
            with self.lock:
                master = self.master
            if master < 0:
                time.sleep(0.05)
                buf = b""
                continue
            try:
                ready, _, _ = select.select([master], [], [], 0.1)
                if not ready:
                    continue
                buf += os.read(master, 4096)
            except OSError:
                time.sleep(0.05)
                continue
            while len(buf) >= 6:
                length = buf[2]
                if len(buf) < 6 + length:
                    break
                ftype, code, crc = buf[0], buf[1], buf[3]
                addr = struct.unpack("<H", buf[4:6])[0]
                data = buf[6:6 + length]
                buf = buf[6 + length:]
                if crc != crc7(data):
                    self.note("rx bad-crc type=%d code=%d addr=0x%04x" % (ftype, code, addr))
                    continue
                self.handle(ftype, code, addr, data)

    def uart_sender(self, addr, data):
        # The sensor's UART reads at its baud rate: 96-byte reports paced so.
        baud = BAUDS[min(4, struct.unpack("<H", self.devices[addr].get(12, u16(2)))[0])]
        for i in range(0, len(data), 96):
            block = data[i:i + 96]
            self.send(3, 13, addr, block)
            time.sleep(len(block) * 8.0 / baud)

    def command(self, line):
        words = line.split()
        if not words:
            return
        self.note("command " + line)
        if words[0] in ("split-header", "break-crc", "overstate"):
            with self.lock:
                self.faults.add(words[0])
            if words[0] != "split-header":
                self.report(0x0012 if 0x0012 in self.devices else 0, 41)
        elif words[0] == "silent":
            self.silent = True
        elif words[0] == "resume":
            self.silent = False
        elif words[0] == "away":
            # Pulled out: the node goes and a last frame arrives broken (a
            # pty's reader sees no error when its master closes).
            if os.path.lexists(self.node):
                os.unlink(self.node)
            with self.lock:
                self.faults.add("break-crc")
            self.report(0, 3)
            time.sleep(1.5)
            self.close_pty()
        elif words[0] == "back":
            self.open_pty()
            self.note("ready")
        elif words[0] == "set":
            addr, pid = int(words[1], 0), int(words[2], 0)
            self.devices[addr][pid] = bytes.fromhex(words[3])
            self.report(addr, pid)
        elif words[0] == "report":
            self.report(int(words[1], 0), int(words[2], 0))
        elif words[0] == "uart":
            threading.Thread(target=self.uart_sender, args=(int(words[1], 0), bytes.fromhex(words[2])),
                             daemon=True).start()

    def control(self, path):
        while not self.stop:
            with open(path) as f:
                for line in f:
                    self.command(line.strip())

    def presence(self):
        while not self.stop:
            time.sleep(self.args.presence)
            for addr in list(self.devices):
                if addr != 0:
                    self.report(addr, 41)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--control")
    parser.add_argument("--presence", type=float, default=5.0)
    parser.add_argument("--bridge-port", type=int, default=0)
    parser.add_argument("--rssi", type=int, default=-70)
    parser.add_argument("--period", type=int, default=20)
    parser.add_argument("--full", action="store_true")
    parser.add_argument("--sensors", type=int, default=0)
    args = parser.parse_args()
    usb = os.path.join(args.root, "sys/bus/usb/devices/1-1")
    os.makedirs(usb, exist_ok=True)
    for name, value in (("idVendor", "8392"), ("idProduct", "8794")):
        with open(os.path.join(usb, name), "w") as f:
            f.write(value + "\n")
    model = Model(args)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    model.open_pty()
    if args.control:
        if not os.path.exists(args.control):
            os.mkfifo(args.control)
        threading.Thread(target=model.control, args=(args.control,), daemon=True).start()
    threading.Thread(target=model.presence, daemon=True).start()
    model.note("ready")
    try:
        model.reader()
    finally:
        model.stop = True
        model.close_pty()


if __name__ == "__main__":
    main()
