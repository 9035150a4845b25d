#!/usr/bin/python3
"""Sends an SSL 3.0-only client hello (no tool on the machine speaks 3.0)
and prints what the server's first record is.

usage: ssl3_hello.py PORT
prints "HELLO <major>.<minor> SUITE <hex>" for a server hello,
"ALERT <level> <description>" for an alert, "CLOSED" when nothing came.
"""
import os
import socket
import struct
import sys


def read_exactly(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def main():
    port = int(sys.argv[1])
    suites = struct.pack(">HHH", 0x0035, 0x002F, 0x000A)
    body = b"\x03\x00" + os.urandom(32) + b"\x00" + struct.pack(">H", len(suites)) + suites + b"\x01\x00"
    message = b"\x01" + struct.pack(">I", len(body))[1:] + body
    record = b"\x16\x03\x00" + struct.pack(">H", len(message)) + message
    with socket.create_connection(("127.0.0.1", port), timeout=60) as sock:
        sock.sendall(record)
        header = read_exactly(sock, 5)
        if header is None:
            print("CLOSED")
            return 0
        payload = read_exactly(sock, struct.unpack(">H", header[3:5])[0]) or b""
        if header[0] == 21 and len(payload) >= 2:
            print("ALERT %d %d" % (payload[0], payload[1]))
        elif header[0] == 22 and len(payload) >= 39 and payload[0] == 2:
            session_id_length = payload[38]
            at = 39 + session_id_length
            suite = struct.unpack(">H", payload[at:at + 2])[0]
            print("HELLO %d.%d SUITE %04X RECORD %d.%d" % (payload[4], payload[5], suite, header[1], header[2]))
        else:
            print("OTHER %d" % header[0])
    return 0


if __name__ == "__main__":
    sys.exit(main())
