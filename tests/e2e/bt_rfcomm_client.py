#!/usr/bin/python3
"""A Bluetooth peer on the controller model's RFCOMM channel (or a TCP peer
for comparison): sends its address, then the request, and prints in hex what
comes back until the given count of bytes or a quiet second.

Usage: bt_rfcomm_client.py rfcomm DIR CHANNEL REQUESTHEX COUNT
       bt_rfcomm_client.py tcp PORT REQUESTHEX COUNT
       bt_rfcomm_client.py stall DIR CHANNEL REQUESTHEX TIMES
The stall peer sends the request TIMES times and never reads; it prints
"dropped" once the unit hangs up on it (or "alive" after 60 s).
"""
import select
import socket
import sys
import time


def stall():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect("%s/rfcomm-%s" % (sys.argv[2], sys.argv[3]))
    s.sendall(bytes([0x66, 0x55, 0x44, 0x33, 0x22, 0x11]))
    request = bytes.fromhex(sys.argv[4])
    try:
        for _ in range(int(sys.argv[5])):
            s.sendall(request)
    except OSError:
        pass
    # No events asked: only a hang-up or an error wakes the poll.
    p = select.poll()
    p.register(s.fileno(), 0)
    end = time.monotonic() + 60
    while time.monotonic() < end:
        if p.poll(200):
            print("dropped")
            return
    print("alive")


def main():
    if sys.argv[1] == "stall":
        stall()
        return
    if sys.argv[1] == "rfcomm":
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect("%s/rfcomm-%s" % (sys.argv[2], sys.argv[3]))
        s.sendall(bytes([0x66, 0x55, 0x44, 0x33, 0x22, 0x11]))
        request, count = bytes.fromhex(sys.argv[4]), int(sys.argv[5])
    else:
        s = socket.create_connection(("127.0.0.1", int(sys.argv[2])))
        request, count = bytes.fromhex(sys.argv[3]), int(sys.argv[4])
    s.sendall(request)
    s.settimeout(5.0)
    got = b""
    try:
        while len(got) < count:
            data = s.recv(65536)
            if not data:
                break
            got += data
    except socket.timeout:
        pass
    print(got.hex())


if __name__ == "__main__":
    main()
