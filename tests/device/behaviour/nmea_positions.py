#!/usr/bin/python3
"""Prints, for each NMEA sentence given as an argument, what pynmea2 reads
from it: "pos LATITUDE LONGITUDE" for a GGA or GNS with a fix, "bad" for a
sentence pynmea2 refuses (a wrong checksum among them), "none" otherwise."""
import sys

import pynmea2


def main():
    for line in sys.argv[1:]:
        try:
            msg = pynmea2.parse(line, check=True)
        except (pynmea2.ParseError, pynmea2.ChecksumError, ValueError):
            print("bad")
            continue
        fix = False
        if isinstance(msg, pynmea2.types.talker.GGA):
            fix = msg.gps_qual not in (None, 0)
        elif isinstance(msg, pynmea2.types.talker.GNS):
            mode = msg.mode_indicator or "NN"
            fix = mode[0] != "N" or (len(mode) > 1 and mode[1] != "N")
        if fix:
            print("pos %.12f %.12f" % (msg.latitude, msg.longitude))
        else:
            print("none")


if __name__ == "__main__":
    main()
