#!/usr/bin/python3
"""N RTSP players over interleaved TCP on one stream, and the CPU time the
server process spent while they read.

usage: RTSP_CREDENTIALS=USER:PASS|- rtsp_fanout_readers.py URL READERS SERVER_PID WARMUP SECONDS

Each reader plays the first track of the URL (DESCRIBE, SETUP with
"RTP/AVP/TCP;unicast;interleaved=0-1", PLAY) and drains what comes. After
WARMUP seconds of all of them reading, the server's user and system time
is taken from /proc, and again SECONDS later. Prints one line:
"cpu=<seconds> bytes=<per reader, least> readers=<that got bytes>".
"""
import os
import selectors
import sys
import time
from urllib.parse import urlsplit

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from rtsp_client import Rtsp  # noqa: E402


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Player:
    """One player on its own connection (the tests' small RTSP client)."""

    def __init__(self, url, user):
        parts = urlsplit(url)
        self.url = "rtsp://%s:%d%s" % (parts.hostname, parts.port, parts.path)
        self.rtsp = Rtsp(parts.port, user)
        self.sock = self.rtsp.sock
        self.received = 0

    def request(self, method, url, headers):
        status, fields, body = self.rtsp.request(method, url, headers)
        if status != 200:
            raise RuntimeError("%s answered %d" % (method, status))
        return fields, body

    def start(self):
        fields, sdp = self.request("DESCRIBE", self.url, {"Accept": "application/sdp"})
        base = fields.get("content-base", self.url).rstrip("/")
        control = None
        in_media = False
        for line in sdp.splitlines():
            if line.startswith("m="):
                if in_media:
                    break
                in_media = True
            elif in_media and line.startswith("a=control:"):
                control = line[10:].strip()
        if control is None or control == "*":
            track = base
        elif control.startswith("rtsp://"):
            track = control
        else:
            track = base + "/" + control
        fields, _ = self.request("SETUP", track, {"Transport": "RTP/AVP/TCP;unicast;interleaved=0-1"})
        session = fields["session"].split(";")[0]
        self.request("PLAY", self.url, {"Session": session, "Range": "npt=0.000-"})
        self.received = len(self.rtsp.buf)
        self.sock.setblocking(False)


def main():
    url, readers, pid, warmup, seconds = sys.argv[1:6]
    user = os.environ.get("RTSP_CREDENTIALS", "-")
    readers, pid, warmup, seconds = int(readers), int(pid), float(warmup), float(seconds)
    user = None if user == "-" else user
    players = []
    selector = selectors.DefaultSelector()

    def drain(until):
        while True:
            left = until - time.monotonic()
            for key, _ in selector.select(max(0, min(left, 0.5))):
                try:
                    data = key.fileobj.recv(262144)
                except BlockingIOError:
                    continue
                if not data:
                    selector.unregister(key.fileobj)
                    continue
                key.data.received += len(data)
            if left <= 0:
                return

    # The players already playing are read while the next one starts.
    for _ in range(readers):
        player = Player(url, user)
        player.start()
        players.append(player)
        selector.register(player.sock, selectors.EVENT_READ, player)
        drain(time.monotonic())
    drain(time.monotonic() + warmup)
    before = [p.received for p in players]
    cpu_start = cpu_seconds(pid)
    drain(time.monotonic() + seconds)
    cpu = cpu_seconds(pid) - cpu_start
    got = [p.received - b for p, b in zip(players, before)]
    for player in players:
        player.sock.close()
    print("cpu=%.3f bytes=%d readers=%d" % (cpu, min(got), sum(1 for g in got if g > 0)))


if __name__ == "__main__":
    main()
