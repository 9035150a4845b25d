#!/usr/bin/python3
"""A small RTSP player for the unit's tests: DESCRIBE, SETUP per track
(interleaved TCP or UDP), PLAY, then it reads RTP for a while and prints
one line per packet, or runs one of the named checks.

usage: rtsp_client.py PORT IDENTIFIER USER:PASS MODE [SECONDS]
MODE: cases, dump-tcp, or describe (the DESCRIBE's status and seconds, then
the SDP).
"""
import base64
import os
import select
import socket
import struct
import sys
import time


class Rtsp:
    def __init__(self, port, user, source=None):
        self.port = port
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=15,
                                             source_address=(source, 0) if source else None)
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


def udp_socket(address, port=0):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((address, port))
    s.settimeout(0.2)
    return s


def count_datagrams(sockets, seconds):
    """Counts each socket's datagrams for that long, every socket read as
    its datagrams come (a busy one does not keep the others unread)."""
    counts = [0] * len(sockets)
    end = time.time() + seconds
    while True:
        left = end - time.time()
        if left <= 0:
            break
        ready, _, _ = select.select(sockets, [], [], min(left, 0.2))
        for s in ready:
            s.recv(65536)
            counts[sockets.index(s)] += 1
    for i, s in enumerate(sockets):
        s.setblocking(False)
        try:
            while True:
                s.recv(65536)
                counts[i] += 1
        except BlockingIOError:
            pass
        s.settimeout(0.2)
    return counts


def count_datagrams_after_first(sockets, limit, seconds):
    """Counts until the first socket has a datagram (at most limit seconds:
    video starts at the next key frame, later on a loaded machine), then
    seconds more, so that the others had the time to get what they would."""
    counts = count_datagrams(sockets, 0)
    end = time.time() + limit
    while counts[0] == 0 and time.time() < end:
        counts = [a + b for a, b in zip(counts, count_datagrams(sockets, 0.5))]
    if counts[0] == 0:
        return counts
    return [a + b for a, b in zip(counts, count_datagrams(sockets, seconds))]


def sdp_port(sdp, media):
    for line in sdp.split("\r\n"):
        if line.startswith("m=%s " % media):
            return int(line.split()[1])
    return 0


def run_cases(port, ident_base, user):
    """Each case prints OK or FAIL with its name."""
    results = []

    def check(name, ok, detail=""):
        results.append(ok)
        print("%s %s %s" % ("OK" if ok else "FAIL", name, detail))

    video = ident_base + "_camera_1"
    both = ident_base + "_camera_1_mic_1"
    # A raw OPTIONS is answered at once.
    r = Rtsp(port, None)
    code, fields, _ = r.request("OPTIONS", "rtsp://127.0.0.1:%d/" % port)
    check("options", code == 200 and "DESCRIBE" in fields.get("public", ""), fields.get("public", ""))
    # A wrong password gets the challenge.
    r = Rtsp(port, user.split(":")[0] + ":wrong")
    code, fields, _ = r.request("DESCRIBE", r.url(video))
    check("wrong-password", code == 401 and "www-authenticate" in fields, str(code))
    # Ports out of range are refused.
    for bad in ("0-1", "70000-70001"):
        r = Rtsp(port, user)
        code, _, sdp = r.request("DESCRIBE", r.url(video))
        code, fields, _ = r.request("SETUP", r.url(video) + "/trackID=2",
                                    {"Transport": "RTP/AVP;unicast;client_port=" + bad})
        check("client-port-" + bad, code == 461, str(code))
    # A destination other than the viewer is not followed.
    r = Rtsp(port, user)
    code, _, sdp = r.request("DESCRIBE", r.url(video))
    here = udp_socket("127.0.0.1")
    p = here.getsockname()[1]
    there = udp_socket("127.0.0.2", p)
    code, fields, _ = r.request("SETUP", r.url(video) + "/trackID=2",
                                {"Transport": "RTP/AVP;unicast;destination=127.0.0.2;client_port=%d-%d" % (p, p + 1)})
    code2, _, _ = r.request("PLAY", r.url(video), {"Session": fields.get("session", "")})
    got = count_datagrams_after_first([here, there], 30, 3)
    check("destination", code == 200 and code2 == 200 and got[0] > 0 and got[1] == 0, str(got))
    r.sock.close()
    # A video-only SETUP of a stream with audio: video, and no audio
    # datagram at the port the SDP gives for audio (the unit's RTP goes to
    # the viewer's address: a loopback address of this run's own, so that
    # another player on the machine does not hold that port).
    viewer = "127.%d.%d.%d" % (os.getpid() >> 16 & 0xFF, os.getpid() >> 8 & 0xFF, (os.getpid() & 0xFF) | 1)
    r = Rtsp(port, user, viewer)
    code, _, sdp = r.request("DESCRIBE", r.url(both))
    vsock = udp_socket(viewer)
    asock = udp_socket(viewer, sdp_port(sdp, "audio")) if sdp_port(sdp, "audio") else None
    vp = vsock.getsockname()[1]
    code, fields, _ = r.request("SETUP", r.url(both) + "/trackID=2",
                                {"Transport": "RTP/AVP;unicast;client_port=%d-%d" % (vp, vp + 1)})
    r.request("PLAY", r.url(both), {"Session": fields.get("session", "")})
    got = count_datagrams_after_first([vsock, asock] if asock else [vsock], 30, 3)
    check("video-only", code == 200 and asock is not None and got[0] > 0 and got[1] == 0, str(got))
    r.sock.close()
    # Multicast on a stream that forbids it.
    r = Rtsp(port, user)
    code, _, _ = r.request("DESCRIBE", r.url(video + "_no_multicast"))
    code, _, _ = r.request("SETUP", r.url(video + "_no_multicast") + "/trackID=2",
                           {"Transport": "RTP/AVP;multicast;destination=239.1.1.1;port=5000-5001"})
    check("no-multicast", code == 461, str(code))
    # An unlisted channel (no such camera) is no stream; a device the status
    # does not list answers in time.
    r = Rtsp(port, user)
    code, _, _ = r.request("DESCRIBE", r.url(ident_base + "_camera_9"))
    check("unlisted-channel", code in (404, 503), str(code))
    # Many DESCRIBEs on one connection keep one channel: with a cap of two,
    # a second connection still attaches and a third is refused.
    first = Rtsp(port, user)
    codes = set()
    for _ in range(100):
        code, _, _ = first.request("DESCRIBE", first.url(video))
        codes.add(code)
    second = Rtsp(port, user)
    code2, _, _ = second.request("DESCRIBE", second.url(video))
    third = Rtsp(port, user)
    code3, _, _ = third.request("DESCRIBE", third.url(video))
    check("one-channel-per-connection", codes == {200} and code2 == 200, "%s %d" % (codes, code2))
    check("past-the-cap", code3 == 503, str(code3))
    print("%d passed, %d failed" % (results.count(True), results.count(False)))


def main():
    port, ident, user, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    seconds = float(sys.argv[5]) if len(sys.argv) > 5 else 3
    if mode == "cases":
        run_cases(port, ident, user)
        return
    r = Rtsp(port, user)
    if mode == "describe":
        r.sock.settimeout(60)
    url = r.url(ident)
    start = time.monotonic()
    code, fields, sdp = r.request("DESCRIBE", url, {"Accept": "application/sdp"})
    # The answer's time too: a DESCRIBE that waits for a stream is answered
    # all the same.
    print("DESCRIBE", code, "%.1f" % (time.monotonic() - start))
    if code != 200:
        return
    if mode == "describe":
        print(sdp)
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
