#!/usr/bin/python3
"""A Bluetooth peer on the controller model's RFCOMM channel (or a TCP peer
for comparison): sends its address, then the request, and prints in hex what
comes back until the given count of bytes or a quiet second.

Usage: bt_rfcomm_client.py rfcomm DIR CHANNEL REQUESTHEX COUNT
       bt_rfcomm_client.py tcp PORT REQUESTHEX COUNT
       bt_rfcomm_client.py stall DIR CHANNEL REQUESTHEX TIMES
       bt_rfcomm_client.py stallprobe DIR CHANNEL REQUESTHEX TIMES PORT
The stall peer sends the request TIMES times and never reads; it prints
"dropped" once the unit hangs up on it (or "alive" after 60 s). The
stallprobe peer does the same and, until the unit hangs up on it, sends the
request again and again on TCP PORT, each time after the answer came; it
prints "probes N max-ms X dropped|alive".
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


def stallprobe():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect("%s/rfcomm-%s" % (sys.argv[2], sys.argv[3]))
    s.sendall(bytes([0x66, 0x55, 0x44, 0x33, 0x22, 0x11]))
    request = bytes.fromhex(sys.argv[4])
    try:
        for _ in range(int(sys.argv[5])):
            s.sendall(request)
    except OSError:
        pass
    p = select.poll()
    p.register(s.fileno(), 0)
    t = socket.create_connection(("127.0.0.1", int(sys.argv[6])))
    t.settimeout(30.0)
    end_tag = b"</vrx:Message>"
    probes, worst, got, state = 0, 0.0, b"", "alive"
    end = time.monotonic() + 60
    while time.monotonic() < end:
        if p.poll(0):
            state = "dropped"
            break
        start = time.monotonic()
        t.sendall(request)
        while got.count(end_tag) <= probes:
            data = t.recv(65536)
            if not data:
                print("probes %d max-ms %.1f tcp-closed" % (probes, worst))
                return
            got += data
        worst = max(worst, (time.monotonic() - start) * 1000.0)
        probes += 1
    print("probes %d max-ms %.1f %s" % (probes, worst, state))


def main():
    if sys.argv[1] == "stall":
        stall()
        return
    if sys.argv[1] == "stallprobe":
        stallprobe()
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
