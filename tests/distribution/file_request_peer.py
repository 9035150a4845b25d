#!/usr/bin/python3
"""A monitor peer that fetches one stored file of the unit in binary file
blocks, written apart from the unit's code.

Usage: file_request_peer.py PORT NAMESPACE_URI USER PASSWORD CATEGORY DIRECTORY
                            NAME SIZE TOKEN OUTPUT [SECONDS [LOSE [REQUEST [MONITORS [DEVICE]]]]]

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
packet (type 33, size 0: to the end), and so after a second in which
nothing of the transfer came (the request itself while nothing came yet).
When SIZE bytes are in (or an empty block at the end of an empty file came)
the file goes to OUTPUT and the peer exits 0; a file error packet (type 22)
or SECONDS (60 unless given) without the whole file exit 1. Blocks that come more than once are
counted on standard output as "duplicates N". LOSE, offsets joined by commas,
names blocks taken as lost the first time they come: neither kept nor
acknowledged, as when the path drops them (empty: none).

A transfer opened by a device command comes as relayed file data (type 15),
relayed blocks-sent notices (23) and relayed errors (22), each with the
monitors chain left for this peer; they are taken as 14, 24 and 22 are.
With DEVICE the file is that device's, reached through the server the peer
is connected to: the request is a "Request File Content" device command for
it, and acknowledgements and requests name the device.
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
    device = int(sys.argv[15]) if len(sys.argv) > 15 and sys.argv[15] else 0
    size = int(size)
    token = int(token)
    s = socket.create_connection(("127.0.0.1", int(port)), timeout=60)
    s.sendall(message(namespace,
                      "<vrx:MonitorIdentification><vrx:UserName>%s</vrx:UserName>"
                      "<vrx:Password>%s</vrx:Password></vrx:MonitorIdentification>" % (user, password)))
    s.sendall(message(namespace, '<vrx:MaintenanceMessage vrx:Type="Ready"/>'))
    if request is None and device:
        request = ('<vrx:CaptureDeviceCommand vrx:Type="Request File Content" vrx:DeviceID="%d">'
                   "<vrx:MachineRole>Device</vrx:MachineRole>"
                   "<vrx:StorageSource>%s</vrx:StorageSource>"
                   "<vrx:Directory>%s</vrx:Directory><vrx:Name>%s</vrx:Name>"
                   "<vrx:Position>0</vrx:Position><vrx:Size>0</vrx:Size>"
                   "<vrx:ReceiveToken>%d</vrx:ReceiveToken>"
                   "</vrx:CaptureDeviceCommand>" % (device, category, directory, name, token))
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
    start = 0
    deadline = time.monotonic() + seconds
    s.settimeout(0.5)

    # Running figures: the bytes held and the end of the run held from 0
    # (a file of many blocks must not cost a walk per block).
    held = [0, 0]

    def received():
        return held[0]

    def missing():
        while held[1] in blocks and blocks[held[1]]:
            held[1] += len(blocks[held[1]])
        return held[1]

    # A second of silence on the transfer: the request (nothing came yet)
    # or the first missing offset is asked for again, as a download agent's
    # activity check does, since any datagram of a lossy path may be lost.
    heard = [False, time.monotonic()]

    def ask_again_after_silence():
        if time.monotonic() - heard[1] < 1.0:
            return
        heard[1] = time.monotonic()
        if not heard[0]:
            s.sendall(message(namespace, request))
        else:
            s.sendall(packet(33, chain + struct.pack("<IIQQ", device, token, missing(), 0)))

    done = False
    while not done and time.monotonic() < deadline:
        ask_again_after_silence()
        try:
            data = s.recv(1 << 20)
        except socket.timeout:
            continue
        if not data:
            break
        pending = pending[start:] + data
        start = 0
        while True:
            at = pending.find(CHUNK_MAGIC, start)
            if at < 0 or len(pending) < at + 8:
                break
            length = struct.unpack_from("<I", pending, at + 4)[0]
            if len(pending) < at + 8 + length:
                break
            body = pending[at + 8:at + 8 + length]
            start = at + 8 + length
            if len(body) < 5 or body[:3] != b"VRX":
                continue
            kind = body[3]
            got_token = None
            if kind in (15, 22, 23) and len(body) >= 9:
                # Relayed: the chain the server left, then the fields.
                hops = struct.unpack_from("<I", body, 5)[0]
                at = 9 + 4 * hops
                if kind == 15 and len(body) >= at + 32:
                    _, got_device, got_token, offset, crc, payload_length = struct.unpack_from("<QIIQII", body, at)
                    payload = body[at + 32:at + 32 + payload_length]
                    if device and got_device != device:
                        continue
                    kind = 14
                elif kind in (22, 23) and len(body) >= at + 8:
                    got_token, got_device = struct.unpack_from("<II", body, at)
                    if got_token != token or (device and got_device != device):
                        continue
                    kind = 24 if kind == 23 else 22
                else:
                    continue
            elif kind == 14 and len(body) >= 25:
                got_token, offset, crc, payload_length = struct.unpack_from("<IQII", body, 5)
                payload = body[25:25 + payload_length]
            elif kind == 24 and len(body) >= 9:
                got_token = struct.unpack_from("<I", body, 5)[0]
            if kind in (14, 24) and got_token == token:
                heard[0], heard[1] = True, time.monotonic()
            if kind == 14 and len(body) >= 25:
                if got_token != token or len(payload) != payload_length:
                    continue
                if (zlib.crc32(payload) & 0xFFFFFFFF) != crc:
                    continue
                if offset in lose and payload:
                    lose.discard(offset)
                    continue
                if offset in blocks:
                    duplicates += 1
                held[0] += len(payload) - len(blocks.get(offset, b""))
                blocks[offset] = payload
                s.sendall(packet(37, chain + struct.pack("<IIQ", device, token, offset)))
                if received() >= size and missing() >= size:
                    done = True
            elif kind == 24 and len(body) >= 9:
                if got_token != token:
                    continue
                if received() >= size and missing() >= size:
                    done = True
                else:
                    s.sendall(packet(33, chain + struct.pack("<IIQQ", device, token, missing(), 0)))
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
