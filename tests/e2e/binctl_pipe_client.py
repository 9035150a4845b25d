#!/usr/bin/python3
"""A peer of the unit's binary control pipes, written from the record format:
12-byte header (command, parameter, data length; little-endian 32-bit words)
followed by the data. Commands the unit does not know are answered with
record 80, parameter 0, no data.

Usage: binctl_pipe_client.py IN_PIPE OUT_PIPE
Runs: one record; three records in one write; 70 KiB of data in pieces;
then closes and comes back as a new peer. Prints one line per step and
exits 0 when every answer was right.
"""

import os
import select
import struct
import sys
import time

UNKNOWN = 0x7A  # no command of the unit
TIMEOUT = 30.0


def read_exact(fd, n, deadline):
    data = b""
    while len(data) < n:
        left = deadline - time.monotonic()
        if left <= 0:
            raise RuntimeError("timed out after %d of %d bytes" % (len(data), n))
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            continue
        chunk = os.read(fd, n - len(data))
        if not chunk:
            raise RuntimeError("the unit closed its pipe after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def read_record(fd):
    deadline = time.monotonic() + TIMEOUT
    command, parameter, length = struct.unpack("<III", read_exact(fd, 12, deadline))
    return command, parameter, read_exact(fd, length, deadline)


def record(command, parameter=0, data=b""):
    return struct.pack("<III", command, parameter, len(data)) + data


def expect_unknown_answers(fd_out, count, step):
    for i in range(count):
        command, parameter, data = read_record(fd_out)
        if (command, parameter, data) != (80, 0, b""):
            raise RuntimeError("%s: answer %d was %d/%d with %d bytes" % (step, i, command, parameter, len(data)))
    # Nothing more than asked for.
    ready, _, _ = select.select([fd_out], [], [], 0.3)
    if ready:
        extra = os.read(fd_out, 65536)
        if extra:
            raise RuntimeError("%s: %d bytes more than the answers" % (step, len(extra)))
    print("ok", step, flush=True)


def session(in_pipe, out_pipe, steps):
    fd_in = os.open(in_pipe, os.O_WRONLY)
    fd_out = os.open(out_pipe, os.O_RDONLY)
    try:
        for step in steps:
            step(fd_in, fd_out)
    finally:
        os.close(fd_in)
        os.close(fd_out)


def one_record(fd_in, fd_out):
    os.write(fd_in, record(UNKNOWN))
    expect_unknown_answers(fd_out, 1, "one record")


def three_in_one_write(fd_in, fd_out):
    os.write(fd_in, record(UNKNOWN) + record(UNKNOWN + 1, 5, b"abc") + record(UNKNOWN + 2))
    expect_unknown_answers(fd_out, 3, "three records in one write")


def data_in_pieces(fd_in, fd_out):
    data = bytes((i * 7) & 0xFF for i in range(70 * 1024))
    whole = record(UNKNOWN, 9, data)
    piece = 10000
    for at in range(0, len(whole), piece):
        os.write(fd_in, whole[at:at + piece])
        time.sleep(0.02)
    expect_unknown_answers(fd_out, 1, "70 KiB in pieces")


def main():
    in_pipe, out_pipe = sys.argv[1], sys.argv[2]
    try:
        session(in_pipe, out_pipe, [one_record, three_in_one_write, data_in_pieces])
        session(in_pipe, out_pipe, [one_record])
        print("ok new peer", flush=True)
    except (OSError, RuntimeError) as e:
        print("FAILED:", e, flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
