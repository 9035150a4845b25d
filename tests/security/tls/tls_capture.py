#!/usr/bin/python3
"""Writes a TLS conversation as a pcap file of one TCP connection between
127.0.0.1:40000 (client) and 127.0.0.1:4433 (server), for tshark to read.

Usage: tls_capture.py SEGMENTS_FILE PCAP_FILE
Each line of SEGMENTS_FILE is "C <hex>" (client to server) or "S <hex>".
"""
import struct
import sys


def packet(src_port, dst_port, seq, ack, flags, payload):
    tcp = struct.pack(">HHIIBBHHH", src_port, dst_port, seq, ack, 5 << 4, flags, 65535, 0, 0)
    total = 20 + len(tcp) + len(payload)
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, total, 0, 0x4000, 64, 6, 0,
                     bytes([127, 0, 0, 1]), bytes([127, 0, 0, 1]))
    eth = b"\x00" * 12 + b"\x08\x00"
    return eth + ip + tcp + payload


def main():
    segments = []
    for line in open(sys.argv[1]):
        side, data = line.split()
        segments.append((side == "C", bytes.fromhex(data)))
    seq = {True: 1000, False: 5000}
    frames = []
    # The connection's opening, so that the dissector follows the stream.
    frames.append(packet(40000, 4433, seq[True] - 1, 0, 0x02, b""))
    frames.append(packet(4433, 40000, seq[False] - 1, seq[True], 0x12, b""))
    frames.append(packet(40000, 4433, seq[True], seq[False], 0x10, b""))
    for to_server, data in segments:
        for i in range(0, len(data), 1400):
            chunk = data[i:i + 1400]
            ports = (40000, 4433) if to_server else (4433, 40000)
            frames.append(packet(ports[0], ports[1], seq[to_server], seq[not to_server], 0x18, chunk))
            seq[to_server] += len(chunk)
    with open(sys.argv[2], "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for n, frame in enumerate(frames):
            f.write(struct.pack("<IIII", 1700000000 + n, 0, len(frame), len(frame)))
            f.write(frame)


if __name__ == "__main__":
    main()
