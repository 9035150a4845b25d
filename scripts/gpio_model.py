#!/usr/bin/python3
"""Drive and read the GPIO register model of a unit run without the board.

The model file lives under the unit's root at
var/lib/vrx-platform/gpio-registers.bin (platform/GpioRegisterModel.h holds
its layout). Usage:
  gpio_model.py MODEL drive PIN LEVEL   set the external level of an input pin
  gpio_model.py MODEL read PIN          print the level the board sees
  gpio_model.py MODEL output PIN        print the driven level, or "input"
"""
import mmap
import struct
import sys

MAGIC = b"VRXGPIO1"
HEADER_WORDS = 4
WORDS_PER_BANK = 4
DIRECTION, OUTPUT, EXTERNAL = 0, 1, 2


def word_offset(bank, word):
    return (HEADER_WORDS + bank * WORDS_PER_BANK + word) * 4


def main(argv):
    if len(argv) < 4 or argv[2] not in ("drive", "read", "output"):
        sys.stderr.write(__doc__)
        return 2
    pin = int(argv[3])
    if not 0 <= pin < 128:
        sys.stderr.write("pin outside 0..127\n")
        return 2
    bank, mask = pin // 32, 1 << (pin % 32)
    with open(argv[1], "r+b") as f, mmap.mmap(f.fileno(), 0) as m:
        if m[:8] != MAGIC:
            sys.stderr.write("not a GPIO model\n")
            return 1

        def get(word):
            return struct.unpack_from("<I", m, word_offset(bank, word))[0]

        if argv[2] == "drive":
            level = int(argv[4])
            value = get(EXTERNAL)
            value = value | mask if level else value & ~mask
            # Written in place: the unit reads the word again on every access.
            m[word_offset(bank, EXTERNAL):word_offset(bank, EXTERNAL) + 4] = struct.pack("<I", value)
        elif argv[2] == "read":
            source = EXTERNAL if get(DIRECTION) & mask else OUTPUT
            print(1 if get(source) & mask else 0)
        else:
            print("input" if get(DIRECTION) & mask else (1 if get(OUTPUT) & mask else 0))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
