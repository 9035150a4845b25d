#!/usr/bin/python3
"""Set and read the analog-to-digital converter model of a unit run without
the board.

The model file lives under the unit's root at
var/lib/vrx-platform/adc-registers.bin (platform/AdcRegisterModel.h holds
its layout). Usage:
  adc_model.py MODEL set CHANNEL RAW   the raw value (0..1023) a channel converts to
  adc_model.py MODEL read CHANNEL      print the channel's raw value
  adc_model.py MODEL busy on|off       hold the converter busy, or free it
"""
import struct
import sys

MAGIC = b"VRXADC01"
FIRST_VALUE = 4
CHANNELS = 6
BUSY = FIRST_VALUE + CHANNELS


def main(argv):
    if len(argv) < 4 or argv[2] not in ("set", "read", "busy"):
        sys.stderr.write(__doc__)
        return 2
    with open(argv[1], "r+b") as f:
        if f.read(8) != MAGIC:
            sys.stderr.write("not an ADC model\n")
            return 1

        def put(word, value):
            # One whole word: the unit reads it again on every conversion.
            f.seek(word * 4)
            f.write(struct.pack("<I", value))

        if argv[2] == "busy":
            if argv[3] not in ("on", "off"):
                sys.stderr.write(__doc__)
                return 2
            put(BUSY, 1 if argv[3] == "on" else 0)
            return 0
        channel = int(argv[3])
        if not 0 <= channel < CHANNELS:
            sys.stderr.write("channel outside 0..5\n")
            return 2
        if argv[2] == "set":
            raw = int(argv[4])
            if not 0 <= raw < 1024:
                sys.stderr.write("raw value outside 0..1023\n")
                return 2
            put(FIRST_VALUE + channel, raw)
        else:
            f.seek((FIRST_VALUE + channel) * 4)
            print(struct.unpack("<I", f.read(4))[0] & 0x3FF)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
