#!/usr/bin/python3
"""A small RTMP server for the push tests: it takes two publishers in turn
on 127.0.0.1:PORT, answers connect and createStream (stream 7), refuses the
first publish with an error status and accepts the second. Each message it
reads is printed as one JSON line (connection number, type, message stream,
AMF0 values of commands and data); "closed N" when the unit closed
connection N. Usage: rtmp_publish_server.py PORT [CYCLES]: with CYCLES,
every publish is accepted and its connection closed after a short read,
CYCLES times ("published N" each)."""

import json
import os
import socket
import struct
import sys

# The AMF0 of the RTMP player the end-to-end tests use.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "e2e"))
from rtmp_client import amf_decode_all as amf_values, amf_encode as amf_write  # noqa: E402


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        part = sock.recv(n - len(data))
        if not part:
            return None
        data += part
    return data


def send_command(sock, values, stream=0):
    body = b"".join(amf_write(v) for v in values)
    # One chunk: the server's chunk size stays 128, so keep bodies short.
    assert len(body) <= 128
    header = bytes([0x03]) + b"\x00\x00\x00" + struct.pack(">I", len(body))[1:] + b"\x14" + struct.pack("<I", stream)
    sock.sendall(header + body)


class ChunkReader:
    def __init__(self, sock):
        self.sock = sock
        self.chunk_size = 128
        self.prev = {}

    def message(self):
        """The next whole message as (type, stream, payload), or None at the end."""
        while True:
            first = read_exact(self.sock, 1)
            if first is None:
                return None
            fmt, csid = first[0] >> 6, first[0] & 0x3F
            if csid == 0:
                csid = 64 + read_exact(self.sock, 1)[0]
            elif csid == 1:
                b = read_exact(self.sock, 2)
                csid = 64 + b[0] + 256 * b[1]
            state = self.prev.setdefault(csid, {"ts": 0, "len": 0, "type": 0, "stream": 0, "data": b""})
            if fmt <= 2:
                h = read_exact(self.sock, [11, 7, 3][fmt])
                ts = int.from_bytes(h[0:3], "big")
                if fmt <= 1:
                    state["len"] = int.from_bytes(h[3:6], "big")
                    state["type"] = h[6]
                if fmt == 0:
                    state["stream"] = struct.unpack("<I", h[7:11])[0]
                if ts == 0xFFFFFF:
                    read_exact(self.sock, 4)
            need = state["len"] - len(state["data"])
            state["data"] += read_exact(self.sock, min(need, self.chunk_size))
            if len(state["data"]) < state["len"]:
                continue
            payload, state["data"] = state["data"], b""
            if state["type"] == 1:
                self.chunk_size = struct.unpack(">I", payload[:4])[0] & 0x7FFFFFFF
            return state["type"], state["stream"], payload


def cycle(listener, count):
    for number in range(1, count + 1):
        conn, _ = listener.accept()
        conn.settimeout(30)
        c0c1 = read_exact(conn, 1537)
        conn.sendall(b"\x03" + b"\x00" * 1536 + c0c1[1:])
        read_exact(conn, 1536)
        reader = ChunkReader(conn)
        while True:
            msg = reader.message()
            if msg is None:
                break
            mtype, _, payload = msg
            if mtype != 20:
                continue
            name = amf_values(payload)[0]
            if name == "connect":
                send_command(conn, ["_result", 1, None, {"level": "status"}])
            elif name == "createStream":
                send_command(conn, ["_result", amf_values(payload)[1], None, 1])
            elif name == "publish":
                send_command(conn, ["onStatus", 0, None, {"level": "status", "code": "NetStream.Publish.Start"}], 1)
                print("published %d" % number, flush=True)
                conn.settimeout(0.05)
                try:
                    while conn.recv(65536):
                        pass
                except socket.timeout:
                    pass
                break
        conn.close()
    print("done", flush=True)


def main():
    port = int(sys.argv[1])
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(2)
    print("listening", flush=True)
    if len(sys.argv) > 2:
        cycle(listener, int(sys.argv[2]))
        return
    for number in (1, 2):
        conn, _ = listener.accept()
        conn.settimeout(30)
        c0c1 = read_exact(conn, 1537)
        s1 = b"\x00" * 8 + bytes(i & 0xFF for i in range(1528))
        conn.sendall(b"\x03" + s1 + c0c1[1:])
        c2 = read_exact(conn, 1536)
        print(json.dumps({"conn": number, "c0": c0c1[0], "c2_echoes_s1": c2[8:] == s1[8:]}), flush=True)
        reader = ChunkReader(conn)
        while True:
            try:
                msg = reader.message()
            except socket.timeout:
                msg = None
            if msg is None:
                print("closed %d" % number, flush=True)
                break
            mtype, stream, payload = msg
            line = {"conn": number, "type": mtype, "stream": stream}
            if mtype in (18, 20):
                line["values"] = amf_values(payload)
            elif mtype == 1:
                line["size"] = reader.chunk_size
            print(json.dumps(line), flush=True)
            if mtype != 20:
                continue
            name = line["values"][0]
            if name == "connect":
                send_command(conn, ["_result", 1, {"fmsVer": "FMS/3,0,1,123"},
                                    {"level": "status", "code": "NetConnection.Connect.Success"}])
            elif name == "createStream":
                send_command(conn, ["_result", line["values"][1], None, 7])
            elif name == "publish" and number == 1:
                send_command(conn, ["onStatus", 0, None, {"level": "error", "code": "NetStream.Publish.BadName"}], 7)
            elif name == "publish":
                send_command(conn, ["onStatus", 0, None, {"level": "status", "code": "NetStream.Publish.Start"}], 7)
                conn.close()
                print("done", flush=True)
                return


if __name__ == "__main__":
    main()
