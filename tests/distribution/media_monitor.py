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
              PATH exists;
  @QUIT       closes the connection at once.

After the last action it sends a "Test Message", whose answer tells the
caller that everything before it was handled, and receives until the unit
closes the connection. Every byte received goes to OUTPUT as it arrives.
"""
import os
import socket
import struct
import sys

CHUNK_MAGIC = b"\x01\x2A\x53\xE8"


def chunk(body):
    return CHUNK_MAGIC + struct.pack("<I", len(body)) + body


def message(namespace, children):
    return chunk(('<vrx:Message xmlns:vrx="%s">%s</vrx:Message>' % (namespace, children)).encode())


def maintenance(namespace, kind):
    return message(namespace, '<vrx:MaintenanceMessage vrx:Type="%s"/>' % kind)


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
    return True


def wait_for(s, f, path):
    """Receives until the file exists; False when the connection ended first."""
    s.settimeout(0.05)
    try:
        while not os.path.exists(path):
            try:
                if not receive(s, f):
                    return False
            except socket.timeout:
                pass
    finally:
        s.settimeout(60)
    return True


def main():
    port, namespace, user, password, output = sys.argv[1:6]
    s = socket.create_connection(("127.0.0.1", int(port)), timeout=60)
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
                if not wait_for(s, f, action[len("@WAIT="):]):
                    s.close()
                    return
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
