#!/usr/bin/python3
"""A peer of the messaging protocol written apart from the unit's code.

Usage: chunk_client.py PORT NAMESPACE_URI

Opens four TCP connections to 127.0.0.1:PORT, one after the other:
  1. a plain XML message, in one write;
  2. binary chunks, in one write: a zlib-compressed message, a binary video
     packet and a ping packet;
  3. the same as 1, cut into writes of 1 to 7 bytes;
  4. the same as 2, cut the same way.
Each connection is closed after its last byte. Prints one line per
connection with the bytes sent.
"""
import socket
import struct
import sys
import time
import zlib

CHUNK_TOKEN = b"\x01\x2a\x53\xe8"


def message(namespace, children):
    return ('<vrx:Message xmlns:vrx="%s">%s</vrx:Message>' % (namespace, children)).encode()


def chunk(body):
    return CHUNK_TOKEN + struct.pack("<I", len(body)) + body


def video_packet(device_id, packet_index, timestamp, payload):
    # "VRX", type 1, version 2; device ID, channel index, packet index,
    # flags, payload length (4 bytes each), timestamp (8), payload.
    return (b"VRX" + struct.pack("<BB", 1, 2) +
            struct.pack("<IIIIIQ", device_id, 0, packet_index, 0, len(payload), timestamp) + payload)


def ping_packet(token, payload):
    # "VRX", type 25, version 2; ping token, payload length, payload.
    return b"VRX" + struct.pack("<BBII", 25, 2, token, len(payload)) + payload


def send(port, data, small_writes):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if small_writes:
        position, step = 0, 1
        while position < len(data):
            s.sendall(data[position:position + step])
            position += step
            step = step % 7 + 1
            # Apart in time, so that the pieces arrive as separate segments.
            time.sleep(0.002)
    else:
        s.sendall(data)
    s.shutdown(socket.SHUT_WR)
    # Wait for the other side to close, so that nothing is cut short.
    while s.recv(4096):
        pass
    s.close()
    return len(data)


def main():
    port = int(sys.argv[1])
    namespace = sys.argv[2]
    xml_stream = message(namespace, '<vrx:CaptureDeviceEvent vrx:Type="Plain XML" vrx:Index="1"/>')
    compressed = zlib.compress(
        message(namespace, '<vrx:MonitorCommand vrx:Type="Compressed"/>') +
        message(namespace, '<vrx:MaintenanceMessage vrx:Type="Second"/>'))
    chunk_stream = (chunk(compressed) +
                    chunk(video_packet(4242, 17, 123456789012, b"frame-0001")) +
                    chunk(ping_packet(99, b"ping-data")))
    for name, data, small in (("xml", xml_stream, False), ("chunks", chunk_stream, False),
                              ("xml-split", xml_stream, True), ("chunks-split", chunk_stream, True)):
        print("%s %d" % (name, send(port, data, small)), flush=True)


if __name__ == "__main__":
    main()
