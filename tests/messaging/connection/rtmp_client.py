#!/usr/bin/python3
"""A player of plain sockets for the RTMP conversation test.

Usage: rtmp_client.py PORT

Runs the simple handshake with the unit on 127.0.0.1, then checks what the
unit sends byte for byte: the control messages that answer connect, a
3000-byte video message chunked at the default 128 bytes (24 chunks, 23
one-byte format-3 headers) and, after play raised the unit's chunk size to
1048576, in one chunk. It also raises its own chunk size to 4096 and sends
a command of more than 10000 bytes in 4096-byte chunks, which the unit must
read as one message to answer it. Prints one line per step passed; exits
non-zero with the reason on the first difference.
"""
import os
import socket
import struct
import sys

MEDIA_LENGTH = 3000


def fail(text):
    sys.stderr.write(text + "\n")
    sys.exit(1)


def recv_exact(sock, count):
    data = b""
    while len(data) < count:
        piece = sock.recv(count - len(data))
        if not piece:
            fail("connection closed after %d of %d bytes" % (len(data), count))
        data += piece
    return data


# ---- AMF0 ----------------------------------------------------------------------------------------

def amf_string(text):
    data = text.encode()
    return b"\x02" + struct.pack(">H", len(data)) + data


def amf_number(value):
    return b"\x00" + struct.pack(">d", value)


def amf_object(pairs):
    out = b"\x03"
    for name, encoded in pairs:
        out += struct.pack(">H", len(name)) + name.encode() + encoded
    return out + b"\x00\x00\x09"


def amf_decode(data, pos=0):
    marker = data[pos]
    pos += 1
    if marker == 0:
        return struct.unpack(">d", data[pos:pos + 8])[0], pos + 8
    if marker == 1:
        return data[pos] != 0, pos + 1
    if marker == 2:
        length = struct.unpack(">H", data[pos:pos + 2])[0]
        return data[pos + 2:pos + 2 + length].decode(), pos + 2 + length
    if marker in (3, 8):
        if marker == 8:
            pos += 4
        result = {}
        while True:
            length = struct.unpack(">H", data[pos:pos + 2])[0]
            name = data[pos + 2:pos + 2 + length].decode()
            pos += 2 + length
            if data[pos] == 9:
                return result, pos + 1
            result[name], pos = amf_decode(data, pos)
    if marker in (5, 6):
        return None, pos
    fail("unexpected AMF0 marker %d" % marker)


def amf_decode_all(data):
    values, pos = [], 0
    while pos < len(data):
        value, pos = amf_decode(data, pos)
        values.append(value)
    return values


# ---- Chunks --------------------------------------------------------------------------------------

def chunked(chunk_stream, msg_type, msg_stream, payload, chunk_size=128):
    out = struct.pack(">B", chunk_stream) + b"\x00\x00\x00" + struct.pack(">I", len(payload))[1:]
    out += struct.pack("<BI", msg_type, msg_stream)
    for pos in range(0, len(payload), chunk_size):
        if pos:
            out += struct.pack(">B", 0xC0 | chunk_stream)
        out += payload[pos:pos + chunk_size]
    return out


def read_message(sock, chunk_size):
    """One message of the unit: a format-0 header, then format-3 chunks.
    Returns (chunk stream, type, message stream, payload, chunks, raw bytes)."""
    raw = recv_exact(sock, 12)
    if raw[0] >> 6 != 0:
        fail("expected a full header, got %02x" % raw[0])
    chunk_stream = raw[0] & 0x3F
    length = struct.unpack(">I", b"\x00" + raw[4:7])[0]
    msg_type = raw[7]
    msg_stream = struct.unpack("<I", raw[8:12])[0]
    payload = b""
    chunks = 1
    while len(payload) < length:
        if payload:
            header = recv_exact(sock, 1)
            if header[0] != 0xC0 | chunk_stream:
                fail("expected a format-3 header for %d, got %02x" % (chunk_stream, header[0]))
            raw += header
            chunks += 1
        piece = recv_exact(sock, min(chunk_size, length - len(payload)))
        raw += piece
        payload += piece
    return chunk_stream, msg_type, msg_stream, payload, chunks, raw


def expect_bytes(sock, expected, what):
    got = recv_exact(sock, len(expected))
    if got != expected:
        fail("%s: expected %s, got %s" % (what, expected.hex(), got.hex()))


def expect_command(sock, chunk_size, name, what):
    _, msg_type, _, payload, _, _ = read_message(sock, chunk_size)
    if msg_type not in (18, 20):
        fail("%s: expected a command, got type %d" % (what, msg_type))
    values = amf_decode_all(payload)
    if values[0] != name:
        fail("%s: expected %s, got %r" % (what, name, values))
    return values


def expect_media(sock, chunk_size, chunks, what):
    _, msg_type, _, payload, got_chunks, raw = read_message(sock, chunk_size)
    media = bytes([0x17] + [i % 251 for i in range(1, MEDIA_LENGTH)])
    if msg_type != 9 or payload != media:
        fail("%s: the media differs (type %d, %d bytes)" % (what, msg_type, len(payload)))
    if got_chunks != chunks or len(raw) != 12 + MEDIA_LENGTH + chunks - 1:
        fail("%s: %d chunks in %d bytes" % (what, got_chunks, len(raw)))


def control(msg_type, body):
    return bytes([2, 0, 0, 0, 0, 0, len(body), msg_type, 0, 0, 0, 0]) + body


def main():
    port = int(sys.argv[1])
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)

    c1 = struct.pack(">II", 1234, 0) + os.urandom(1528)
    sock.sendall(b"\x03" + c1)
    s0 = recv_exact(sock, 1)
    s1 = recv_exact(sock, 1536)
    s2 = recv_exact(sock, 1536)
    if s0 != b"\x03" or s1[4:8] != b"\x00" * 4 or s2[:4] != c1[:4] or s2[8:] != c1[8:]:
        fail("handshake differs")
    sock.sendall(s1)
    print("handshake", flush=True)

    url = "rtmp://127.0.0.1:%d/live" % port
    connect = amf_string("connect") + amf_number(1) + amf_object(
        [("app", amf_string("live")), ("tcUrl", amf_string(url))])
    sock.sendall(chunked(3, 20, 0, connect))
    expect_bytes(sock, control(5, bytes.fromhex("001312d0")), "window acknowledgement size")
    expect_bytes(sock, control(6, bytes.fromhex("001312d002")), "peer bandwidth")
    expect_bytes(sock, control(4, bytes.fromhex("000000000000")), "stream begin 0")
    values = expect_command(sock, 128, "_result", "connect")
    if values[3].get("code") != "NetConnection.Connect.Success":
        fail("connect: %r" % values)
    print("connect answered", flush=True)

    sock.sendall(chunked(3, 20, 0, amf_string("testMedia") + amf_number(2) + b"\x05"))
    expect_media(sock, 128, 24, "media at 128")
    print("media at 128: 24 chunks", flush=True)

    # From now on this player's chunks carry 4096 bytes.
    sock.sendall(chunked(2, 1, 0, struct.pack(">I", 4096)))
    create = amf_string("createStream") + amf_number(3) + b"\x05" + amf_string("a" * 10000)
    sock.sendall(chunked(3, 20, 0, create, 4096))
    values = expect_command(sock, 128, "_result", "createStream")
    if values[1] != 3 or values[3] != 1:
        fail("createStream: %r" % values)
    print("createStream at %d answered" % 4096, flush=True)

    play = amf_string("play") + amf_number(4) + b"\x05" + amf_string("x")
    sock.sendall(chunked(8, 20, 1, play, 4096))
    expect_bytes(sock, control(1, struct.pack(">I", 1048576)), "chunk size")
    expect_bytes(sock, control(4, bytes.fromhex("000000000001")), "stream begin 1")
    chunk_size = 1048576
    values = expect_command(sock, chunk_size, "onStatus", "play reset")
    if values[3].get("code") != "NetStream.Play.Reset":
        fail("play reset: %r" % values)
    values = expect_command(sock, chunk_size, "onStatus", "play start")
    if values[3].get("code") != "NetStream.Play.Start":
        fail("play start: %r" % values)
    expect_command(sock, chunk_size, "|RtmpSampleAccess", "sample access")
    expect_command(sock, chunk_size, "onStatus", "data start")
    expect_bytes(sock, control(4, bytes.fromhex("002000000001")), "buffer ready 1")
    print("play answered", flush=True)
    expect_media(sock, chunk_size, 1, "media at 1048576")
    print("media at 1048576: 1 chunk", flush=True)
    sock.close()


if __name__ == "__main__":
    main()
