#!/usr/bin/python3
"""The peer of a plain UDP packet session, written from the wire layout alone.

Binds a UDP socket on 127.0.0.1, writes its port into PORT_FILE, then reads
datagrams until one reads "TEST-DONE" (sent by the test once it has ended the
session, from any socket). Every other datagram must be a binary packet of
the messaging protocol ("VRX", type, version 2, then for type 18 the flags,
message number and acknowledgement number as 32-bit and the payload length
as 16-bit little-endian integers, then the payload). Exactly one of them
must be an end-of-session packet (type 18 with flag 2), and it must carry
flags 2 alone, no payload, and the given message and acknowledgement
numbers. Prints what it found; exits 0 when all holds, 1 otherwise.

Usage: end_of_session_peer.py PORT_FILE MESSAGE_NUMBER ACK_NUMBER
"""
import os
import socket
import struct
import sys

END_SESSION = 0x02
HEADER = struct.Struct("<3sBBIIIH")  # the 19 bytes before a type-18 payload


def main():
    port_file, want_number, want_ack = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.settimeout(30)
    temp = port_file + ".tmp"
    with open(temp, "w") as f:
        f.write(str(sock.getsockname()[1]))
    os.rename(temp, port_file)

    ends = []
    problems = []
    while True:
        try:
            data, _ = sock.recvfrom(70000)
        except socket.timeout:
            problems.append("no TEST-DONE within 30 s")
            break
        if data == b"TEST-DONE":
            break
        if len(data) < 5 or data[:3] != b"VRX" or data[4] != 2:
            problems.append("not a binary packet: %r" % data[:8])
            continue
        if data[3] != 18:
            continue
        if len(data) < HEADER.size:
            problems.append("type 18 of %d bytes" % len(data))
            continue
        _, _, _, flags, number, ack, length = HEADER.unpack_from(data)
        if length != len(data) - HEADER.size:
            problems.append("payload length %d with %d bytes behind the header"
                            % (length, len(data) - HEADER.size))
        if flags & END_SESSION:
            ends.append((flags, number, ack, length))

    if len(ends) != 1:
        problems.append("%d end-of-session packets: %r" % (len(ends), ends))
    else:
        flags, number, ack, length = ends[0]
        if flags != END_SESSION:
            problems.append("flags 0x%x" % flags)
        if (number, ack) != (want_number, want_ack):
            problems.append("number %d ack %d, wanted %d and %d" % (number, ack, want_number, want_ack))
        if length != 0:
            problems.append("payload of %d bytes" % length)
    print("end-of-session packets: %r" % ends)
    for problem in problems:
        print("problem: " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
