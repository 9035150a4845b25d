# A small RTSP/1.0 server for the receiver tests: Digest on every request
# but OPTIONS, one H.264 track (single NAL units and FU-A) and one AAC track
# (16-bit AU headers) sent over UDP once, paced in real time, from the
# Annex B and ADTS files it is given. Every request is written to the log.
# argv: port h264-file aac-file user password log [loop|once [host [stranger]]]
# With "loop" the files are sent again and again until TEARDOWN; host is
# the address it serves and sends from (127.0.0.1), stranger the one a
# foreign datagram comes from (127.0.0.2). A video file ending in ".ts" is
# offered as one MP2T medium: seven transport packets a datagram.
import base64, hashlib, itertools, socket, sys, threading, time

port, h264_path, aac_path, user, password, log_path = sys.argv[1:7]
LOOP = len(sys.argv) > 7 and sys.argv[7] == "loop"
HOST = sys.argv[8] if len(sys.argv) > 8 else "127.0.0.1"
STRANGER = sys.argv[9] if len(sys.argv) > 9 else "127.0.0.2"
port = int(port)
REALM, NONCE = "cam", "5ee1c0ffee"
log = open(log_path, "a", buffering=1)

def nal_units(data):
    units, i, n = [], 0, len(data)
    starts = []
    while True:
        j = data.find(b"\x00\x00\x01", i)
        if j < 0: break
        starts.append(j + 3); i = j + 3
    for k, s in enumerate(starts):
        e = starts[k + 1] - 3 if k + 1 < len(starts) else n
        while e > s and data[e - 1] == 0: e -= 1
        units.append(data[s:e])
    return units

def adts_frames(data):
    frames, i = [], 0
    while i + 7 <= len(data):
        length = ((data[i + 3] & 3) << 11) | (data[i + 4] << 3) | (data[i + 5] >> 5)
        head = 9 if (data[i + 1] & 1) == 0 else 7
        frames.append((data[i:i + 7], data[i + head:i + length])); i += length
    return frames

TS = h264_path.endswith(".ts")
VIDEO = nal_units(open(h264_path, "rb").read()) if not TS else []
AUDIO = adts_frames(open(aac_path, "rb").read())
h = AUDIO[0][0]
profile, freq, chans = (h[2] >> 6) + 1, (h[2] >> 2) & 15, ((h[2] & 1) << 2) | (h[3] >> 6)
CONFIG = "%04x" % ((profile << 11) | (freq << 7) | (chans << 3))
RATE = [96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000][freq]
SPS = next((u for u in VIDEO if u[0] & 31 == 7), b"")
PPS = next((u for u in VIDEO if u[0] & 31 == 8), b"")
TS_DATA = open(h264_path, "rb").read() if TS else b""

def md5(s): return hashlib.md5(s.encode()).hexdigest()

def authorized(method, headers):
    value = headers.get("authorization", "")
    if not value.startswith("Digest "): return False
    fields = {}
    for part in value[7:].split(","):
        if "=" in part:
            k, v = part.strip().split("=", 1); fields[k] = v.strip('"')
    ha1 = md5("%s:%s:%s" % (user, REALM, password))
    ha2 = md5("%s:%s" % (method, fields.get("uri", "")))
    return fields.get("username") == user and fields.get("response") == md5("%s:%s:%s" % (ha1, NONCE, ha2))

def rtp(pt, seq, ts, payload, marker):
    return bytes([0x80, pt | (0x80 if marker else 0), seq >> 8 & 255, seq & 255]) + \
        ts.to_bytes(4, "big") + (0x1234 if pt == 96 else 0x5678).to_bytes(4, "big") + payload

def send_video(addr, stop):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind((HOST, 0))
    # A stranger's datagram first: it must not count.
    o = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); o.bind((STRANGER, 0))
    o.sendto(rtp(96, 7, 0, b"\x01STRANGER" * 20, True), addr)
    seq, frame, t0 = 1000, 0, time.monotonic()
    if TS:
        # A stranger's picture in the middle, on the video PID.
        strange = (b"\x47\x41\x00\x10\x00\x00\x01\xe0\x00\x00\x80\x00\x00" + b"STRANGER" * 23)[:188]
        for k in range(0, len(TS_DATA), 1316):
            if stop.is_set(): return
            if k == 1316 * 20: o.sendto(rtp(33, 8, 0, strange, True), addr)
            s.sendto(rtp(33, seq & 0xFFFF, 0, TS_DATA[k:k + 1316], True), addr); seq += 1
            time.sleep(0.002)
        return
    for u in itertools.cycle(VIDEO) if LOOP else VIDEO:
        if stop.is_set(): return
        ts = (frame * 3600) & 0xFFFFFFFF
        if len(u) <= 1400:
            s.sendto(rtp(96, seq & 0xFFFF, ts, u, True), addr); seq += 1
        else:
            body, first = u[1:], True
            while body:
                piece, body = body[:1400], body[1400:]
                fu = bytes([(u[0] & 0xE0) | 28, (0x80 if first else 0) | (0x40 if not body else 0) | (u[0] & 31)])
                s.sendto(rtp(96, seq & 0xFFFF, ts, fu + piece, not body), addr); seq += 1; first = False
        if u[0] & 31 in (1, 5):
            frame += 1
            # A camera's encoder never hands two pictures over at once: a
            # late picture is followed by the next a few milliseconds on.
            time.sleep(max(t0 + frame * 0.04 - time.monotonic(), 0.005))

def send_audio(addr, stop):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind((HOST, 0))
    t0 = time.monotonic()
    for k, (_, au) in enumerate(itertools.cycle(AUDIO) if LOOP else AUDIO):
        if stop.is_set(): return
        payload = b"\x00\x10" + ((len(au) << 3).to_bytes(2, "big")) + au
        s.sendto(rtp(97, k & 0xFFFF, (k * 1024) & 0xFFFFFFFF, payload, True), addr)
        delay = t0 + (k + 1) * 1024 / RATE - time.monotonic()
        if delay > 0: time.sleep(delay)

def serve(c):
    peer = c.getpeername()[0]
    ports, stop = {}, threading.Event()
    data = b""
    while True:
        while b"\r\n\r\n" not in data:
            more = c.recv(4096)
            if not more: stop.set(); return
            data += more
        head, data = data.split(b"\r\n\r\n", 1)
        lines = head.decode().split("\r\n")
        log.write("\n".join(lines) + "\n--\n")
        method, url = lines[0].split(" ")[0], lines[0].split(" ")[1]
        headers = {}
        for l in lines[1:]:
            if ":" in l:
                k, v = l.split(":", 1); headers[k.strip().lower()] = v.strip()
        cseq = headers.get("cseq", "0")
        extra, body = "", ""
        if method != "OPTIONS" and not authorized(method, headers):
            c.sendall(("RTSP/1.0 401 Unauthorized\r\nCSeq: %s\r\nWWW-Authenticate: Digest realm=\"%s\", nonce=\"%s\"\r\n\r\n" % (cseq, REALM, NONCE)).encode())
            continue
        base = "rtsp://%s:%d/live/cam/" % (HOST, port)
        if method == "OPTIONS":
            extra = "Public: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, GET_PARAMETER\r\n"
        elif method == "DESCRIBE":
            if TS:
                body = ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=cam\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
                        "m=video 0 RTP/AVP 33\r\na=rtpmap:33 MP2T/90000\r\na=control:trackID=0\r\n")
            else: body = ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=cam\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
                    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                    "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=%s,%s\r\na=control:trackID=0\r\n"
                    "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 mpeg4-generic/%d/%d\r\n"
                    "a=fmtp:97 streamtype=5;mode=AAC-hbr;config=%s;sizeLength=13;indexLength=3\r\na=control:trackID=1\r\n") % (
                base64.b64encode(SPS).decode(), base64.b64encode(PPS).decode(), RATE, chans, CONFIG)
            extra = "Content-Base: %s\r\nContent-Type: application/sdp\r\n" % base
        elif method == "SETUP":
            cp = headers.get("transport", "").split("client_port=")[1].split(";")[0].split("-")[0]
            ports["video" if url.endswith("trackID=0") else "audio"] = int(cp)
            extra = "Session: 4242;timeout=60\r\nTransport: RTP/AVP;unicast;client_port=%s-%d;source=%s\r\n" % (cp, int(cp) + 1, HOST)
        elif method == "PLAY":
            extra = "Session: 4242\r\n"
            if "video" in ports: threading.Thread(target=send_video, args=((peer, ports["video"]), stop), daemon=True).start()
            if "audio" in ports: threading.Thread(target=send_audio, args=((peer, ports["audio"]), stop), daemon=True).start()
        elif method == "TEARDOWN":
            stop.set()
        reply = "RTSP/1.0 200 OK\r\nCSeq: %s\r\n%s" % (cseq, extra)
        if body: reply += "Content-Length: %d\r\n" % len(body)
        c.sendall((reply + "\r\n" + body).encode())

srv = socket.socket(); srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind((HOST, port)); srv.listen(4)
print("ready", flush=True)
while True:
    conn, _ = srv.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
