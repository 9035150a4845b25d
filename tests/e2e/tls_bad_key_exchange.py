#!/usr/bin/python3
"""TLS 1.0 (AES128-SHA) client handshakes with chosen client key exchanges,
made with python3-cryptography, against a server on loopback.

usage: tls_bad_key_exchange.py PORT
One line per case: "<case> <answer>", the answer being "FINISHED" when the
server's change cipher spec and a Finished that verifies came back,
"ALERT <level> <description>" for an alert, "EARLY ..." when the server
answered before the client's Finished was sent, "CLOSED" when it closed.
"""
import hashlib
import hmac
import os
import select
import socket
import struct
import sys

from cryptography import x509
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

VERSION = b"\x03\x01"


def p_hash(digest, secret, seed, size):
    out, a = b"", seed
    while len(out) < size:
        a = hmac.new(secret, a, digest).digest()
        out += hmac.new(secret, a + seed, digest).digest()
    return out[:size]


def prf(secret, label, seed, size):
    half = (len(secret) + 1) // 2
    md5 = p_hash(hashlib.md5, secret[:half], label + seed, size)
    sha = p_hash(hashlib.sha1, secret[len(secret) - half:], label + seed, size)
    return bytes(x ^ y for x, y in zip(md5, sha))


def read_exactly(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_record(sock):
    header = read_exactly(sock, 5)
    if header is None:
        return None, None
    body = read_exactly(sock, struct.unpack(">H", header[3:5])[0])
    return header[0], body


def handshake_message(kind, body):
    return bytes([kind]) + struct.pack(">I", len(body))[1:] + body


def record(kind, body):
    return bytes([kind]) + VERSION + struct.pack(">H", len(body)) + body


def answer(kind, body):
    if kind is None:
        return "CLOSED"
    if kind == 21 and body and len(body) >= 2:
        return "ALERT %d %d" % (body[0], body[1])
    return "RECORD %d" % kind


def run_case(port, case):
    with socket.create_connection(("127.0.0.1", port), timeout=60) as sock:
        client_random = os.urandom(32)
        hello = handshake_message(1, VERSION + client_random + b"\x00" + struct.pack(">HH", 2, 0x002F) + b"\x01\x00")
        transcript = hello
        sock.sendall(record(22, hello))
        pending, messages = b"", []
        while not messages or messages[-1][0] != 14:
            kind, body = read_record(sock)
            if kind != 22:
                return "NOHELLO " + answer(kind, body)
            pending += body
            while len(pending) >= 4 and len(pending) >= 4 + struct.unpack(">I", b"\x00" + pending[1:4])[0]:
                size = 4 + struct.unpack(">I", b"\x00" + pending[1:4])[0]
                messages.append((pending[0], pending[4:size]))
                transcript += pending[:size]
                pending = pending[size:]
        server_random = next(body for kind, body in messages if kind == 2)[2:34]
        certificates = next(body for kind, body in messages if kind == 11)
        first = struct.unpack(">I", b"\x00" + certificates[3:6])[0]
        public_key = x509.load_der_x509_certificate(certificates[6:6 + first]).public_key()
        numbers = public_key.public_numbers()
        k = (public_key.key_size + 7) // 8

        secret = VERSION + os.urandom(46)
        if case == "bad-padding":
            # Block type 1 instead of 2, the secret where it belongs.
            block = b"\x00\x01" + b"\xff" * (k - 51) + b"\x00" + secret
            ciphertext = pow(int.from_bytes(block, "big"), numbers.e, numbers.n).to_bytes(k, "big")
        elif case == "wrong-length":
            ciphertext = public_key.encrypt(secret, padding.PKCS1v15())[:-1]
        elif case == "secret-47":
            ciphertext = public_key.encrypt(secret[:47], padding.PKCS1v15())
        else:
            ciphertext = public_key.encrypt(secret, padding.PKCS1v15())
        exchange = handshake_message(16, struct.pack(">H", len(ciphertext)) + ciphertext)
        transcript += exchange

        master = prf(secret, b"master secret", client_random + server_random, 48)
        block = prf(master, b"key expansion", server_random + client_random, 2 * (20 + 16 + 16))
        client_mac, server_mac = block[0:20], block[20:40]
        client_key, server_key = block[40:56], block[56:72]
        client_iv, server_iv = block[72:88], block[88:104]

        def hashes(data):
            return hashlib.md5(data).digest() + hashlib.sha1(data).digest()

        verify = prf(master, b"client finished", hashes(transcript), 12)
        if case == "wrong-finished":
            verify = bytes([verify[0] ^ 1]) + verify[1:]
        finished = handshake_message(20, verify)
        mac = hmac.new(client_mac, b"\x00" * 8 + b"\x16" + VERSION + struct.pack(">H", len(finished)) + finished,
                       hashlib.sha1).digest()
        plain = finished + mac
        pad = 15 - len(plain) % 16
        plain += bytes([pad]) * (pad + 1)
        encryptor = Cipher(algorithms.AES(client_key), modes.CBC(client_iv)).encryptor()
        sealed = encryptor.update(plain) + encryptor.finalize()

        sock.sendall(record(22, exchange) + record(20, b"\x01"))
        # Nothing may come back before the Finished: every fault looks the same.
        readable, _, _ = select.select([sock], [], [], 1.0)
        if readable:
            return "EARLY " + answer(*read_record(sock))
        sock.sendall(record(22, sealed))
        kind, body = read_record(sock)
        if kind != 20:
            return answer(kind, body)
        kind, body = read_record(sock)
        if kind != 22:
            return "AFTERCCS " + answer(kind, body)
        decryptor = Cipher(algorithms.AES(server_key), modes.CBC(server_iv)).decryptor()
        opened = decryptor.update(body) + decryptor.finalize()
        opened = opened[:len(opened) - opened[-1] - 1]
        expected = handshake_message(20, prf(master, b"server finished", hashes(transcript + finished), 12))
        mac = hmac.new(server_mac, b"\x00" * 8 + b"\x16" + VERSION + struct.pack(">H", len(expected)) + expected,
                       hashlib.sha1).digest()
        return "FINISHED" if opened == expected + mac else "BADFINISHED"


def main():
    port = int(sys.argv[1])
    for case in ("good", "bad-padding", "wrong-length", "secret-47", "wrong-finished"):
        try:
            result = run_case(port, case)
        except (OSError, ValueError) as error:
            result = "ERROR %s" % error
        print("%s %s" % (case, result), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
