#!/usr/bin/python3
"""A monitor peer of the messaging protocol's binary format, written apart from
the unit's code: every message and packet travels in a chunk (01 2A 53 E8,
the body length as 32-bit little-endian, the body); a packet body is "VRX",
the type, version 2 and its little-endian fields.

Usage: forwarding_monitor.py PORT NAMESPACE_URI USER PASSWORD

Logs in to 127.0.0.1:PORT and says "Ready". Commands on standard input, one
answer line each:
  xml CHILDREN            sends one message with those children; "sent"
  xmldata HEX CHILDREN    the same with the bytes after it; "sent"
  udp CHAIN DEVICE RULE EXCHANGE HEX
                          sends a type-65 packet (CHAIN: monitor IDs joined
                          by ","); "sent"
  sync                    a "Test Message"; "synced" once it is answered
  next TEXT               the first thing received and not yet taken whose
                          line holds TEXT; "none" after 60 seconds
  count TEXT              how many received lines hold TEXT (taken or not)
Received lines: "udp66 chain=1 device=7 rule=0 exchange=9 data=HEX" for a
type-66 packet, "xml TEXT" for a message ("xml TEXT data=HEX" with bytes).
"""
import socket
import struct
import sys
import threading
import time
import zlib

MAGIC = bytes([0x01, 0x2A, 0x53, 0xE8])

lines = []
taken = set()
cond = threading.Condition()


def chunk(body):
    return MAGIC + struct.pack('<I', len(body)) + body


def message(namespace, children, data=b''):
    text = ('<vrx:Message xmlns:vrx="%s">%s</vrx:Message>' % (namespace, children)).encode()
    return chunk(text + (b'\0' + data if data else b''))


def udp_packet(chain, device, rule, exchange, payload):
    ids = [int(x) for x in chain.split(',') if x]
    body = b'VRX' + bytes([65, 2]) + struct.pack('<I', len(ids))
    body += b''.join(struct.pack('<I', i) for i in ids)
    body += struct.pack('<IHII', device, rule, exchange, len(payload)) + payload
    return chunk(body)


def add(line):
    with cond:
        lines.append(line)
        cond.notify_all()


def packet_line(body):
    kind = body[3]
    if kind != 66:
        return 'packet type=%d' % kind
    p = 5
    (count,) = struct.unpack_from('<I', body, p)
    p += 4
    ids = struct.unpack_from('<%dI' % count, body, p)
    p += 4 * count
    device, rule, exchange, length = struct.unpack_from('<IHII', body, p)
    p += 14
    data = body[p:p + length]
    return 'udp66 chain=%s device=%d rule=%d exchange=%d data=%s' % (
        ','.join(str(i) for i in ids), device, rule, exchange, data.hex())


def message_lines(text):
    """Messages, each possibly followed by a zero byte and its data."""
    end = b'</vrx:Message>'
    while text:
        start = text.find(b'<vrx:Message')
        close = text.find(end, start)
        if start < 0 or close < 0:
            return
        stop = close + len(end)
        line = 'xml ' + text[start:stop].decode('utf-8', 'replace')
        rest = text[stop:]
        if rest.startswith(b'\0'):
            nxt = rest.find(b'<vrx:Message')
            data = rest[1:nxt] if nxt >= 0 else rest[1:]
            line += ' data=' + data.hex()
            rest = rest[1 + len(data):]
        add(line)
        text = rest


def reader(s):
    buffer = b''
    while True:
        try:
            data = s.recv(65536)
        except OSError:
            break
        if not data:
            break
        buffer += data
        while True:
            start = buffer.find(MAGIC)
            if start < 0 or len(buffer) < start + 8:
                break
            (length,) = struct.unpack_from('<I', buffer, start + 4)
            if len(buffer) < start + 8 + length:
                break
            body = buffer[start + 8:start + 8 + length]
            buffer = buffer[start + 8 + length:]
            if body[:3] == b'VRX':
                add(packet_line(body))
            elif body[:5] == b'<vrx:':
                message_lines(body)
            else:
                try:
                    message_lines(zlib.decompress(body))
                except zlib.error:
                    add('undecodable chunk')
    add('closed')


def wait_for(text):
    deadline = time.monotonic() + 60
    with cond:
        while True:
            for i, line in enumerate(lines):
                if i not in taken and text in line:
                    taken.add(i)
                    return line
            left = deadline - time.monotonic()
            if left <= 0:
                return 'none'
            cond.wait(left)


def main():
    port, namespace, user, password = sys.argv[1:5]
    s = socket.create_connection(('127.0.0.1', int(port)), timeout=60)
    s.settimeout(None)
    threading.Thread(target=reader, args=(s,), daemon=True).start()
    s.sendall(message(namespace,
                      '<vrx:MonitorIdentification><vrx:UserName>%s</vrx:UserName>'
                      '<vrx:Password>%s</vrx:Password></vrx:MonitorIdentification>' % (user, password)))
    s.sendall(message(namespace, '<vrx:MaintenanceMessage vrx:Type="Ready"/>'))
    for line in sys.stdin:
        words = line.split(' ', 1)
        command = words[0].strip()
        rest = words[1].rstrip('\n') if len(words) > 1 else ''
        if command == 'xml':
            s.sendall(message(namespace, rest))
            answer = 'sent'
        elif command == 'xmldata':
            data, children = rest.split(' ', 1)
            s.sendall(message(namespace, children, bytes.fromhex(data)))
            answer = 'sent'
        elif command == 'udp':
            chain, device, rule, exchange, data = rest.split()
            s.sendall(udp_packet(chain, int(device), int(rule), int(exchange), bytes.fromhex(data)))
            answer = 'sent'
        elif command == 'sync':
            s.sendall(message(namespace, '<vrx:MaintenanceMessage vrx:Type="Test Message"/>'))
            answer = 'synced' if wait_for('Test Message Received') != 'none' else 'none'
        elif command == 'next':
            answer = wait_for(rest)
        elif command == 'count':
            with cond:
                answer = str(sum(1 for line in lines if rest in line))
        else:
            answer = 'unknown'
        print(answer, flush=True)
    s.close()


if __name__ == '__main__':
    main()
