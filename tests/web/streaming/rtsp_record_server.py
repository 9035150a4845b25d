#!/usr/bin/python3
"""A small RTSP server for the push thread tests: on 127.0.0.1:PORT it takes
the push's connections in turn, answers every request with 200 (a Session
on SETUP and RECORD), reads interleaved RTP after RECORD and closes the
connection once FRAMES packets came, until CYCLES connections did. Prints
"listening", "request N METHOD" for each request of connection N,
"recorded N RTP=K" for the Nth connection that carried its packets,
"ended N WHY" for connection N when it ended before they came, and "done"
once CYCLES connections carried them. With "udp" the SETUPs ask for RTP
over UDP: the server's ports are two sockets of its own, the packets are
taken only from the client_port each SETUP named (as servers do), and the
recorded line adds "ports=AUDIO,VIDEO", the client ports.
Usage: rtsp_record_server.py PORT CYCLES [FRAMES [udp]]"""

import os
import re
import select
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


class UdpTracks:
    """The server's RTP sockets, one per SETUP, and the client ports."""

    def __init__(self):
        self.sockets = []
        self.client_ports = []

    def setup(self, transport):
        m = re.search(r"client_port=(\d+)-(\d+)", transport)
        if not m or "RTP/AVP/UDP" not in transport:
            raise ValueError("no UDP client ports: " + transport)
        rtp, rtcp = int(m.group(1)), int(m.group(2))
        if rtp % 2 or rtcp != rtp + 1:
            raise ValueError("not an even/odd pair: " + transport)
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind(("127.0.0.1", 0))
        self.sockets.append(sock)
        self.client_ports.append(rtp)
        port = sock.getsockname()[1]
        return "RTP/AVP/UDP;unicast;client_port=%d-%d;server_port=%d-%d" % (rtp, rtcp, port, port + 1)

    def rtp(self, count):
        taken = 0
        while taken < count:
            ready, _, _ = select.select(self.sockets, [], [], 30)
            if not ready:
                raise EOFError
            for sock in ready:
                packet, (_, port) = sock.recvfrom(65536)
                if port != self.client_ports[self.sockets.index(sock)]:
                    raise ValueError("RTP from port %d, not the announced one" % port)
                if len(packet) < 12 or packet[0] >> 6 != 2:
                    raise ValueError("not RTP")
                taken += 1

    def close(self):
        for sock in self.sockets:
            sock.close()


def serve(conn, number, frames, udp):
    c = Connection(conn)
    tracks = UdpTracks() if udp else None
    try:
        while True:
            method, headers = c.request()
            print("request %d %s" % (number, method), flush=True)
            cseq = headers.get("cseq", "0")
            extra = ""
            if method == "SETUP":
                transport = headers.get("transport", "")
                if tracks:
                    transport = tracks.setup(transport)
                extra = "Session: rec-1;timeout=60\r\nTransport: %s\r\n" % transport
            elif method == "RECORD":
                extra = "Session: rec-1\r\n"
            conn.sendall(("RTSP/1.0 200 OK\r\nCSeq: %s\r\n%s\r\n" % (cseq, extra)).encode())
            if method == "RECORD":
                break
        if tracks:
            tracks.rtp(frames)
            return " ports=" + ",".join(str(p) for p in tracks.client_ports)
        for _ in range(frames):
            c.rtp()
        return ""
    finally:
        if tracks:
            tracks.close()


def main():
    port, cycles = int(sys.argv[1]), int(sys.argv[2])
    frames = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    udp = len(sys.argv) > 4 and sys.argv[4] == "udp"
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
            ports = serve(conn, number, frames, udp)
            recorded += 1
            print("recorded %d RTP=%d%s" % (recorded, frames, ports), flush=True)
        except (EOFError, ValueError, OSError) as error:
            print("ended %d %s" % (number, type(error).__name__), flush=True)
        conn.close()
    print("done", flush=True)


if __name__ == "__main__":
    main()
