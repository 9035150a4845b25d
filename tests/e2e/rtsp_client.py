#!/usr/bin/python3
"""A small RTSP player for the unit's tests: DESCRIBE, SETUP per track
(interleaved TCP or UDP), PLAY, then it reads RTP for a while and prints
one line per packet, or runs one of the named checks.

usage: rtsp_client.py PORT IDENTIFIER USER:PASS MODE [SECONDS]
"""
import base64
import socket
import struct
import sys
import time


class Rtsp:
    def __init__(self, port, user):
        self.port = port
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=15)
        self.cseq = 0
        self.auth = "Basic " + base64.b64encode(user.encode()).decode() if user else None
        self.buf = b""

    def url(self, ident):
        return "rtsp://127.0.0.1:%d/stream/%s.sdp" % (self.port, ident)

    def request(self, method, url, headers=None):
        self.cseq += 1
        text = "%s %s RTSP/1.0\r\nCSeq: %d\r\n" % (method, url, self.cseq)
        if self.auth:
            text += "Authorization: %s\r\n" % self.auth
        for k, v in (headers or {}).items():
            text += "%s: %s\r\n" % (k, v)
        self.sock.sendall((text + "\r\n").encode())
        return self.reply()

    def reply(self):
        while True:
            while self.buf[:1] == b"$" and len(self.buf) >= 4:
                n = struct.unpack(">H", self.buf[2:4])[0]
                if len(self.buf) < 4 + n:
                    break
                self.buf = self.buf[4 + n:]
            if b"\r\n\r\n" in self.buf and not self.buf.startswith(b"$"):
                head, rest = self.buf.split(b"\r\n\r\n", 1)
                lines = head.decode(errors="replace").split("\r\n")
                fields = {}
                for line in lines[1:]:
                    if ":" in line:
                        k, v = line.split(":", 1)
                        fields[k.strip().lower()] = v.strip()
                n = int(fields.get("content-length", "0"))
                while len(rest) < n:
                    rest += self.sock.recv(65536)
                self.buf = rest[n:]
                return int(lines[0].split()[1]), fields, rest[:n].decode(errors="replace")
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("connection closed")
            self.buf += data

    def interleaved(self, seconds):
        end = time.time() + seconds
        packets = []
        self.sock.settimeout(1)
        while time.time() < end:
            while len(self.buf) >= 4 and self.buf[:1] == b"$":
                n = struct.unpack(">H", self.buf[2:4])[0]
                if len(self.buf) < 4 + n:
                    break
                packets.append((self.buf[1], self.buf[4:4 + n]))
                self.buf = self.buf[4 + n:]
            if self.buf and self.buf[:1] != b"$":
                raise ValueError("unframed bytes %r" % self.buf[:20])
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            if not data:
                break
            self.buf += data
        return packets


def describe_line(channel, rtp):
    seq, ts, ssrc = struct.unpack(">HII", rtp[2:12])
    marker = rtp[1] >> 7
    nal = rtp[12] & 0x1F
    return "ch=%d pt=%d seq=%d ts=%d m=%d len=%d nal=%d" % (channel, rtp[1] & 0x7F, seq, ts, marker, len(rtp), nal)


def main():
    port, ident, user, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    seconds = float(sys.argv[5]) if len(sys.argv) > 5 else 3
    r = Rtsp(port, user)
    url = r.url(ident)
    code, fields, sdp = r.request("DESCRIBE", url, {"Accept": "application/sdp"})
    print("DESCRIBE", code)
    if code != 200:
        return
    if mode == "dump-tcp":
        for track, ch in ((1, 0), (2, 2)):
            if "trackID=%d" % track in sdp:
                code, fields, _ = r.request("SETUP", url + "/trackID=%d" % track,
                                            {"Transport": "RTP/AVP/TCP;unicast;interleaved=%d-%d" % (ch, ch + 1),
                                             "Session": "1"})
                print("SETUP", track, code, fields.get("transport"))
        code, fields, _ = r.request("PLAY", url, {"Session": "1", "Range": "npt=0.000-"})
        print("PLAY", code, fields.get("rtp-info"))
        for ch, rtp in r.interleaved(seconds):
            print(describe_line(ch, rtp))


if __name__ == "__main__":
    main()
