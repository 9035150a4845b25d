#!/usr/bin/python3
"""A Bluetooth peer of the unit through the controller model's peer socket,
speaking SDP and ATT as the Core Specification lays their PDUs out.

Usage:
  bt_sdp_att_client.py sdp DIR          the records (Service Search Attribute,
                                        browse root, all attributes), one
                                        line each, then the RFCOMM search
  bt_sdp_att_client.py gatt DIR br|le   the attribute table: services,
                                        the handles' types, characteristics,
                                        the name and the configuration
  bt_sdp_att_client.py pipe DIR br|le MTU REQUESTHEX COUNT
                                        exchanges the MTU (0: none), writes
                                        the request into the pipe (a write
                                        request at a time), confirms
                                        each indication, prints the bytes in
                                        hex (until COUNT or a quiet 5 s) and
                                        then "chunks", the largest chunk and
                                        how many indications came before the
                                        last one was confirmed ("early")
"""
import json
import select
import socket
import struct
import sys


def open_channel(folder, request):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.connect(folder + "/peer")
    s.send(json.dumps(request).encode())
    if s.recv(16) != b"ok":
        sys.exit("refused")
    s.settimeout(5.0)
    return s


# ---- SDP -------------------------------------------------------------------------------------

def element(data, i):
    """One data element at i: (type, size index, value, next index)."""
    head = data[i]
    kind, size = head >> 3, head & 7
    i += 1
    if size < 5:
        n = [1, 2, 4, 8, 16][size]
        if kind == 0:
            n = 0
    else:
        width = [1, 2, 4][size - 5]
        n = int.from_bytes(data[i:i + width], "big")
        i += width
    value = data[i:i + n]
    if kind == 6:
        items, j = [], 0
        while j < len(value):
            item = element(value, j)
            items.append(item)
            j = item[3]
        value = items
    return kind, size, value, i + n


def text(item):
    kind, _, value, _ = item
    if kind == 1:
        return "0x%X" % int.from_bytes(value, "big")
    if kind == 3:
        return "uuid:" + value.hex().upper()
    if kind == 4:
        return '"%s"' % value.decode()
    if kind == 5:
        return "true" if value[0] else "false"
    if kind == 6:
        return "(" + " ".join(text(x) for x in value) + ")"
    return "?"


def sdp_request(s, pdu, params, tid):
    s.send(struct.pack(">BHH", pdu, tid, len(params)) + params)
    answer = s.recv(4096)
    pid, rtid, length = struct.unpack(">BHH", answer[:5])
    assert rtid == tid and length == len(answer) - 5, "framing"
    return pid, answer[5:]


def sdp(folder):
    s = open_channel(folder, {"psm": 1})
    pattern = bytes([0x35, 3, 0x19, 0x10, 0x02])
    ids = bytes([0x35, 5, 0x0A, 0, 0, 0xFF, 0xFF])
    pid, params = sdp_request(s, 0x06, pattern + struct.pack(">H", 0xFFFF) + ids + b"\0", 1)
    assert pid == 0x07, "pdu %d" % pid
    count = struct.unpack(">H", params[:2])[0]
    lists = element(params[2:2 + count], 0)
    assert params[2 + count:] == b"\0", "continuation"
    for record in lists[2]:
        attrs = record[2]
        print(" ".join("%04X=%s" % (int.from_bytes(attrs[k][2], "big"), text(attrs[k + 1])) for k in range(0, len(attrs), 2)))
    pid, params = sdp_request(s, 0x02, bytes([0x35, 3, 0x19, 0x00, 0x03]) + struct.pack(">H", 10) + b"\0", 2)
    total, current = struct.unpack(">HH", params[:4])
    print("rfcomm", " ".join("%08X" % struct.unpack(">I", params[4 + 4 * k:8 + 4 * k])[0] for k in range(current)))


# ---- ATT -------------------------------------------------------------------------------------

def att(s, pdu):
    s.send(pdu)
    return s.recv(1024)


def channel_of(folder, transport):
    return open_channel(folder, {"psm": 31} if transport == "br" else {"cid": 4, "address": "C0:11:22:33:44:55"})


def gatt(folder, transport):
    s = channel_of(folder, transport)
    start = 1
    while True:
        r = att(s, struct.pack("<BHHH", 0x10, start, 0xFFFF, 0x2800))
        if r[0] != 0x11:
            break
        h, end, uuid = struct.unpack("<HHH", r[2:8])
        print("service %04X-%04X %04X" % (h, end, uuid))
        start = end + 1
    start = 1
    while True:
        r = att(s, struct.pack("<BHH", 0x04, start, 0xFFFF))
        if r[0] != 0x05:
            break
        h, uuid = struct.unpack("<HH", r[2:6])
        print("information %04X %04X" % (h, uuid))
        start = h + 1
    start = 1
    while True:
        r = att(s, struct.pack("<BHHH", 0x08, start, 0xFFFF, 0x2803))
        if r[0] != 0x09:
            break
        h, props, value, uuid = struct.unpack("<HBHH", r[2:9])
        print("characteristic %04X props %02X value %04X uuid %04X" % (h, props, value, uuid))
        start = h + 1
    print("name", att(s, struct.pack("<BH", 0x0A, 3))[1:].decode())
    print("config write", att(s, struct.pack("<BHH", 0x12, 0x0A, 2)).hex())
    print("config read", att(s, struct.pack("<BH", 0x0A, 0x0A)).hex())


def pipe(folder, transport, mtu, request, count):
    s = channel_of(folder, transport)
    if mtu:
        r = att(s, struct.pack("<BH", 0x02, mtu))
        mtu = struct.unpack("<H", r[1:3])[0]
    else:
        mtu = 23
    got, chunks, largest, early = b"", 0, 0, 0

    def indication(r):
        nonlocal got, chunks, largest, early
        assert r[1:3] == b"\x09\x00", "handle"
        got += r[3:]
        chunks += 1
        largest = max(largest, len(r) - 3)
        # Now and then a pause before confirming: no indication may come
        # meanwhile.
        if chunks % 32 == 0 and select.select([s], [], [], 0.02)[0]:
            nxt = s.recv(1024, socket.MSG_PEEK)
            early += 1 if nxt and nxt[0] == 0x1D else 0
        s.send(b"\x1E")

    try:
        # One write request at a time, as ATT has a client do: the next goes
        # once the last one's response (or error) came. The answers'
        # indications may come meanwhile.
        for i in range(0, len(request), mtu - 3):
            s.send(struct.pack("<BH", 0x12, 9) + request[i:i + mtu - 3])
            while True:
                r = s.recv(1024)
                if not r:
                    raise EOFError
                if r[0] == 0x1D:
                    indication(r)
                elif r[0] in (0x13, 0x01):
                    break
        while len(got) < count:
            r = s.recv(1024)
            if not r:
                break
            if r[0] == 0x1D:
                indication(r)
    except (socket.timeout, EOFError):
        pass
    print(got.hex())
    print("chunks", chunks, "largest", largest, "early", early)


def main():
    if sys.argv[1] == "sdp":
        sdp(sys.argv[2])
    elif sys.argv[1] == "gatt":
        gatt(sys.argv[2], sys.argv[3])
    else:
        pipe(sys.argv[2], sys.argv[3], int(sys.argv[4]), bytes.fromhex(sys.argv[5]), int(sys.argv[6]))


if __name__ == "__main__":
    main()
