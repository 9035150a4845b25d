#!/usr/bin/python3
"""The messaging chunks two units exchanged, read back from a capture.

Usage:
  unit_messages.py messages FOLLOW_FILE
      FOLLOW_FILE is tshark's "-q -z follow,tls,raw,N" output of a decrypted
      TLS conversation. Prints one line per chunk: "C " (client to server) or
      "S " (back), then the message's kind: the vrx:Type of a maintenance
      message, else the name of the message's element. A chunk that cannot be
      read prints "? " and its first bytes, and ends that direction.
  unit_messages.py stream FIELDS_FILE SERVER_PORT SEGMENTS_FILE
      FIELDS_FILE holds tshark's "-T fields -e udp.srcport -e udp.dstport
      -e udp.payload" lines of a loss-less stream. Writes the payloads of its data
      packets once each, in sequence order per direction and in capture order
      between the directions, as tls_capture.py segments ("C <hex>" from the
      client, "S <hex>" from the server). A client that opened the stream
      again starts its serials again in a new session: only the session that
      carried the most packets in order is written. Prints each session's
      counts, then the number of packets taken.
"""
import re
import struct
import sys
import zlib

CHUNK_HEADER = 8  # 0x01, three bytes, the body's length (little-endian 32 bits)
STREAM_MAGIC = b"VRX"
STREAM_DATA = 0x2C
STREAM_HEADER = 12  # magic, type, version, session, sequence (LE 32), length (LE 16)
STREAM_SESSION_AT = 5


def message_kind(text):
    root = re.search(r"<vrx:Message[^>]*>\s*<vrx:(\w+)", text)
    if not root:
        return "unknown"
    if root.group(1) == "MaintenanceMessage":
        kind = re.search(r'<vrx:MaintenanceMessage[^>]*vrx:Type="([^"]*)"', text)
        if kind:
            return kind.group(1)
    return root.group(1)


def chunks(data):
    at = 0
    while at + CHUNK_HEADER <= len(data):
        if data[at] != 0x01:
            yield "? " + data[at:at + 16].hex()
            return
        (length,) = struct.unpack_from("<I", data, at + 4)
        body = data[at + CHUNK_HEADER:at + CHUNK_HEADER + length]
        if len(body) < length:
            return  # the capture ended inside it
        at += CHUNK_HEADER + length
        try:
            text = zlib.decompress(body) if body[:1] == b"\x78" else body
        except zlib.error:
            yield "? " + body[:16].hex()
            return
        yield message_kind(text.decode("utf-8", "replace"))


def print_messages(follow_file):
    sides = {"C": bytearray(), "S": bytearray()}
    order = []
    for line in open(follow_file):
        if not line.strip() or line.startswith("=") or ":" in line:
            continue
        side = "S" if line.startswith("\t") else "C"
        try:
            sides[side] += bytes.fromhex(line.strip())
        except ValueError:
            continue
        if side not in order:
            order.append(side)
    for side in order:
        for kind in chunks(bytes(sides[side])):
            print(side, kind)


def write_segments(fields_file, server_port, segments_file):
    sessions = {}  # session -> (segments in order, {side: expected}, {side: pending})
    for line in open(fields_file):
        parts = line.split()
        if len(parts) != 3:
            continue
        packet = bytes.fromhex(parts[2])
        if len(packet) < STREAM_HEADER or packet[:3] != STREAM_MAGIC or packet[3] != STREAM_DATA:
            continue
        session = packet[STREAM_SESSION_AT]
        (sequence,) = struct.unpack_from("<I", packet, 6)
        (length,) = struct.unpack_from("<H", packet, 10)
        payload = packet[STREAM_HEADER:STREAM_HEADER + length]
        side = "C" if int(parts[1]) == server_port else "S"
        segments, expected, pending = sessions.setdefault(session, ([], {"C": 0, "S": 0}, {"C": {}, "S": {}}))
        if sequence < expected[side]:
            continue  # sent again
        pending[side][sequence] = payload
        while expected[side] in pending[side]:
            segments.append(side + " " + pending[side].pop(expected[side]).hex())
            expected[side] += 1
    for session, (segments, _, pending) in sessions.items():
        waiting = sum(len(p) for p in pending.values())
        print("session %d: %d in order, %d waiting" % (session, len(segments), waiting))
    best = max(sessions.values(), key=lambda entry: len(entry[0]), default=([], None, None))[0]
    with open(segments_file, "w") as out:
        for segment in best:
            out.write(segment + "\n")
    print(len(best))


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "messages":
        print_messages(sys.argv[2])
    elif len(sys.argv) == 5 and sys.argv[1] == "stream":
        write_segments(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
