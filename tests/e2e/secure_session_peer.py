#!/usr/bin/python3
"""A client of the unit's own secure packet session, written apart from the
unit's code from the protocol's tables: packets with the 0xCEED header
(big-endian fields), the four-packet handshake, RSA on Python integers with
the decimal chunk packing, the 1024-byte squaring keystream and the XOR
data packets with their 16-bit sums. Connects to 127.0.0.1:PORT, sends the
bytes of LOGIN_FILE as data and prints the handshake's packet types and the
decoded answer until a "vrx:" reply arrived or the unit closed.

Usage: secure_session_peer.py PORT LOGIN_FILE
"""
import os
import socket
import struct
import sys

HEADER = 16
T_REQUEST, T_CONFIRMED, T_KEY_REQUEST, T_KEY_CONFIRM, T_DATA = 1, 2, 3, 4, 129


def packet(ptype, payload=b"", checksum=0, flags=0):
    length = HEADER + len(payload) + 1
    return (struct.pack(">HBIHH3sH", 0xCEED, 1, length, checksum, flags, b"\0\0\0", ptype)
            + payload + b"\0")


def read_exact(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise EOFError("closed")
        data += chunk
    return data


def read_packet(sock):
    head = read_exact(sock, 8)
    length = struct.unpack(">I", head[3:7])[0]
    rest = read_exact(sock, length - 8)
    whole = head + rest
    _, version, _, checksum, flags, _, ptype = struct.unpack(">HBIHH3sH", whole[:HEADER])
    return version, ptype, checksum, flags, whole[HEADER:length - 1]


def text_of(payload):
    return payload.split(b"\0", 1)[0].decode("ascii")


def pack_chunk(data):
    # "1", then the units, tens and hundreds digits of the last byte down to the first.
    digits = "1" + "".join(str(b).zfill(3)[::-1] for b in reversed(data))
    return int(digits)


def rsa_encrypt(text, modulus, exponent):
    chunk = (len(str(modulus)) - 2) // 3
    out = ""
    for i in range(0, len(text), chunk):
        out += str(pow(pack_chunk(text[i:i + chunk]), exponent, modulus)) + " "
    return out


def keystream(length, seed, modulus):
    x = seed
    stream = []
    for _ in range(length):
        x = x * x % modulus
        stream.append((x % 1000) % 256)
    return stream


class Cipher:
    def __init__(self, stream):
        self.stream = stream
        self.send_pos = 0
        self.recv_pos = 0
        self.count = 0

    def encode(self, data):
        flags = 1 if self.send_pos == 0 else 0
        out = bytearray()
        for b in data:
            out.append(b ^ self.stream[self.send_pos])
            self.send_pos = (self.send_pos + 1) % len(self.stream)
        if self.count % 8 == 0:
            self.send_pos = 0
        self.count = (self.count + 1) % 256
        return packet(T_DATA, bytes(out), sum(data) % 65536, flags)

    def decode(self, payload, flags):
        if flags & 1:
            self.recv_pos = 0
        out = bytearray()
        for b in payload:
            out.append(b ^ self.stream[self.recv_pos])
            self.recv_pos = (self.recv_pos + 1) % len(self.stream)
        return bytes(out)


def main():
    port, login_file = int(sys.argv[1]), sys.argv[2]
    with socket.create_connection(("127.0.0.1", port), timeout=60) as sock:
        types = []
        sock.sendall(packet(T_REQUEST))
        types.append(T_REQUEST)
        _, ptype, _, _, payload = read_packet(sock)
        types.append(ptype)
        modulus_text, exponent_text = text_of(payload).split(" ", 1)
        modulus, exponent = int(modulus_text), int(exponent_text)
        t = int.from_bytes(os.urandom(4), "little")
        seed = ((~t) & 0x7FF) | 0x1000
        stream_modulus = (t & 0xFFF) | 0x20000
        plain = ("1024 %d %d" % (seed, stream_modulus)).encode("ascii")
        sock.sendall(packet(T_KEY_CONFIRM, rsa_encrypt(plain, modulus, exponent).encode("ascii") + b"\0"))
        types.append(T_KEY_CONFIRM)
        _, ptype, _, _, _ = read_packet(sock)
        types.append(ptype)
        print("HANDSHAKE", " ".join(str(x) for x in types), "MODULUS-DIGITS", len(modulus_text), flush=True)
        cipher = Cipher(keystream(1024, seed, stream_modulus))
        sock.sendall(cipher.encode(open(login_file, "rb").read()))
        received = b""
        sums_ok = True
        sock.settimeout(20)
        while b"Test Message Received" not in received:
            try:
                _, ptype, checksum, flags, payload = read_packet(sock)
            except (EOFError, socket.timeout):
                break
            if ptype != T_DATA:
                continue
            data = cipher.decode(payload, flags)
            if checksum not in (0, sum(data) % 65536):
                sums_ok = False
            received += data
        print("CHECKSUMS", "OK" if sums_ok else "FAILED", flush=True)
        sys.stdout.write(received.decode("utf-8", "replace"))


if __name__ == "__main__":
    main()
