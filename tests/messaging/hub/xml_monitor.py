#!/usr/bin/python3
"""A monitor peer of the messaging protocol's XML format, written apart from
the unit's code.

Usage: xml_monitor.py PORT NAMESPACE_URI USER PASSWORD OUTPUT [MESSAGE...]

Connects to 127.0.0.1:PORT, logs in as USER, says "Ready", sends each
further MESSAGE as the children of one more message, then a "Test Message"
whose answer tells the caller that everything before it was handled. Every byte received goes to OUTPUT as it arrives; the program
ends when the unit closes the connection.
"""
import socket
import sys


def message(namespace, children):
    return ('<vrx:Message xmlns:vrx="%s">%s</vrx:Message>' % (namespace, children)).encode()


def maintenance(namespace, kind):
    return message(namespace, '<vrx:MaintenanceMessage vrx:Type="%s"/>' % kind)


def main():
    port, namespace, user, password, output = sys.argv[1:6]
    s = socket.create_connection(("127.0.0.1", int(port)), timeout=60)
    s.sendall(message(namespace,
                      "<vrx:MonitorIdentification><vrx:UserName>%s</vrx:UserName>"
                      "<vrx:Password>%s</vrx:Password></vrx:MonitorIdentification>" % (user, password)))
    s.sendall(maintenance(namespace, "Ready"))
    for extra in sys.argv[6:]:
        s.sendall(message(namespace, extra))
    s.sendall(maintenance(namespace, "Test Message"))
    with open(output, "wb") as f:
        while True:
            try:
                data = s.recv(65536)
            except (ConnectionResetError, socket.timeout):
                break
            if not data:
                break
            f.write(data)
            f.flush()
    s.close()


if __name__ == "__main__":
    main()
