#!/usr/bin/python3
"""A small RTSP server for the push thread tests: on 127.0.0.1:PORT it takes
the push's connections in turn, answers every request with 200 (a Session
on SETUP and RECORD), reads interleaved RTP after RECORD and closes the
connection once FRAMES packets came, until CYCLES connections did. Prints
"listening", "request N METHOD" for each request of connection N,
"recorded N RTP=K" for the Nth connection that carried its packets,
"ended N WHY" for connection N when it ended before they came, and "done"
once CYCLES connections carried them.
Usage: rtsp_record_server.py PORT CYCLES [FRAMES]"""

import os
import socket
import sys

# The request reader of the end-to-end tests' RTSP receiver.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "e2e"))
from rtsp_push_receiver import read_request  # noqa: E402


class Connection:
    def __init__(self, conn):
        self.conn = conn
        self.buf = b""

    def fill(self, count):
        while len(self.buf) < count:
            data = self.conn.recv(65536)
            if not data:
                raise EOFError
            self.buf += data

    def request(self):
        first, headers, _, self.buf = read_request(self.conn, self.buf)
        return first.split(" ")[0], headers

    def rtp(self):
        """The next interleaved packet's channel; raises on anything else."""
        self.fill(4)
        if self.buf[0:1] != b"$":
            raise ValueError("not interleaved: " + self.buf[:8].hex())
        length = int.from_bytes(self.buf[2:4], "big")
        self.fill(4 + length)
        channel, packet = self.buf[1], self.buf[4:4 + length]
        self.buf = self.buf[4 + length:]
        if len(packet) < 12 or packet[0] >> 6 != 2:
            raise ValueError("not RTP")
        return channel


def serve(conn, number, frames):
    c = Connection(conn)
    while True:
        method, headers = c.request()
        print("request %d %s" % (number, method), flush=True)
        cseq = headers.get("cseq", "0")
        extra = ""
        if method == "SETUP":
            extra = "Session: rec-1;timeout=60\r\nTransport: %s\r\n" % headers.get("transport", "")
        elif method == "RECORD":
            extra = "Session: rec-1\r\n"
        conn.sendall(("RTSP/1.0 200 OK\r\nCSeq: %s\r\n%s\r\n" % (cseq, extra)).encode())
        if method == "RECORD":
            break
    for _ in range(frames):
        c.rtp()


def main():
    port, cycles = int(sys.argv[1]), int(sys.argv[2])
    frames = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(4)
    listener.settimeout(120)
    print("listening", flush=True)
    number = recorded = 0
    # A connection the push drops before its first request is not one of
    # the cycles; a push that never comes back runs out of tries.
    while recorded < cycles and number < 3 * cycles:
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            print("no connection", flush=True)
            return
        conn.settimeout(60)
        number += 1
        try:
            serve(conn, number, frames)
            recorded += 1
            print("recorded %d RTP=%d" % (recorded, frames), flush=True)
        except (EOFError, ValueError, OSError) as error:
            print("ended %d %s" % (number, type(error).__name__), flush=True)
        conn.close()
    print("done", flush=True)


if __name__ == "__main__":
    main()
