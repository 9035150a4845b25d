#!/usr/bin/python3
"""A Bluetooth peer of the binary control protocol on the controller model's
RFCOMM channel, written from the record format (12-byte header: command,
parameter, data length, little-endian 32-bit words, then the data).

Usage:
  bt_control_peer.py exchange DIR CHANNEL RECORDS COUNT
      RECORDS: CMD[=TEXT] separated by commas, sent in one write; prints one
      line "CMD PARAM LENGTH SECONDS" per reply until COUNT replies came.
  bt_control_peer.py burst DIR CHANNEL N PASSWORD TCPPORT
      N records 99 with PASSWORD in one write, then ten "Test Message"
      exchanges on 127.0.0.1:TCPPORT while the unit answers them; prints
      "probe-max-ms X" and "replies N" (the 98s come one per 0.5 s).
"""
import select
import socket
import struct
import sys
import time

NS = "http://www.velmarix.com/VRX"


def connect(folder, channel):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect("%s/rfcomm-%s" % (folder, channel))
    s.sendall(bytes([0x66, 0x55, 0x44, 0x33, 0x22, 0x11]))
    return s


def record(command, text=b""):
    return struct.pack("<III", command, 0, len(text)) + text


def read_exact(s, n, deadline):
    data = b""
    while len(data) < n:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([s], [], [], left)[0]:
            raise RuntimeError("timed out")
        chunk = s.recv(n - len(data))
        if not chunk:
            raise RuntimeError("closed")
        data += chunk
    return data


def exchange(folder, channel, records, count):
    s = connect(folder, channel)
    out = b""
    for spec in records.split(","):
        command, _, text = spec.partition("=")
        out += record(int(command), text.encode())
    start = time.monotonic()
    s.sendall(out)
    deadline = start + 30
    for _ in range(count):
        command, parameter, length = struct.unpack("<III", read_exact(s, 12, deadline))
        read_exact(s, length, deadline)
        print("%d %d %d %.3f" % (command, parameter, length, time.monotonic() - start), flush=True)
    s.close()


def probe(port):
    message = ('<vrx:Message xmlns:vrx="%s"><vrx:MaintenanceMessage vrx:Type="Test Message"/></vrx:Message>' % NS)
    start = time.monotonic()
    t = socket.create_connection(("127.0.0.1", port), timeout=30)
    t.sendall(message.encode())
    got = b""
    while b"Test Message Received" not in got:
        data = t.recv(65536)
        if not data:
            break
        got += data
    t.close()
    return (time.monotonic() - start) * 1000.0


def burst(folder, channel, n, password, port):
    s = connect(folder, channel)
    s.sendall(record(99, password.encode()) * n)
    worst = 0.0
    for _ in range(10):
        worst = max(worst, probe(port))
        time.sleep(0.1)
    replies = b""
    while select.select([s], [], [], 0)[0]:
        chunk = s.recv(65536)
        if not chunk:
            break
        replies += chunk
    s.close()
    print("probe-max-ms %.1f" % worst)
    print("replies %d" % (len(replies) // 12))


def main():
    if sys.argv[1] == "exchange":
        exchange(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]))
    else:
        burst(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5], int(sys.argv[6]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
