#!/usr/bin/python3
"""A Bluetooth controller and the kernel's adapter control in one, for a unit
without Bluetooth sockets (platform/BluetoothSockets.h has the protocol).

Listens in DIR on:
  hci   SOCK_SEQPACKET, one H4 packet a message; 'B' u16 binds a connection
        to an adapter (answered i32 result, i32 errno). Every HCI command is
        answered with a Command Complete event (the return parameters of the
        Core Specification's layouts), sent to every connection bound to the
        adapter, as the kernel hands events to every raw socket.
  ctl   SOCK_SEQPACKET, one connection a request: the adapter ioctls
        (u32 request, u32 value, argument; answered i32 result, i32 errno,
        argument), or a JSON object from a test:
          {"op": "state"}                       the adapters' state and the
                                                commands seen, as JSON
          {"op": "inject", "hex": "04..."}      an H4 packet to the bound
                                                connections (adapter 0 unless
                                                "adapter" is given)
  peer  SOCK_SEQPACKET, a Bluetooth peer opening an L2CAP channel to the unit:
        its first message is JSON {"psm": N} (BR/EDR) or {"cid": 4} (LE),
        with "address" optional; the model connects to the unit's
        l2cap-psm-N or l2cap-cid-N listener, sends the peer's address and
        answers "ok" (or "refused"); then one SDU a message both ways,
        relayed and recorded as the ACL link would carry it (connection
        event, L2CAP signaling, basic L2CAP frames).
Writes every command and event to a btsnoop file (--btsnoop, datalink 1002).

--config FILE (JSON) changes the defaults:
  adapters       [{"id": 0, "address": "00:1A:7D:DA:71:13", "up": false,
                   "info_fails": false}, ...]
  features       16 hex digits (Read Local Supported Features)
  hci_version    the Read Local Version Information's HCI version
  replies        {"0C58": "HEX"}: the return parameters of an opcode
  foreign_first  ["0C13"]: a Command Complete of another opcode comes first
  silent         ["0C45"]: no answer at all
Usage: bt_controller_model.py DIR [--config FILE] [--btsnoop FILE]
"""

import argparse
import json
import os
import signal
import socket
import struct
import sys
import threading
import time

DEV_UP, DEV_DOWN = 0x400448C9, 0x400448CA
GET_DEV_LIST, GET_DEV_INFO = 0x800448D2, 0x800448D3
SET_SCAN, SET_LINK_MODE = 0x400448DD, 0x400448E2
EPERM, ENODEV, EALREADY, EINVAL = 1, 19, 114, 22
FLAG_UP, FLAG_RUNNING, FLAG_PSCAN, FLAG_ISCAN = 1, 4, 8, 16
INFO = struct.Struct("<H8s6sIB8s3xIIIHHHH40s")
REQ = struct.Struct("<HxxI")
BTSNOOP_EPOCH = 0x00DCDDB30F2F8000


class Model:
    def __init__(self, config, snoop_path):
        self.lock = threading.Lock()
        self.adapters = {}
        for a in config.get("adapters", [{"id": 0}]):
            addr = bytes(int(x, 16) for x in reversed(a.get("address", "00:1A:7D:DA:71:13").split(":")))
            self.adapters[a["id"]] = {"id": a["id"], "address": addr, "flags": FLAG_UP | FLAG_RUNNING if a.get("up") else 0,
                                      "info_fails": a.get("info_fails", False), "link_mode": 0, "scan": 0, "name": ""}
        self.features = bytes.fromhex(config.get("features", "BFFE0FFEDBFF7B87"))
        self.hci_version = config.get("hci_version", 6)
        self.replies = {int(k, 16): bytes.fromhex(v) for k, v in config.get("replies", {}).items()}
        self.foreign_first = {int(k, 16) for k in config.get("foreign_first", [])}
        self.silent = {int(k, 16) for k in config.get("silent", [])}
        self.commands = []
        self.bound = []  # (connection, adapter)
        self.links = 0
        self.folder = None
        self.snoop = open(snoop_path, "wb") if snoop_path else None
        if self.snoop:
            self.snoop.write(b"btsnoop\0" + struct.pack(">II", 1, 1002))
            self.snoop.flush()

    def record(self, packet, received):
        if not self.snoop:
            return
        flags = (1 if received else 0) | (2 if packet[0] in (1, 4) else 0)
        ts = BTSNOOP_EPOCH + int(time.time() * 1e6)
        self.snoop.write(struct.pack(">IIIIq", len(packet), len(packet), flags, 0, ts) + packet)
        self.snoop.flush()

    def send_event(self, adapter, packet):
        with self.lock:
            self.record(packet, True)
            targets = [c for c, a in self.bound if a == adapter]
        for c in targets:
            try:
                c.send(packet)
            except OSError:
                pass

    def return_parameters(self, adapter, opcode, params):
        a = self.adapters[adapter]
        if opcode in self.replies:
            return self.replies[opcode]
        if opcode == 0x1003:
            return b"\0" + self.features
        if opcode == 0x1001:
            return struct.pack("<BBHBHH", 0, self.hci_version, 0x1000, self.hci_version, 0x000F, 0x2209)
        if opcode == 0x0C12:
            return struct.pack("<BH", 0, 2)
        if opcode == 0x0C58:
            return bytes([0, 4])
        if opcode == 0x2007:
            return bytes([0, 9])
        if opcode == 0x0C13:
            a["name"] = params.split(b"\0")[0].decode("utf-8", "replace")
        if opcode in (0x040C, 0x042B, 0x042C):
            return b"\0" + params[:6]
        return b"\0"

    def command(self, adapter, packet):
        if len(packet) < 4:
            return
        opcode = packet[1] | (packet[2] << 8)
        params = packet[4:4 + packet[3]]
        with self.lock:
            self.record(packet, False)
            self.commands.append({"adapter": adapter, "opcode": "%04X" % opcode, "params": params.hex()})
        if opcode in self.silent:
            return
        if opcode in self.foreign_first:
            self.send_event(adapter, bytes([4, 0x0E, 4, 1, 0x05, 0x14, 0]))
        ret = self.return_parameters(adapter, opcode, params)
        self.send_event(adapter, bytes([4, 0x0E, 3 + len(ret), 1, opcode & 0xFF, opcode >> 8]) + ret)

    def ioctl(self, request, value, arg):
        with self.lock:
            if request == GET_DEV_LIST:
                count = min(struct.unpack_from("<H", arg)[0], 16)
                ids = sorted(self.adapters)[:count]
                out = struct.pack("<Hxx", len(ids)) + b"".join(REQ.pack(i, self.adapters[i]["flags"]) for i in ids)
                return 0, 0, out.ljust(len(arg), b"\0")
            if request == GET_DEV_INFO:
                dev = struct.unpack_from("<H", arg)[0]
                a = self.adapters.get(dev)
                if a is None or a["info_fails"]:
                    return -1, ENODEV, arg
                return 0, 0, INFO.pack(dev, b"hci%d" % dev, a["address"], a["flags"], 1, self.features,
                                       0xCC18, 0x0F, a["link_mode"], 1021, 8, 64, 1, b"\0" * 40)
            if request in (DEV_UP, DEV_DOWN):
                a = self.adapters.get(value)
                if a is None:
                    return -1, ENODEV, b""
                if request == DEV_UP:
                    if a["flags"] & FLAG_UP:
                        return -1, EALREADY, b""
                    a["flags"] |= FLAG_UP | FLAG_RUNNING
                else:
                    a["flags"] = 0
                    a["scan"] = 0
                return 0, 0, b""
            if request in (SET_SCAN, SET_LINK_MODE):
                dev, opt = REQ.unpack(arg)
                a = self.adapters.get(dev)
                if a is None:
                    return -1, ENODEV, arg
                if request == SET_SCAN:
                    a["scan"] = opt
                    a["flags"] = (a["flags"] & ~(FLAG_PSCAN | FLAG_ISCAN)) | (FLAG_ISCAN if opt & 1 else 0) | (FLAG_PSCAN if opt & 2 else 0)
                else:
                    a["link_mode"] = opt
                return 0, 0, arg
        return -1, EINVAL, arg

    def open_link(self, request, address):
        """Records the link's set-up; the CIDs the two sides send on."""
        with self.lock:
            self.links += 1
            handle = 0x0040 + self.links
            self.record(self.acl_event_packet(request, handle, address), True)
            if not request.get("psm"):
                return handle, request["cid"], request["cid"]
            # The peer asks for the PSM from its CID; the unit answers with
            # its own.
            peer_cid, unit_cid, ident = 0x0080 + self.links, 0x0040 + self.links, self.links & 0xFF
            req = struct.pack("<BBHHH", 0x02, ident, 4, request["psm"], peer_cid)
            rsp = struct.pack("<BBHHHHH", 0x03, ident, 8, unit_cid, peer_cid, 0, 0)
            self.record(self.acl_packet(handle, 1, req), True)
            self.record(self.acl_packet(handle, 1, rsp), False)
            return handle, unit_cid, peer_cid

    @staticmethod
    def acl_event_packet(request, handle, address):
        if request.get("psm"):
            params = struct.pack("<BH6sBB", 0, handle, address, 1, 0)
            return bytes([4, 0x03, len(params)]) + params
        params = struct.pack("<BBHBB6sHHHB", 0x01, 0, handle, 1, 0, address, 24, 0, 72, 0)
        return bytes([4, 0x3E, len(params)]) + params

    @staticmethod
    def acl_packet(handle, cid, payload):
        frame = struct.pack("<HH", len(payload), cid) + payload
        return struct.pack("<BHH", 2, handle | 0x2000, len(frame)) + frame

    def relay(self, src, dst, handle, cid, from_peer):
        try:
            while True:
                msg = src.recv(65536)
                if not msg:
                    break
                with self.lock:
                    self.record(self.acl_packet(handle, cid, msg), from_peer)
                dst.send(msg)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def serve_peer(self, conn):
        unit = None
        try:
            request = json.loads(conn.recv(4096))
            name = "l2cap-psm-%d" % request["psm"] if request.get("psm") else "l2cap-cid-%d" % request["cid"]
            address = bytes(int(x, 16) for x in reversed(request.get("address", "11:22:33:44:55:66").split(":")))
            unit = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
            unit.connect(os.path.join(self.folder, name))
            unit.send(address)
        except (OSError, ValueError, KeyError):
            try:
                conn.send(b"refused")
            except OSError:
                pass
            conn.close()
            if unit:
                unit.close()
            return
        handle, unit_cid, peer_cid = self.open_link(request, address)
        conn.send(b"ok")
        other = threading.Thread(target=self.relay, args=(conn, unit, handle, unit_cid, True), daemon=True)
        other.start()
        self.relay(unit, conn, handle, peer_cid, False)
        other.join()
        conn.close()
        unit.close()

    def state(self):
        with self.lock:
            return {"adapters": [{"id": a["id"], "flags": a["flags"], "up": bool(a["flags"] & FLAG_UP), "link_mode": a["link_mode"],
                                  "scan": a["scan"], "name": a["name"]} for a in self.adapters.values()],
                    "commands": list(self.commands), "bound": len(self.bound)}

    def serve_hci(self, conn):
        adapter = None
        try:
            while True:
                msg = conn.recv(4096)
                if not msg:
                    break
                if msg[0] == ord("B") and len(msg) == 3:
                    dev = msg[1] | (msg[2] << 8)
                    if dev not in self.adapters:
                        conn.send(struct.pack("<ii", -1, ENODEV))
                        continue
                    with self.lock:
                        self.bound = [(c, a) for c, a in self.bound if c is not conn] + [(conn, dev)]
                    adapter = dev
                    conn.send(struct.pack("<ii", 0, 0))
                elif msg[0] == 1 and adapter is not None:
                    self.command(adapter, msg)
        except OSError:
            pass
        finally:
            with self.lock:
                self.bound = [(c, a) for c, a in self.bound if c is not conn]
            conn.close()

    def serve_ctl(self, conn):
        try:
            msg = conn.recv(65536)
            if msg[:1] == b"{":
                request = json.loads(msg)
                if request["op"] == "inject":
                    self.send_event(request.get("adapter", 0), bytes.fromhex(request["hex"]))
                    conn.send(b"{}")
                else:
                    conn.send(json.dumps(self.state()).encode())
            elif len(msg) >= 8:
                request, value = struct.unpack_from("<II", msg)
                result, err, out = self.ioctl(request, value, msg[8:])
                conn.send(struct.pack("<ii", result, err) + out)
        except (OSError, ValueError, KeyError, struct.error):
            pass
        finally:
            conn.close()


def listen(path):
    if os.path.exists(path):
        os.unlink(path)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.bind(path)
    s.listen(16)
    return s


def accept_loop(listener, serve):
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("dir")
    parser.add_argument("--config")
    parser.add_argument("--btsnoop")
    args = parser.parse_args()
    config = json.load(open(args.config)) if args.config else {}
    os.makedirs(args.dir, exist_ok=True)
    model = Model(config, args.btsnoop)
    # The stop signals are taken by the main thread alone: one delivered to
    # another thread would not wake it.
    stops = {signal.SIGTERM, signal.SIGINT}
    signal.pthread_sigmask(signal.SIG_BLOCK, stops)
    model.folder = args.dir
    hci = listen(os.path.join(args.dir, "hci"))
    ctl = listen(os.path.join(args.dir, "ctl"))
    peer = listen(os.path.join(args.dir, "peer"))
    threading.Thread(target=accept_loop, args=(hci, model.serve_hci), daemon=True).start()
    threading.Thread(target=accept_loop, args=(ctl, model.serve_ctl), daemon=True).start()
    threading.Thread(target=accept_loop, args=(peer, model.serve_peer), daemon=True).start()
    print("ready", flush=True)
    signal.sigwait(stops)
    # Threads may be blocked in accept or recv: leave at once.
    with model.lock:
        if model.snoop:
            model.snoop.flush()
    os._exit(0)


if __name__ == "__main__":
    main()
