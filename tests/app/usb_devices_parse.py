#!/usr/bin/python3
"""An independent reading of a usbfs devices file, for the devices list's
test: prints one line "bus device vendor product class" (decimal, -1 where
unknown, ids 0 where the file gave none) per device.

A device's lines end at an empty line; only lines ended by a line feed
count, and the rest is not read once four bytes or fewer remain. "T:  "
lines give Bus=NN and Dev#= (blanks allowed, up to three digits), "P:  "
lines Vendor=XXXX and ProdID=XXXX, "I:" lines Cls=XX (non-zero).
Usage: usb_devices_parse.py FILE
"""

import re
import sys


def parse(data):
    devices = []
    cur, complete = None, False

    def fresh():
        return {"bus": -1, "dev": -1, "vendor": 0, "product": 0, "cls": -1}

    cur = fresh()
    at = 0
    while len(data) - at > 4:
        end = data.find(b"\n", at)
        if end < 0:
            break
        line = data[at:end].decode("latin-1")
        at = end + 1
        if line == "":
            if complete:
                devices.append(cur)
            cur, complete = fresh(), False
            continue
        if len(line) <= 4:
            continue
        if line.startswith("T:  "):
            bus = re.search(r"Bus=(\d\d)", line) if "Bus=" in line else None
            dev = re.search(r"Dev#= *(\d{1,3})", line) if "Dev#=" in line else None
            # Only the first occurrence of each key counts.
            if bus and bus.start() != line.find("Bus="):
                bus = None
            if dev and dev.start() != line.find("Dev#="):
                dev = None
            if bus and dev:
                cur["bus"], cur["dev"] = int(bus.group(1)), int(dev.group(1))
        elif line.startswith("P:  "):
            v = re.match(r"[0-9A-Fa-f]{4}", line[line.find("Vendor=") + 7:]) if "Vendor=" in line else None
            p = re.match(r"[0-9A-Fa-f]{4}", line[line.find("ProdID=") + 7:]) if "ProdID=" in line else None
            if v and p:
                cur["vendor"], cur["product"] = int(v.group(0), 16), int(p.group(0), 16)
                complete = True
        elif line.startswith("I:"):
            c = re.match(r"[0-9A-Fa-f]{2}", line[line.find("Cls=") + 4:]) if "Cls=" in line else None
            if c and int(c.group(0), 16) != 0:
                cur["cls"] = int(c.group(0), 16)
                complete = True
    if complete:
        devices.append(cur)
    return devices


def main():
    with open(sys.argv[1], "rb") as f:
        data = f.read(65536)
    for d in parse(data):
        print(d["bus"], d["dev"], d["vendor"], d["product"], d["cls"])


if __name__ == "__main__":
    main()
