#!/usr/bin/python3
"""A monitor peer of the messaging protocol's XML format, written apart from
the unit's code.

Usage: xml_monitor.py PORT NAMESPACE_URI USER PASSWORD OUTPUT [MESSAGE...]

Connects to 127.0.0.1:PORT, logs in as USER, says "Ready", sends each
further MESSAGE as the children of one more message, then a "Test Message"
whose answer tells the caller that everything before it was handled. Every
byte received goes to OUTPUT as it arrives; the program ends when the unit
closes the connection.

A MESSAGE "@WAIT=PATH" is no message: the monitor sends a "Test Message",
then keeps receiving until the file PATH exists, and only then sends the
messages after it (a caller's way to make one connection act later).
"""
import os
import socket
import sys


def message(namespace, children):
    return ('<vrx:Message xmlns:vrx="%s">%s</vrx:Message>' % (namespace, children)).encode()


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
        for extra in sys.argv[6:]:
            if extra.startswith("@WAIT="):
                s.sendall(maintenance(namespace, "Test Message"))
                if not wait_for(s, f, extra[len("@WAIT="):]):
                    s.close()
                    return
                continue
            s.sendall(message(namespace, extra))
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
