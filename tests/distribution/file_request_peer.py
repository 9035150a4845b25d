#!/usr/bin/python3
"""A monitor peer that fetches one stored file of the unit in binary file
blocks, written apart from the unit's code.

Usage: file_request_peer.py PORT NAMESPACE_URI USER PASSWORD CATEGORY DIRECTORY
                            NAME SIZE TOKEN OUTPUT [SECONDS [LOSE [REQUEST [MONITORS]]]]

Connects to 127.0.0.1:PORT in binary chunks (01 2A 53 E8, the body length as
32-bit little-endian, the body), logs in, says "Ready" and sends a "Request
File Content" maintenance message for the file (or, with REQUEST, that
message's children instead, such as a file content command, whose
acknowledgements then name the monitors of its chain: MONITORS, ids
separated by commas). Every file data packet (type 14, or type 15 with its
monitors, file size and device in front when a device's file content
command asked) whose CRC-32 matches its payload is kept and acknowledged
(type 37); after each blocks-sent notice (type 24, or 23 routed to a
monitor) the first missing offset is asked for again with a file request
packet (type 33, size 0: to the end).
When SIZE bytes are in (or an empty block at the end of an empty file came)
the file goes to OUTPUT and the peer exits 0; a file error packet (type 22)
or SECONDS (60 unless given) without the whole file exit 1. Blocks that come more than once are
counted on standard output as "duplicates N". LOSE, offsets joined by commas,
names blocks taken as lost the first time they come: neither kept nor
acknowledged, as when the path drops them (empty: none).
"""
import socket
import struct
import sys
import time
import zlib

CHUNK_MAGIC = b"\x01\x2A\x53\xE8"


def chunk(body):
    return CHUNK_MAGIC + struct.pack("<I", len(body)) + body


def message(namespace, children):
    return chunk(('<vrx:Message xmlns:vrx="%s">%s</vrx:Message>' % (namespace, children)).encode())


def packet(kind, fields):
    return chunk(b"VRX" + bytes([kind, 2]) + fields)


def main():
    port, namespace, user, password, category, directory, name, size, token, output = sys.argv[1:11]
    seconds = float(sys.argv[11]) if len(sys.argv) > 11 else 60.0
    lose = set(int(o) for o in sys.argv[12].split(",") if o) if len(sys.argv) > 12 else set()
    request = sys.argv[13] if len(sys.argv) > 13 and sys.argv[13] else None
    monitors = [int(m) for m in sys.argv[14].split(",")] if len(sys.argv) > 14 and sys.argv[14] else []
    chain = struct.pack("<I", len(monitors)) + b"".join(struct.pack("<I", m) for m in monitors)
    size = int(size)
    token = int(token)
    s = socket.create_connection(("127.0.0.1", int(port)), timeout=60)
    s.sendall(message(namespace,
                      "<vrx:MonitorIdentification><vrx:UserName>%s</vrx:UserName>"
                      "<vrx:Password>%s</vrx:Password></vrx:MonitorIdentification>" % (user, password)))
    s.sendall(message(namespace, '<vrx:MaintenanceMessage vrx:Type="Ready"/>'))
    if request is None:
        request = ('<vrx:MaintenanceMessage vrx:Type="Request File Content">'
                   "<vrx:Directory>%s</vrx:Directory><vrx:FileName>%s</vrx:FileName>"
                   "<vrx:Offset>0</vrx:Offset><vrx:Size>0</vrx:Size>"
                   "<vrx:ReceiveToken>%d</vrx:ReceiveToken>"
                   "<vrx:FileTransferCategory>%s</vrx:FileTransferCategory>"
                   "</vrx:MaintenanceMessage>" % (directory, name, token, category))
    s.sendall(message(namespace, request))
    blocks = {}
    duplicates = 0
    pending = b""
    deadline = time.monotonic() + seconds
    s.settimeout(0.5)

    def received():
        return sum(len(b) for b in blocks.values())

    def missing():
        offset = 0
        while offset in blocks and blocks[offset]:
            offset += len(blocks[offset])
        return offset

    done = False
    while not done and time.monotonic() < deadline:
        try:
            data = s.recv(1 << 20)
        except socket.timeout:
            continue
        if not data:
            break
        pending += data
        while True:
            at = pending.find(CHUNK_MAGIC)
            if at < 0 or len(pending) < at + 8:
                break
            length = struct.unpack_from("<I", pending, at + 4)[0]
            if len(pending) < at + 8 + length:
                break
            body = pending[at + 8:at + 8 + length]
            pending = pending[at + 8 + length:]
            if len(body) < 5 or body[:3] != b"VRX":
                continue
            kind = body[3]
            at = 5
            if kind in (15, 22, 23) and len(body) >= 9:
                # The monitors list first; a device block's file size and
                # device after it.
                at = 9 + 4 * struct.unpack_from("<I", body, 5)[0]
                if kind == 15:
                    at += 12
            if kind in (14, 15) and len(body) >= at + 20:
                got_token, offset, crc, payload_length = struct.unpack_from("<IQII", body, at)
                payload = body[at + 20:at + 20 + payload_length]
                if got_token != token or len(payload) != payload_length:
                    continue
                if (zlib.crc32(payload) & 0xFFFFFFFF) != crc:
                    continue
                if offset in lose and payload:
                    lose.discard(offset)
                    continue
                if offset in blocks:
                    duplicates += 1
                blocks[offset] = payload
                s.sendall(packet(37, chain + struct.pack("<IIQ", 0, token, offset)))
                if received() >= size and missing() >= size:
                    done = True
            elif kind in (23, 24) and len(body) >= at + 4:
                if struct.unpack_from("<I", body, at)[0] != token:
                    continue
                if received() >= size and missing() >= size:
                    done = True
                else:
                    s.sendall(packet(33, chain + struct.pack("<IIQQ", 0, token, missing(), 0)))
            elif kind == 22:
                print("file error")
                sys.exit(1)
    s.close()
    if not done:
        print("incomplete: %d of %d bytes" % (received(), size))
        sys.exit(1)
    with open(output, "wb") as f:
        for offset in sorted(blocks):
            f.write(blocks[offset])
    print("duplicates %d" % duplicates)
    sys.exit(0)


if __name__ == "__main__":
    main()
