"""A stranger on 127.0.0.1 that sends the hub binary packets built here from
the wire format ("VRX", type, version 2, little-endian fields) and reports
what comes back. Commands on standard input, one answer line each:
  new                  a new socket on a new source port; prints the port
  send KIND [ARG]      sends one packet; prints "sent"
  raw HEX              sends those bytes; prints "sent"
  burst N KIND [ARG]   sends N copies; prints "sent"
  recv                 waits for one datagram; prints its description
  drain                everything already received, without waiting
  sync                 an echo from a socket of its own, answered once the hub
                       has taken everything sent before it
"""
import socket
import struct
import sys

HUB = ('127.0.0.1', int(sys.argv[1]))


def header(kind):
    return b'VRX' + bytes([kind, 2])


def build(kind, arg):
    if kind == 'echo':
        return header(16)
    if kind == 'data':  # session, packet index, payload length, payload
        return header(44) + struct.pack('<BIH', arg, 7, 3) + b'abc'
    if kind == 'reset':
        return header(46) + struct.pack('<B', arg)
    if kind == 'start':  # session, window, frame size
        return header(47) + struct.pack('<BHH', arg, 64, 1200)
    if kind == 'signal':  # device ID, quality
        return header(20) + struct.pack('<IB', 5, 9)
    if kind == 'piece':  # flags, message number, acknowledge, no payload
        return header(18) + struct.pack('<IIIH', arg, 0, 0, 0)
    raise ValueError(kind)


def describe(data):
    if len(data) < 5 or data[:3] != b'VRX' or data[4] != 2:
        return 'other ' + data.hex()
    kind = data[3]
    if kind == 46 and len(data) == 6:
        return 'reset session=%d' % data[5]
    if kind == 18 and len(data) == 19:
        flags, number, ack, length = struct.unpack('<IIIH', data[5:19])
        return 'piece flags=%d number=%d ack=%d length=%d' % (flags, number, ack, length)
    if kind == 17 and len(data) == 5:
        return 'echo reply'
    return 'type %d length %d' % (kind, len(data))


sock = None
# Every socket made stays open: a closed one's port may be given to the next
# socket, which the hub would then take for the same sender.
made = []
# The echo of this socket of its own, answered after everything sent before it.
syncer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
syncer.bind(('127.0.0.1', 0))
syncer.settimeout(60)
for line in sys.stdin:
    words = line.split()
    if not words:
        continue
    if words[0] == 'new':
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind(('127.0.0.1', 0))
        made.append(sock)
        print(sock.getsockname()[1], flush=True)
    elif words[0] in ('send', 'burst'):
        count = int(words[1]) if words[0] == 'burst' else 1
        rest = words[2:] if words[0] == 'burst' else words[1:]
        packet = build(rest[0], int(rest[1]) if len(rest) > 1 else 0)
        for _ in range(count):
            sock.sendto(packet, HUB)
        print('sent', flush=True)
    elif words[0] == 'raw':
        sock.sendto(bytes.fromhex(words[1]), HUB)
        print('sent', flush=True)
    elif words[0] == 'recv':
        sock.settimeout(60)
        data, source = sock.recvfrom(2048)
        print(describe(data) if source == HUB else 'stranger', flush=True)
    elif words[0] == 'sync':
        syncer.sendto(build('echo', 0), HUB)
        print(describe(syncer.recvfrom(2048)[0]), flush=True)
    elif words[0] == 'drain':
        sock.setblocking(False)
        seen = []
        try:
            while True:
                seen.append(describe(sock.recvfrom(2048)[0]))
        except BlockingIOError:
            pass
        print('|'.join(seen), flush=True)
