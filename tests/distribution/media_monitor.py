#!/usr/bin/python3
"""A monitor peer of the messaging protocol's binary format, written apart
from the unit's code.

Usage: media_monitor.py PORT NAMESPACE_URI USER PASSWORD OUTPUT [ACTION...]

Connects to 127.0.0.1:PORT and speaks in binary chunks (01 2A 53 E8, the
body length as 32-bit little-endian, the body). It logs in as USER, says
"Ready", then does each ACTION in turn:

  @MSG=TEXT   sends the children TEXT as one more message;
  @BIN=HEX    sends the bytes (a binary packet) as one chunk;
  @WAIT=PATH  sends a "Test Message", then keeps receiving until the file
              PATH exists, sending an "Alive" every five seconds;
  @QUIT       closes the connection at once;
  @VIDEO=PATH from then on reads the chunks received and writes the access
              units of the video packets (type 1) of channel 0, rejoined
              from their fragments, to PATH: an H.264 stream a decoder reads,
              beginning at the first packet that holds parameter sets.

After the last action it sends a "Test Message", whose answer tells the
caller that everything before it was handled, and receives until the unit
closes the connection. Every byte received goes to OUTPUT as it arrives.
"""
import os
import socket
import struct
import sys
import time

CHUNK_MAGIC = b"\x01\x2A\x53\xE8"


def chunk(body):
    return CHUNK_MAGIC + struct.pack("<I", len(body)) + body


def message(namespace, children):
    return chunk(('<vrx:Message xmlns:vrx="%s">%s</vrx:Message>' % (namespace, children)).encode())


def maintenance(namespace, kind):
    return message(namespace, '<vrx:MaintenanceMessage vrx:Type="%s"/>' % kind)


# A media packet: "VRX", type, version; device ID, channel index, packet
# index, flags, payload length (32-bit little-endian each), timestamp
# (64-bit), the payload.
MEDIA_HEADER = struct.Struct("<3sBBIIIIIQ")
VIDEO_PACKET = 1
FIRST_FRAGMENT, LAST_FRAGMENT, PARAMETER_SETS = 0x01, 0x02, 0x10


class VideoWriter:
    """Cuts the received bytes into chunks and writes the access units of
    channel 0's video packets, rejoined from their fragments, to a file. A
    fragment out of turn drops the packet it belongs to; writing starts with
    the first packet that carries parameter sets."""

    def __init__(self, path):
        self.out = open(path, "wb")
        self.pending = b""
        self.packet = None  # the fragments so far of the packet being rejoined
        self.last_index = 0
        self.started = False

    def feed(self, data):
        self.pending += data
        while True:
            start = self.pending.find(CHUNK_MAGIC)
            if start < 0:
                self.pending = self.pending[-3:]
                return
            if len(self.pending) < start + 8:
                self.pending = self.pending[start:]
                return
            (length,) = struct.unpack_from("<I", self.pending, start + 4)
            if len(self.pending) < start + 8 + length:
                self.pending = self.pending[start:]
                return
            body = self.pending[start + 8:start + 8 + length]
            self.pending = self.pending[start + 8 + length:]
            self.media(body)

    def media(self, body):
        if len(body) < MEDIA_HEADER.size:
            return
        magic, kind, _, _, channel, index, flags, length, _ = MEDIA_HEADER.unpack_from(body)
        if magic != b"VRX" or kind != VIDEO_PACKET or channel != 0 or length != len(body) - MEDIA_HEADER.size:
            return
        payload = body[MEDIA_HEADER.size:]
        if flags & FIRST_FRAGMENT:
            self.packet = [flags, payload]
        elif self.packet is not None and index == self.last_index + 1:
            self.packet[1] += payload
        else:
            self.packet = None
        self.last_index = index
        if self.packet is not None and flags & LAST_FRAGMENT:
            first_flags, access_unit = self.packet
            self.packet = None
            self.started = self.started or bool(first_flags & PARAMETER_SETS)
            if self.started:
                self.out.write(access_unit)
                self.out.flush()


video = None


def receive(s, f):
    """One read into the output; False when the unit closed the connection."""
    try:
        data = s.recv(65536)
    except ConnectionResetError:
        return False
    if not data:
        return False
    f.write(data)
    f.flush()
    if video:
        video.feed(data)
    return True


# A unit drops a peer it has not heard for a minute; a waiting monitor says
# it is alive more often than that.
ALIVE_INTERVAL = 5.0


def wait_for(s, f, path, namespace):
    """Receives until the file exists, saying it is alive meanwhile; False
    when the connection ended first."""
    s.settimeout(0.01)
    last_said = time.monotonic()
    try:
        while not os.path.exists(path):
            if time.monotonic() - last_said >= ALIVE_INTERVAL:
                s.sendall(maintenance(namespace, "Alive"))
                last_said = time.monotonic()
            try:
                if not receive(s, f):
                    return False
            except socket.timeout:
                pass
    finally:
        s.settimeout(60)
    return True


def main():
    global video
    port, namespace, user, password, output = sys.argv[1:6]
    s = socket.create_connection(("127.0.0.1", int(port)), timeout=60)
    # A command and the test message after it leave at once, not a delayed
    # acknowledgement later.
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    with open(output, "wb") as f:
        s.sendall(message(namespace,
                          "<vrx:MonitorIdentification><vrx:UserName>%s</vrx:UserName>"
                          "<vrx:Password>%s</vrx:Password></vrx:MonitorIdentification>" % (user, password)))
        s.sendall(maintenance(namespace, "Ready"))
        for action in sys.argv[6:]:
            if action.startswith("@MSG="):
                s.sendall(message(namespace, action[len("@MSG="):]))
            elif action.startswith("@BIN="):
                s.sendall(chunk(bytes.fromhex(action[len("@BIN="):])))
            elif action.startswith("@WAIT="):
                s.sendall(maintenance(namespace, "Test Message"))
                if not wait_for(s, f, action[len("@WAIT="):], namespace):
                    s.close()
                    return
            elif action.startswith("@VIDEO="):
                video = VideoWriter(action[len("@VIDEO="):])
            elif action == "@QUIT":
                s.close()
                return
        s.sendall(maintenance(namespace, "Test Message"))
        while True:
            try:
                if not receive(s, f):
                    break
            except socket.timeout:
                break
    s.close()


if __name__ == "__main__":
    main()
