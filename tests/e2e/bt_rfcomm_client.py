#!/usr/bin/python3
"""A Bluetooth peer on the controller model's RFCOMM channel (or a TCP peer
for comparison): sends its address, then the request, and prints in hex what
comes back until the given count of bytes or a quiet second.

Usage: bt_rfcomm_client.py rfcomm DIR CHANNEL REQUESTHEX COUNT
       bt_rfcomm_client.py tcp PORT REQUESTHEX COUNT
       bt_rfcomm_client.py stallprobe DIR CHANNEL REQUESTHEX TIMES PORT
The stallprobe peer sends the request TIMES times on the channel and never
reads; from its first request until the unit hangs up on it (at most 60 s)
it sends the request again and again on TCP PORT, 20 ms after each answer
came, and prints "probes N max-ms X dropped|alive" (X: the slowest answer
once all TIMES requests were sent).
"""
import select
import socket
import sys
import threading
import time


def stallprobe():
    # The stalled peer reads nothing; its poll wakes only on a hang-up.
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect("%s/rfcomm-%s" % (sys.argv[2], sys.argv[3]))
    s.sendall(bytes([0x66, 0x55, 0x44, 0x33, 0x22, 0x11]))
    request = bytes.fromhex(sys.argv[4])

    # The requests go out beside the probes, so that the probing covers the
    # whole stall from its start, however slowly a loaded machine sends them.
    sent = threading.Event()

    def stall():
        try:
            for _ in range(int(sys.argv[5])):
                s.sendall(request)
        except OSError:
            pass
        sent.set()
    sender = threading.Thread(target=stall, daemon=True)
    sender.start()
    p = select.poll()
    p.register(s.fileno(), 0)
    t = socket.create_connection(("127.0.0.1", int(sys.argv[6])))
    t.settimeout(30.0)
    end_tag = b"</vrx:Message>"
    probes, worst, answers, tail, state = 0, 0.0, 0, b"", "alive"
    end = time.monotonic() + 60
    while time.monotonic() < end:
        if p.poll(0):
            state = "dropped"
            break
        # The worst answer is taken once the flood is in: before, the unit
        # is still answering it, which under a sanitizer takes its time.
        flooded = sent.is_set()
        start = time.monotonic()
        t.sendall(request)
        while answers <= probes:
            data = t.recv(65536)
            if not data:
                print("probes %d max-ms %.1f tcp-closed" % (probes, worst))
                return
            # Answers counted by their end tag; a tag cut in two is kept.
            tail += data
            answers += tail.count(end_tag)
            cut = tail.rfind(end_tag)
            tail = tail[cut + len(end_tag):] if cut >= 0 else tail[-(len(end_tag) - 1):]
        if flooded:
            worst = max(worst, (time.monotonic() - start) * 1000.0)
        probes += 1
        # A modest pace: the unit is not flooded while it drops the peer.
        time.sleep(0.02)
    print("probes %d max-ms %.1f %s" % (probes, worst, state))


def main():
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
