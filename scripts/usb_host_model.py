#!/usr/bin/python3
"""A USB host and the gadgetfs controller in one, for a unit without a device
controller (platform/GadgetFs.h has the message protocol).

Listens on DIR/udc (SOCK_SEQPACKET) as the device file; ep1out and ep2in are
made when the host selects configuration 1. Reads the unit's device-file
write (tag 0, full- and high-speed configuration images, device descriptor),
connects at the given speed, plays the host's enumeration from that write
into a usbmon capture (pcap, linktype 220) as the controller would, then
sends each --request as a setup event and prints how the unit answered:

  device <field> <value>         the device-file write, unpacked with struct
  result <n> data <hex> | ack | stall
  open <ep> <count>, config <ep> <hex>, flush <ep>, clear-halt <ep>
  bulk-in <hex>                  each write on ep2in (--record sends on ep1out
                                 one transfer per part; HEX*N repeats HEX N times)

With --relay PORT the host also relays TCP: each connection accepted on
127.0.0.1:PORT opens a connection of the unit's network emulation over USB
to its port 12654 (record 25, answered 26 or 27), its bytes travel as
records 29 both ways and either end's close as record 28. --datagram HEX
sends one record 24 to the unit's port 12655 from port 5000 once the relay
is up. DIR/relay.ready appears when it is; the model ends once
--stop-file exists, printing "relay opened N closed N datagrams-in N".

Usage: usb_host_model.py DIR [--speed 3] [--request TYPE:REQ:VALUE:INDEX:LENGTH | send]...
       [--unclaimed N] [--pcap FILE] [--record HEADERHEX:DATAHEX]... [--replies N]
       [--relay PORT --stop-file FILE [--datagram HEX]]
All request fields are hexadecimal. A request "send" sends the records at
that point (else they follow the requests); --replies waits for that many
bulk IN writes.
"""

import argparse
import errno
import os
import socket
import struct
import sys
import threading
import time

FIFO_STATUS, FIFO_FLUSH, CLEAR_HALT = 0x6701, 0x6702, 0x6703
CONNECT, SETUP = 1, 3
TIMEOUT = 60.0
PIECE = 60 * 1024


def answer(sock, value):
    sock.send(b"A" + struct.pack("<i", value))


def push(sock, data, final=True):
    sock.send((b"D" if final else b"d") + data)


class Capture:
    """usbmon records (the 64-byte mmapped header) in a pcap file."""

    def __init__(self, path):
        self.f = open(path, "wb") if path else None
        self.id = 0x1000
        if self.f:
            self.f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 220))

    def record(self, kind, xfer, ep, setup, data, status=0, length=None):
        if not self.f:
            return
        now = time.time()
        sec, usec = int(now), int((now % 1) * 1e6)
        flag_setup = 0 if setup is not None else ord("-")
        flag_data = 0 if data else ord("<" if kind == "S" and ep & 0x80 else "-")
        urb_len = length if length is not None else len(data)
        head = struct.pack("<QBBBBHbbqiiII8siiII", self.id, ord(kind), xfer, ep, 2, 1, flag_setup,
                           flag_data, sec, usec, status, urb_len, len(data), setup or bytes(8), 0, 0, 0, 0)
        self.f.write(struct.pack("<IIII", sec, usec, len(head) + len(data), len(head) + len(data)))
        self.f.write(head + data)
        self.f.flush()

    def control_in(self, setup, data, status=0):
        self.id += 1
        length = struct.unpack("<H", setup[6:8])[0]
        self.record("S", 2, 0x80, setup, b"", length=length)
        self.record("C", 2, 0x80, None, data, status=status)

    def bulk(self, ep, data):
        self.id += 1
        if ep & 0x80:
            self.record("S", 3, ep, None, b"", length=len(data))
            self.record("C", 3, ep, None, data)
        else:
            self.record("S", 3, ep, None, data)
            self.record("C", 3, ep, None, b"", length=len(data))


class Endpoint(threading.Thread):
    def __init__(self, model, folder, name):
        super().__init__(daemon=True)
        self.model, self.name = model, name
        self.path = os.path.join(folder, name)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.listener.bind(self.path)
        self.listener.listen(4)
        self.opens = 0
        self.conn = None
        self.connected = threading.Event()
        self.start()

    def run(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.opens += 1
            self.conn = conn
            self.serve(conn)
            self.connected.clear()

    def serve(self, conn):
        first = True
        pending = b""
        while True:
            try:
                msg = conn.recv(1 << 17)
            except OSError:
                return
            if not msg:
                return
            kind, body = msg[:1], msg[1:]
            if kind == b"w":
                pending += body
                continue
            if kind == b"W":
                body, pending = pending + body, b""
            if kind == b"W" and first:
                self.model.say("config %s %s" % (self.name, body.hex()))
                first = False
                answer(conn, len(body))
                self.connected.set()
            elif kind == b"W":
                self.model.bulk_in(body)
                answer(conn, len(body))
            elif kind == b"I":
                (req,) = struct.unpack("<I", body[:4])
                if req == FIFO_STATUS:
                    answer(conn, self.model.unclaimed)
                elif req == FIFO_FLUSH:
                    self.model.say("flush %s" % self.name)
                    answer(conn, 0)
                elif req == CLEAR_HALT:
                    self.model.say("clear-halt %s" % self.name)
                    answer(conn, 0)
                else:
                    answer(conn, -errno.ENOTTY)
            else:
                answer(conn, 0)


class Relay:
    """TCP on 127.0.0.1 carried as records 25 to 29 of the unit's emulation."""

    UNIT_PORT = 12654

    def __init__(self, model, port):
        self.model = model
        self.lock = threading.Lock()
        self.stream = b""
        self.sessions = {}
        self.next_session = 1
        self.opened = self.closed = self.datagrams = 0
        self.threads = []
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(16)

    def send(self, command, parameter, data=b""):
        ep = self.model.endpoints["ep1out"]
        with self.model.send_lock:
            push(ep.conn, struct.pack("<III", command, parameter, len(data)))
            pieces = [data[i:i + PIECE] for i in range(0, len(data), PIECE)]
            for i, piece in enumerate(pieces):
                push(ep.conn, piece, i == len(pieces) - 1)

    def bulk_in(self, data):
        """The unit's writes on ep2in, as one stream of records."""
        with self.lock:
            self.stream += data
            while len(self.stream) >= 12:
                command, parameter, length = struct.unpack_from("<III", self.stream)
                if len(self.stream) < 12 + length:
                    break
                body, self.stream = self.stream[12:12 + length], self.stream[12 + length:]
                self.dispatch(command, parameter, body)

    def dispatch(self, command, parameter, body):
        session = self.sessions.get(parameter >> 16)
        if command == 24:
            self.datagrams += 1
        elif session is None:
            return
        elif command in (26, 27):
            session["answer"] = command
            session["event"].set()
        elif command == 29:
            try:
                session["sock"].sendall(body)
            except OSError:
                pass
        elif command == 28:
            # The unit closed: the client sees the end, the pair is free.
            try:
                session["sock"].shutdown(socket.SHUT_WR)
            except OSError:
                pass
            session["unit_closed"] = True

    def serve(self, sock):
        with self.lock:
            number = self.next_session
            self.next_session += 1
            session = {"sock": sock, "event": threading.Event(), "answer": None, "unit_closed": False}
            self.sessions[number] = session
        self.send(25, (self.UNIT_PORT << 16) | number)
        if not session["event"].wait(TIMEOUT) or session["answer"] != 26:
            sock.close()
            return
        with self.lock:
            self.opened += 1
        while True:
            try:
                data = sock.recv(16384)
            except OSError:
                data = b""
            if not data:
                break
            self.send(29, (self.UNIT_PORT << 16) | number, data)
        with self.lock:
            unit_closed = session["unit_closed"]
            self.closed += 1
        if not unit_closed:
            self.send(28, (self.UNIT_PORT << 16) | number)
        sock.close()

    def run(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            thread = threading.Thread(target=self.serve, args=(sock,), daemon=True)
            with self.lock:
                self.threads.append(thread)
            thread.start()

    def finish(self):
        """Stops taking clients and waits a while for those it has to end,
        so that a client that closed just before the stop is counted."""
        self.listener.close()
        deadline = time.monotonic() + 10.0
        with self.lock:
            threads = list(self.threads)
        for thread in threads:
            thread.join(max(0.0, deadline - time.monotonic()))


class Model:
    def __init__(self, args):
        self.args = args
        self.unclaimed = args.unclaimed
        self.lines = []
        self.lock = threading.Lock()
        self.capture = Capture(args.pcap)
        self.endpoints = {}
        self.bulk = []
        self.bulk_event = threading.Condition(self.lock)
        self.sent = False
        self.send_lock = threading.Lock()
        self.relay = None

    def say(self, line):
        with self.lock:
            self.lines.append(line)

    def bulk_in(self, data):
        if self.relay:
            self.relay.bulk_in(data)
            return
        with self.lock:
            self.bulk.append(data)
            self.capture.bulk(0x82, data)
            self.bulk_event.notify_all()

    def device_write(self, body):
        tag, = struct.unpack_from("<I", body, 0)
        self.say("device length %d" % len(body))
        self.say("device tag %d" % tag)
        images = []
        off = 4
        while off + 9 <= len(body) - 18 and body[off + 1] == 2:
            total = struct.unpack_from("<H", body, off + 2)[0]
            images.append(body[off:off + total])
            off += total
        for n, image in enumerate(images):
            _, _, total, ifaces, value, _, attributes, power = struct.unpack_from("<BBHBBBBB", image, 0)
            self.say("config%d total %d interfaces %d value %d attributes 0x%02x power %d"
                     % (n, total, ifaces, value, attributes, power))
            for e in range(image[9 + 4]):
                _, _, address, attributes, size, interval = struct.unpack_from("<BBBBHB", image, 18 + 7 * e)
                self.say("config%d endpoint 0x%02x attributes %d size %d" % (n, address, attributes, size))
        device = body[off:off + 18]
        fields = struct.unpack("<BBHBBBBHHHBBBB", device)
        names = ("bLength bDescriptorType bcdUSB bDeviceClass bDeviceSubClass bDeviceProtocol bMaxPacketSize0 "
                 "idVendor idProduct bcdDevice iManufacturer iProduct iSerialNumber bNumConfigurations").split()
        for name, value in zip(names, fields):
            self.say("device %s 0x%04x" % (name, value))
        return images, device

    def enumerate(self, images, device):
        # What the controller answers itself from the device-file write.
        high = self.args.speed == 3
        setup = lambda kind, index, length: struct.pack("<BBHHH", 0x80, 6, (kind << 8) | index, 0, length)
        self.capture.control_in(setup(1, 0, 18), device)
        if len(images) == 2:
            current, other = (images[1], images[0]) if high else (images[0], images[1])
            self.capture.control_in(setup(2, 0, len(current)), current)
            self.capture.control_in(setup(7, 0, len(other)), bytes([9, 7]) + other[2:])

    def wait_call(self, sock):
        sock.settimeout(TIMEOUT)
        msg = sock.recv(1 << 17)
        if not msg:
            raise EOFError("the unit closed the device file")
        return msg[:1], msg[1:]

    def request(self, sock, n, setup):
        t, req, value, index, length = setup
        raw = struct.pack("<BBHHH", t, req, value, index, length)
        if req == 9 and t == 0 and value == 1 and not self.endpoints:
            for name in ("ep1out", "ep2in"):
                self.endpoints[name] = Endpoint(self, self.args.dir, name)
        push(sock, raw + struct.pack("<I", SETUP))
        while True:
            kind, body = self.wait_call(sock)
            if kind == b"I":
                answer(sock, -errno.EOPNOTSUPP)
                continue
            into_host = bool(t & 0x80)
            if kind == b"W" and into_host:
                answer(sock, len(body))
                self.say("result %d data %s" % (n, body.hex()))
                self.capture.control_in(raw, body)
            elif kind == b"W" or (kind == b"R" and into_host):
                answer(sock, -errno.EL2HLT)
                self.say("result %d stall" % n)
                if into_host:
                    self.capture.control_in(raw, b"", status=-errno.EPIPE)
            else:
                answer(sock, 0)
                self.say("result %d ack" % n)
            return

    def send_records(self):
        ep = self.endpoints.get("ep1out")
        if not ep or not ep.connected.wait(TIMEOUT):
            self.say("records no endpoint")
            return
        for spec in self.args.record:
            for part in spec.split(":"):
                hex_part, _, count = part.partition("*")
                data = bytes.fromhex(hex_part) * (int(count) if count else 1)
                if not data:
                    continue
                pieces = [data[i:i + PIECE] for i in range(0, len(data), PIECE)]
                for i, piece in enumerate(pieces):
                    push(ep.conn, piece, i == len(pieces) - 1)
                with self.lock:
                    self.capture.bulk(0x01, data)

    def records(self):
        if self.args.record and not self.sent:
            self.send_records()
        deadline = time.monotonic() + TIMEOUT
        with self.lock:
            while len(self.bulk) < self.args.replies and time.monotonic() < deadline:
                self.bulk_event.wait(1.0)
            for data in self.bulk:
                self.lines.append("bulk-in %s" % data.hex())

    def run_relay(self):
        ep = self.endpoints.get("ep1out")
        if not ep or not ep.connected.wait(TIMEOUT):
            self.say("relay no endpoint")
            return
        self.relay = Relay(self, self.args.relay)
        threading.Thread(target=self.relay.run, daemon=True).start()
        if self.args.datagram:
            self.relay.send(24, (12655 << 16) | 5000, bytes.fromhex(self.args.datagram))
        open(os.path.join(self.args.dir, "relay.ready"), "w").close()
        deadline = time.monotonic() + 10 * TIMEOUT
        while not os.path.exists(self.args.stop_file) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.relay.finish()
        with self.relay.lock:
            self.say("relay opened %d closed %d datagrams-in %d"
                     % (self.relay.opened, self.relay.closed, self.relay.datagrams))

    def run(self):
        path = os.path.join(self.args.dir, "udc")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        # The name appears only once connections are taken.
        listener.bind(path + ".new")
        listener.listen(1)
        os.rename(path + ".new", path)
        listener.settimeout(TIMEOUT)
        print("ready", flush=True)
        sock, _ = listener.accept()
        kind, body = self.wait_call(sock)
        if kind != b"W":
            raise RuntimeError("the unit began with %r" % kind)
        answer(sock, len(body))
        images, device = self.device_write(body)
        push(sock, struct.pack("<I4xI", self.args.speed, CONNECT))
        if len(device) == 18:
            self.enumerate(images, device)
        for n, spec in enumerate(self.args.request):
            if spec == "send":
                # The records now, answered or not, while requests go on.
                self.send_records()
                self.sent = True
                continue
            self.request(sock, n, tuple(int(f, 16) for f in spec.split(":")))
        self.records()
        if self.args.relay:
            self.run_relay()
        for name, ep in sorted(self.endpoints.items()):
            self.say("open %s %d" % (name, ep.opens))
        with self.lock:
            print("\n".join(self.lines), flush=True)
        sock.close()
        listener.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("dir")
    parser.add_argument("--speed", type=int, default=3)
    parser.add_argument("--request", action="append", default=[])
    parser.add_argument("--unclaimed", type=int, default=0)
    parser.add_argument("--pcap")
    parser.add_argument("--record", action="append", default=[])
    parser.add_argument("--replies", type=int, default=0)
    parser.add_argument("--relay", type=int, default=0)
    parser.add_argument("--stop-file", default="")
    parser.add_argument("--datagram", default="")
    Model(parser.parse_args()).run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
