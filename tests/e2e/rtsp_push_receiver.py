#!/usr/bin/python3
"""An RTSP server of the test's own for one push: asks for Digest on the
first ANNOUNCE, checks the answer with its own MD5, hands out a session on
the first SETUP and checks it is echoed, then reads interleaved RTP after
RECORD. Prints one JSON object of what it saw and exits."""
import hashlib
import json
import socket
import sys

REALM = "pushes"
NONCE = "5e1f00c0ffee"


def read_request(conn, buf):
    while b"\r\n\r\n" not in buf:
        data = conn.recv(65536)
        if not data:
            raise EOFError
        buf += data
    head, rest = buf.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    while len(rest) < length:
        data = conn.recv(65536)
        if not data:
            raise EOFError
        rest += data
    return lines[0], headers, rest[:length], rest[length:]


def digest_ok(value, method, user, password):
    if not value.startswith("Digest "):
        return False
    fields = {}
    for part in value[7:].split(","):
        name, _, v = part.strip().partition("=")
        fields[name] = v.strip('"')
    ha1 = hashlib.md5(f"{user}:{REALM}:{password}".encode()).hexdigest()
    ha2 = hashlib.md5(f"{method}:{fields.get('uri', '')}".encode()).hexdigest()
    if "qop" in fields:
        want = hashlib.md5(f"{ha1}:{NONCE}:{fields['nc']}:{fields['cnonce']}:auth:{ha2}".encode()).hexdigest()
    else:
        want = hashlib.md5(f"{ha1}:{NONCE}:{ha2}".encode()).hexdigest()
    return fields.get("username") == user and fields.get("response") == want


def main():
    port, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    seen = {"requests": [], "first_announce_auth": None, "digest_ok": [], "setup_sessions": [],
            "record_session": None, "sdp": "", "rtp_channels": {}}
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", port))
    server.listen(1)
    server.settimeout(120)
    conn, _ = server.accept()
    conn.settimeout(30)
    buf = b""
    announces = 0
    try:
        while True:
            first, headers, body, buf = read_request(conn, buf)
            method, target = first.split(" ")[0], first.split(" ")[1]
            seen["requests"].append(method)
            cseq = headers.get("cseq", "0")
            auth = headers.get("authorization")
            if method == "ANNOUNCE":
                announces += 1
                if announces == 1:
                    seen["first_announce_auth"] = auth
                    conn.sendall(f"RTSP/1.0 401 Unauthorized\r\nCSeq: {cseq}\r\nWWW-Authenticate: Basic "
                                 f"realm=\"{REALM}\"\r\nWWW-Authenticate: Digest realm=\"{REALM}\", "
                                 f"nonce=\"{NONCE}\"\r\n\r\n".encode())
                    continue
                seen["sdp"] = body.decode("latin-1")
            seen["digest_ok"].append(digest_ok(auth or "", method, user, password))
            if method == "SETUP":
                seen["setup_sessions"].append(headers.get("session"))
                transport = headers.get("transport", "")
                conn.sendall(f"RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\nSession: srv-abc;timeout=60\r\n"
                             f"Transport: {transport}\r\n\r\n".encode())
                continue
            if method == "RECORD":
                seen["record_session"] = headers.get("session")
                conn.sendall(f"RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\nSession: srv-abc\r\n\r\n".encode())
                break
            conn.sendall(f"RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\n\r\n".encode())
        # Interleaved RTP: "$", channel, 16-bit length, then an RTP header.
        frames = 0
        while frames < 200:
            while len(buf) < 4:
                data = conn.recv(65536)
                if not data:
                    raise EOFError
                buf += data
            if buf[0:1] != b"$":
                seen["bad_frame"] = buf[:16].hex()
                break
            length = int.from_bytes(buf[2:4], "big")
            while len(buf) < 4 + length:
                data = conn.recv(65536)
                if not data:
                    raise EOFError
                buf += data
            channel = buf[1]
            packet = buf[4:4 + length]
            buf = buf[4 + length:]
            if len(packet) >= 12 and packet[0] >> 6 == 2:
                key = f"{channel}/{packet[1] & 0x7F}"
                seen["rtp_channels"].setdefault(key, 0)
                seen["rtp_channels"][key] += 1
            frames += 1
    except (EOFError, socket.timeout) as error:
        seen["ended"] = str(type(error).__name__)
    print(json.dumps(seen))


if __name__ == "__main__":
    main()
