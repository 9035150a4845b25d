#!/usr/bin/python3
"""A small RTMP player for the unit's RTMP serving: the handshake, chunked
messages both ways and AMF0, enough to try the commands a player sends and
read back what the unit answers, message by message.

usage: rtmp_client.py PORT DEVICE USER:PASSWORD cases
       rtmp_client.py PORT DEVICE USER:PASSWORD sync SECONDS
"""
import os
import socket
import struct
import sys
import time

TIMEOUT = 30.0


# ---- AMF0 ----

def amf_encode(value):
    if value is None:
        return b"\x05"
    if isinstance(value, bool):
        return b"\x01" + (b"\x01" if value else b"\x00")
    if isinstance(value, (int, float)):
        return b"\x00" + struct.pack(">d", float(value))
    if isinstance(value, str):
        raw = value.encode()
        return b"\x02" + struct.pack(">H", len(raw)) + raw
    if isinstance(value, dict):
        out = b"\x03"
        for key, item in value.items():
            raw = key.encode()
            out += struct.pack(">H", len(raw)) + raw + amf_encode(item)
        return out + b"\x00\x00\x09"
    raise ValueError(value)


def amf_decode(data, pos=0):
    marker = data[pos]
    pos += 1
    if marker == 0:
        return struct.unpack(">d", data[pos:pos + 8])[0], pos + 8
    if marker == 1:
        return data[pos] != 0, pos + 1
    if marker == 2:
        length = struct.unpack(">H", data[pos:pos + 2])[0]
        return data[pos + 2:pos + 2 + length].decode(errors="replace"), pos + 2 + length
    if marker in (3, 8):
        if marker == 8:
            pos += 4
        obj = {}
        order = []
        while True:
            length = struct.unpack(">H", data[pos:pos + 2])[0]
            pos += 2
            if length == 0 and data[pos] == 9:
                obj["__order__"] = order
                return obj, pos + 1
            key = data[pos:pos + length].decode(errors="replace")
            pos += length
            obj[key], pos = amf_decode(data, pos)
            order.append(key)
    if marker in (5, 6):
        return None, pos
    if marker == 10:
        count = struct.unpack(">I", data[pos:pos + 4])[0]
        pos += 4
        items = []
        for _ in range(count):
            item, pos = amf_decode(data, pos)
            items.append(item)
        return items, pos
    raise ValueError("AMF0 marker %d" % marker)


def amf_decode_all(data):
    values, pos = [], 0
    while pos < len(data):
        value, pos = amf_decode(data, pos)
        values.append(value)
    return values


# ---- Chunk streams ----

class Message:
    def __init__(self, csid, mtype, stream, timestamp, body):
        self.csid, self.type, self.stream, self.timestamp, self.body = csid, mtype, stream, timestamp, body

    def values(self):
        return amf_decode_all(self.body)

    def __repr__(self):
        return "<msg cs=%d type=%d stream=%d t=%d len=%d>" % (self.csid, self.type, self.stream, self.timestamp,
                                                               len(self.body))


class Player:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.buffer = b""
        self.in_chunk = 128
        self.streams = {}  # csid -> [timestamp, length, type, stream, delta, partial]
        self.received, self.acknowledged, self.window = 0, 0, 1250000
        self.handshake()

    def recv_exact(self, count):
        while len(self.buffer) < count:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("connection closed")
            self.received += len(data)
            self.buffer += data
        out, self.buffer = self.buffer[:count], self.buffer[count:]
        return out

    def handshake(self):
        c1 = struct.pack(">II", 0, 0) + os.urandom(1528)
        self.sock.sendall(b"\x03" + c1)
        s0 = self.recv_exact(1)
        s1 = self.recv_exact(1536)
        s2 = self.recv_exact(1536)
        assert s0 == b"\x03", s0
        assert s2[8:] == c1[8:], "S2 is not our C1"
        self.sock.sendall(s1)

    def send(self, csid, mtype, stream, body, timestamp=0):
        out = bytes([csid]) + struct.pack(">I", timestamp)[1:] + struct.pack(">I", len(body))[1:] + bytes([mtype])
        out += struct.pack("<I", stream)
        out += body[:128]
        pos = 128
        while pos < len(body):
            out += bytes([0xC0 | csid]) + body[pos:pos + 128]
            pos += 128
        self.sock.sendall(out)

    def command(self, name, txn, *args, stream=0):
        body = amf_encode(name) + amf_encode(txn) + b"".join(amf_encode(a) for a in args)
        self.send(3, 20, stream, body)

    def read(self, timeout=TIMEOUT):
        """The next whole message; None when none came within the timeout."""
        self.sock.settimeout(timeout)
        try:
            while True:
                msg = self.read_chunk()
                # As players do: an acknowledgement each window of bytes.
                if self.received - self.acknowledged >= self.window:
                    self.acknowledged = self.received
                    self.send(2, 3, 0, struct.pack(">I", self.received & 0xFFFFFFFF))
                if msg is not None:
                    if msg.type == 1:
                        self.in_chunk = struct.unpack(">I", msg.body[:4])[0] & 0x7FFFFFFF
                    return msg
        except socket.timeout:
            return None
        finally:
            self.sock.settimeout(TIMEOUT)

    def read_chunk(self):
        first = self.recv_exact(1)[0]
        fmt, csid = first >> 6, first & 0x3F
        if csid == 0:
            csid = 64 + self.recv_exact(1)[0]
        elif csid == 1:
            b = self.recv_exact(2)
            csid = 64 + b[0] + 256 * b[1]
        state = self.streams.setdefault(csid, [0, 0, 0, 0, 0, b""])
        if fmt == 0:
            h = self.recv_exact(11)
            ts = int.from_bytes(h[0:3], "big")
            state[1] = int.from_bytes(h[3:6], "big")
            state[2] = h[6]
            state[3] = struct.unpack("<I", h[7:11])[0]
            if ts == 0xFFFFFF:
                ts = struct.unpack(">I", self.recv_exact(4))[0]
            state[0], state[4] = ts, 0
        elif fmt in (1, 2):
            h = self.recv_exact(7 if fmt == 1 else 3)
            delta = int.from_bytes(h[0:3], "big")
            if fmt == 1:
                state[1] = int.from_bytes(h[3:6], "big")
                state[2] = h[6]
            if delta == 0xFFFFFF:
                delta = struct.unpack(">I", self.recv_exact(4))[0]
            state[4] = delta
            state[0] += delta
        elif not state[5]:
            state[0] += state[4]
        want = min(self.in_chunk, state[1] - len(state[5]))
        state[5] += self.recv_exact(want)
        if len(state[5]) < state[1]:
            return None
        msg = Message(csid, state[2], state[3], state[0], state[5])
        state[5] = b""
        return msg


# ---- Cases ----

RESULTS = []


def check(name, condition, detail=""):
    RESULTS.append(bool(condition))
    print(("ok   " if condition else "FAIL ") + name + ("" if condition else "  " + str(detail)))
    sys.stdout.flush()


def read_until(player, predicate, limit=400, timeout=TIMEOUT):
    """Messages up to the first that matches; (match or None, those before)."""
    seen = []
    deadline = time.monotonic() + timeout
    for _ in range(limit):
        left = deadline - time.monotonic()
        if left <= 0:
            break
        msg = player.read(left)
        if msg is None:
            break
        if predicate(msg):
            return msg, seen
        seen.append(msg)
    return None, seen


def is_command(msg, name):
    if msg.type != 20:
        return False
    values = msg.values()
    return bool(values) and values[0] == name


def is_media(msg):
    return msg.type in (8, 9) and len(msg.body) > 1 and msg.body[1] == 1


def connected(port):
    player = Player(port)
    player.command("connect", 1, {"app": "live", "tcUrl": "rtmp://127.0.0.1:%d/live" % port})
    return player


def run_cases(port, device, credentials):
    up = "?up=" + credentials.replace(":", ",", 1)
    player = connected(port)
    msg, before = read_until(player, lambda m: is_command(m, "_result"))
    kinds = [(m.type, m.body) for m in before]
    check("connect: window size, peer bandwidth and stream begin 0 before the answer",
          kinds[:3] == [(5, struct.pack(">I", 1250000)), (6, struct.pack(">I", 1250000) + b"\x02"),
                        (4, b"\x00\x00\x00\x00\x00\x00")], kinds)
    check("connect: NetConnection.Connect.Success",
          msg is not None and msg.values()[3].get("code") == "NetConnection.Connect.Success",
          msg and msg.values())

    player.send(2, 3, 0, struct.pack(">I", 1000))  # an acknowledgement: swallowed
    player.send(2, 5, 0, struct.pack(">I", 2500000))
    msg = player.read()
    check("window acknowledgement size answered with onBWDone, the acknowledgement with nothing",
          msg is not None and is_command(msg, "onBWDone") and msg.values()[1] == 0, msg and msg.values())

    player.command("createStream", 2, None)
    msg = player.read()
    check("createStream: _result with stream 1", msg is not None and msg.values()[:4] == ["_result", 2, None, 1],
          msg and msg.values())

    player.command("getStreamLength", 3, None, "x", stream=1)
    player.command("noSuchCommand", 4, None)
    msg = player.read()
    check("getStreamLength unanswered, an unknown command gets _result with its transaction",
          msg is not None and msg.values()[:2] == ["_result", 4], msg and msg.values())

    # A stream that does not exist: the chunk size, then nothing.
    player.command("play", 5, None, "device_999_camera_1" + up, stream=1)
    player.command("noSuchCommand", 6, None)
    msg, before = read_until(player, lambda m: is_command(m, "_result"))
    check("play of an unknown stream: chunk size set, nothing else",
          msg is not None and msg.values()[1] == 6 and [m.type for m in before] == [1], before)

    name = "device_%s_camera_1_mic_1" % device
    player.command("play", 7, None, name + up, stream=1)
    # The first video frame may be a key frame or more away; audio comes meanwhile.
    msg, before = read_until(player, lambda m: is_media(m) and m.type == 9, limit=1000000)
    order = []
    for m in before:
        if m.type in (18, 20):
            values = m.values()
            head = values[0]
            if head == "onStatus":
                head += " " + str(values[-1].get("code"))
            order.append(head)
        elif m.type == 4:
            order.append("control %d" % struct.unpack(">H", m.body[:2])[0])
        elif m.type in (8, 9):
            kind = "audio" if m.type == 8 else "video"
            order.append(kind + (" header" if len(m.body) > 1 and m.body[1] == 0 else " frame"))
        else:
            order.append("type %d" % m.type)
    wanted = ["type 1", "control 0", "onStatus NetStream.Play.Reset", "onStatus NetStream.Play.Start", "|RtmpSampleAccess",
              "onStatus NetStream.Data.Start", "control 32", "onMetaData", "audio header", "video header"]
    # Audio frames may come before the first key frame, after the headers.
    heads = [o for o in order if o != "audio frame"]
    check("play: the announcements, metadata and both stream headers before the first video frame",
          msg is not None and heads == wanted and order[:len(wanted)] == wanted, order)
    check("play: the first video frame is a key frame on chunk stream 4",
          msg is not None and msg.body[0] == 0x17 and msg.csid == 4 and msg.stream == 1, msg)
    meta = [m for m in before if m.type == 18 and m.values()[0] == "onMetaData"]
    if meta:
        values = meta[0].values()[1]
        print("metadata width=%d height=%d framerate=%d audiosamplerate=%d" %
              tuple(int(values.get(k) or 0) for k in ("width", "height", "framerate", "audiosamplerate")))
        check("metadata of both tracks: trackinfo audio then video on chunk stream 4",
              meta[0].csid == 4 and [t.get("type") for t in values.get("trackinfo", [])] == ["audio", "video"] and
              values.get("videocodecid") == "avc1" and values.get("audiocodecid") == "mp4a", values)
        check("metadata names no password", credentials.split(":", 1)[1] not in meta[0].body.decode(errors="replace"))
    else:
        check("metadata sent", False, order)

    # Pause stops the media, pause again restarts them.
    player.command("pause", 8, None, True, 0, stream=1)
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and player.read(0.5) is not None:
        pass
    quiet, _ = read_until(player, is_media, timeout=3)
    check("pause: no media come", quiet is None, quiet)
    player.command("pause", 9, None, False, 0, stream=1)
    msg, _ = read_until(player, is_media)
    check("pause again: the media come back", msg is not None)
    player.sock.close()

    # Audio only: metadata on chunk stream 5, no video properties.
    player = connected(port)
    read_until(player, lambda m: is_command(m, "_result"))
    player.command("createStream", 2, None)
    player.read()
    player.command("play", 3, None, "device_%s_mic_1" % device + up, stream=1)
    msg, before = read_until(player, lambda m: m.type == 18 and m.values()[0] == "onMetaData")
    if msg is not None:
        values = msg.values()[1]
        check("audio-only metadata on chunk stream 5 without video properties, one track",
              msg.csid == 5 and "videodevice" not in values and "width" not in values and
              [t.get("type") for t in values.get("trackinfo", [])] == ["audio"], (msg, values))
        audio, _ = read_until(player, lambda m: is_media(m) and m.type == 8)
        check("audio-only: AAC frames on chunk stream 5", audio is not None and audio.csid == 5, audio)
    else:
        check("audio-only metadata", False, before)
    player.sock.close()

    passed = sum(RESULTS)
    print("\n%d passed, %d failed" % (passed, len(RESULTS) - passed))
    return 0 if passed == len(RESULTS) else 1


def run_sync(port, device, credentials, seconds):
    up = "?up=" + credentials.replace(":", ",", 1)
    player = connected(port)
    read_until(player, lambda m: is_command(m, "_result"))
    player.command("createStream", 2, None)
    player.read()
    player.command("play", 3, None, "device_%s_camera_1_mic_1" % device + up, stream=1)
    last = {8: None, 9: None}
    count = {8: 0, 9: 0}
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        msg = player.read()
        if msg is None:
            break
        if is_media(msg):
            last[msg.type] = msg.timestamp
            count[msg.type] += 1
    print("last video %s audio %s" % (last[9], last[8]))
    # AAC frames of 1024 samples at 16 kHz: about 16 a second when the
    # sound comes paced.
    if count[8] > 2 * 16 * seconds:
        print("unpaced audio: %d frames in %d s" % (count[8], seconds))
    return 0 if last[8] is not None and last[9] is not None else 1


def main():
    port, device, credentials, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    if mode == "cases":
        return run_cases(port, device, credentials)
    if mode == "sync":
        return run_sync(port, device, credentials, float(sys.argv[5]))
    return 2


if __name__ == "__main__":
    sys.exit(main())
