#!/usr/bin/python3
"""A Bluetooth peer on the controller model's RFCOMM channel (or a TCP peer
for comparison): sends its address, then the request, and prints in hex what
comes back until the given count of bytes or a quiet second.

Usage: bt_rfcomm_client.py rfcomm DIR CHANNEL REQUESTHEX COUNT
       bt_rfcomm_client.py tcp PORT REQUESTHEX COUNT
"""
import socket
import sys


def main():
    if sys.argv[1] == "rfcomm":
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect("%s/rfcomm-%s" % (sys.argv[2], sys.argv[3]))
        s.sendall(bytes([0x66, 0x55, 0x44, 0x33, 0x22, 0x11]))
        request, count = bytes.fromhex(sys.argv[4]), int(sys.argv[5])
    else:
        s = socket.create_connection(("127.0.0.1", int(sys.argv[2])))
        request, count = bytes.fromhex(sys.argv[3]), int(sys.argv[4])
    s.sendall(request)
    s.settimeout(2.0)
    got = b""
    try:
        while len(got) < count:
            data = s.recv(65536)
            if not data:
                break
            got += data
    except socket.timeout:
        pass
    print(got.hex())


if __name__ == "__main__":
    main()
