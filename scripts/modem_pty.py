#!/usr/bin/python3
"""A modem on a pseudo-terminal, for the serial terminal's tests.

Usage: modem_pty.py PORT_FILE RECORD_FILE

Opens a pty, writes the path of its terminal side to PORT_FILE (once, whole)
and answers what arrives on its master side:
  "AT\\r"                 -> "\\r\\nOK\\r\\n"
  "AT+FLOOD=<n>\\r"       -> n bytes of a counting pattern, as fast as the pty takes them
  "AT+NUL\\r"             -> "A\\0B\\r\\n" in one write
  "AT+HANGUP\\r"          -> closes its side and ends
Every byte received is appended to RECORD_FILE as it arrives. The modem ends
when its terminal side is closed for good or on SIGTERM.
"""
import os
import select
import signal
import sys
import tty


def pattern(n):
    block = bytes(range(256)) * 256
    out = bytearray()
    while len(out) < n:
        out += block
    return bytes(out[:n])


def write_all(fd, data):
    view = memoryview(data)
    while view:
        select.select([], [fd], [])
        try:
            view = view[os.write(fd, view):]
        except BlockingIOError:
            pass


def main():
    port_file, record_file = sys.argv[1], sys.argv[2]
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    master, slave = os.openpty()
    tty.setraw(slave)
    name = os.ttyname(slave)
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(name)
    os.rename(tmp, port_file)
    # Keep the terminal side open so a reader that has not opened it yet
    # does not see a hang-up.
    record = open(record_file, "ab", buffering=0)
    os.set_blocking(master, False)
    pending = b""
    while True:
        select.select([master], [], [])
        try:
            data = os.read(master, 65536)
        except BlockingIOError:
            continue
        except OSError:
            return
        if not data:
            return
        record.write(data)
        pending += data
        while b"\r" in pending:
            line, pending = pending.split(b"\r", 1)
            line = line.strip(b"\n")
            if line == b"AT":
                write_all(master, b"\r\nOK\r\n")
            elif line.startswith(b"AT+FLOOD="):
                write_all(master, pattern(int(line[9:])))
            elif line == b"AT+NUL":
                write_all(master, b"A\0B\r\n")
            elif line == b"AT+HANGUP":
                os.close(master)
                os.close(slave)
                return


if __name__ == "__main__":
    main()
