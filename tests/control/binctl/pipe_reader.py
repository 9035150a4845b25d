#!/usr/bin/python3
"""A peer of a binary control pipe pair that sends unknown commands and reads
every record the unit writes, checking that each arrives whole: the 80/0
answers have no data, and every record of SENDERS x COUNT 1 MiB records the
test's threads send (command 0x60 + sender, parameter its number, every data
byte (sender * 31 + number) & 0xFF) is complete and in order per sender.

Usage: pipe_reader.py IN_PIPE OUT_PIPE COMMANDS SENDERS COUNT
Exits 0 and prints "ok" when everything came whole.
"""

import os
import select
import struct
import sys
import time


def read_exact(fd, n, deadline):
    parts = []
    got = 0
    while got < n:
        left = deadline - time.monotonic()
        if left <= 0:
            raise RuntimeError("timed out")
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            continue
        chunk = os.read(fd, min(n - got, 1 << 20))
        if not chunk:
            raise RuntimeError("end of output after %d of %d bytes" % (got, n))
        parts.append(chunk)
        got += len(chunk)
    return b"".join(parts)


def main():
    in_pipe, out_pipe = sys.argv[1], sys.argv[2]
    commands, senders, count = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    fd_in = os.open(in_pipe, os.O_WRONLY)
    fd_out = os.open(out_pipe, os.O_RDONLY)
    for _ in range(commands):
        os.write(fd_in, struct.pack("<III", 0x7A, 0, 0))
    deadline = time.monotonic() + 240
    answers = 0
    next_number = [0] * senders
    while answers < commands or any(n < count for n in next_number):
        command, parameter, length = struct.unpack("<III", read_exact(fd_out, 12, deadline))
        data = read_exact(fd_out, length, deadline)
        if command == 80:
            if parameter != 0 or length != 0:
                raise RuntimeError("answer %d/%d/%d" % (command, parameter, length))
            answers += 1
            continue
        sender = command - 0x60
        if not 0 <= sender < senders or parameter != next_number[sender] or length != 1 << 20:
            raise RuntimeError("record %#x/%d/%d out of place" % (command, parameter, length))
        if data != bytes([(sender * 31 + parameter) & 0xFF]) * length:
            raise RuntimeError("record %#x/%d torn" % (command, parameter))
        next_number[sender] += 1
    os.close(fd_in)
    os.close(fd_out)
    print("ok", answers, next_number, flush=True)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (OSError, RuntimeError) as e:
        print("FAILED:", e, flush=True)
        sys.exit(1)
