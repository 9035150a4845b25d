#!/usr/bin/python3
"""A QMI modem behind the QMI driver's model socket, for the QMI manager's
tests. It listens on a UNIX SOCK_SEQPACKET socket at PATH (the unit's
"/dev/qcqmi" + N): each connection is one driver file. Its first datagram is
the service number (the driver's ioctl 0x8BE1), answered with one byte, 0;
the file then gets its own client id of that service (1, 2, ... per
service), as the driver gives them. Each later datagram is one QMI SDU
either way; the model adds the QMUX header to what the unit sent and to what
it answers, as the driver does, and writes each whole QMUX frame to the
transcript, one line each: "U <hex>" from the unit, "M <hex>" from the modem.

  qmi_sim.py --socket PATH [--transcript FILE] [--pin CODE] [--puk CODE]
             [--pin-tries N] [--locked pin|puk|none] [--no-uim-state]
             [--no-imsi-file] [--start-fail-once] [--silent-start] [--rssi N]
             [--searching N] [--plmn-description TEXT] [--no-sim]
             [--nmea-config HEX] [--no-tracking] [--sms STORAGE:INDEX:HEX]...
             [--read-needs-mode] [--unreadable INDEX] [--refuse-mode-255]
             [--sms-cause] [--sensors NAME,...] [--sensor-temp F]
             [--sensor-report-type N] [--swi-temp BYTE]

The card holds its PIN and PUK with their tries: a wrong PIN costs one try,
none left blocks the PIN (then the PUK is asked). Serving system: the first
--searching answers are "searching, detached", then registered and attached.
A start request is answered with the call handle and followed by a
"connected" packet-service indication; with --start-fail-once the first
start is answered with call end reason 14; with --silent-start no start is
answered. A stop is followed by a
"disconnected" indication.

Test messages of DMS: 0x0FFE answers without a result TLV, 0x0FFD answers
after 300 ms, 0x0FFC sends an indication with that id instead of a response;
any unknown message gets result 1, error 0x000E.

GPS: PDS and LOC answer every request; PDS 0x0026 gives --nmea-config
(three bytes, default FF0001) and 0x0027 stores it; with --no-tracking the
start of position tracking (PDS 0x0031 on, LOC 0x0022) is refused.

SMS: --sms puts a stored message (its raw bytes in hex) at an index of a
storage (0 or 1); WMS 0x0031 lists a storage, 0x0022 reads a message (with
--read-needs-mode only when a message mode is given; --unreadable INDEX
never), 0x0024 deletes one (with --refuse-mode-255 not when the mode is
255), 0x0020 takes a raw message (with --sms-cause its answer carries both
cause TLVs). Temperatures: TS 0x0020 lists --sensors; each 0x0021 is
answered, then a report of --sensor-temp (type --sensor-report-type) for
that sensor follows; NAS 0x5556 gives --swi-temp as its first byte.

Lines on stdin: "nmea pds|loc FILE [GAP_MS]" sends each line of the file
(its line end kept) as one NMEA report, PDS 0x0001 TLV 0x10 or LOC 0x0026
TLV 0x01, each epoch (from one RMC to the next) GAP_MS after the one before;
"sms STORAGE INDEX HEX" stores a message and reports it (WMS 0x0001);
"ind SVC MSG HEX" sends an indication (TLV area in hex) to the
first client of the service; "disconnect" sends the "disconnected"
packet-service indication; "raw SVC HEX" sends those SDU bytes as they are
("-": an empty datagram); "close SVC" closes the service's files. "ready" is printed once the socket listens; the
model ends when stdin closes, after reading what the unit had sent.
"""

import argparse
import os
import select
import socket
import struct
import sys
import time


def tlv(t, value):
    return struct.pack("<BH", t, len(value)) + value


def result(code=0, error=0):
    return tlv(0x02, struct.pack("<HH", code, error))


class Card:
    def __init__(self, args):
        self.pin = args.pin
        self.puk = args.puk
        self.pin_tries = args.pin_tries
        self.puk_tries = 10
        self.present = not args.no_sim
        # PIN1 states: 1 enabled not verified, 2 verified, 3 disabled, 4 blocked.
        if args.locked == "puk":
            self.pin_state, self.pin_tries = 4, 0
        elif args.locked == "pin" or (args.pin and args.locked != "none"):
            self.pin_state = 1
        else:
            self.pin_state = 3

    def ready(self):
        return self.present and self.pin_state in (2, 3)

    def verify(self, code):
        if self.pin_state != 1:
            return result(1, 0x0C)
        if code == self.pin:
            self.pin_state = 2
            return result()
        self.pin_tries -= 1
        if self.pin_tries <= 0:
            self.pin_tries = 0
            self.pin_state = 4
        return result(1, 0x0C)

    def unblock(self, puk, pin):
        if self.pin_state != 4 or self.puk_tries <= 0:
            return result(1, 0x0C)
        if puk == self.puk:
            self.pin, self.pin_state, self.pin_tries = pin, 2, 3
            return result()
        self.puk_tries -= 1
        return result(1, 0x0C)

    def code_request(self, value, unblock):
        """A verify (index, length, PIN) or unblock (index, length, PUK,
        length, new PIN) value."""
        first = value[2:2 + value[1]].decode("latin-1")
        if not unblock:
            return self.verify(first)
        rest = value[2 + value[1]:]
        return self.unblock(first, rest[1:1 + rest[0]].decode("latin-1") if rest else "")

    def card_status(self):
        app_state = 7 if self.ready() else (5 if self.pin_state == 4 else 2)
        perso = 2 if self.ready() else 0
        aid = bytes(range(0xA0, 0xB0))
        app = bytes([2, app_state, perso, 0, 0, 0, len(aid)]) + aid
        app += bytes([0, self.pin_state, self.pin_tries, self.puk_tries, 3, 3, 10])
        card = bytes([1 if self.present else 0, 0, 3, 10, 0, 1 if self.present else 0])
        body = struct.pack("<HHHH", 0, 0xFFFF, 0xFFFF, 0xFFFF) + bytes([1]) + card
        if self.present:
            body += app
        return tlv(0x10, body)


class Modem:
    def __init__(self, args):
        self.args = args
        self.card = Card(args)
        self.transcript = open(args.transcript, "a") if args.transcript else None
        self.clients = {}  # fd -> (socket, service, client id)
        self.next_cid = {}
        self.searching = args.searching
        self.started = 0
        self.status = 1
        self.operating_mode = 1
        self.pending = []  # (due, fd, sdu)
        self.nmea_config = bytes.fromhex(args.nmea_config)
        self.messages = {}  # (storage, index) -> raw bytes
        for entry in args.sms:
            storage, index, data = entry.split(":")
            self.messages[(int(storage), int(index))] = bytes.fromhex(data)

    def log(self, who, service, cid, sdu):
        if not self.transcript:
            return
        frame = struct.pack("<BHBBB", 1, len(sdu) + 5, 0x80 if who == "M" else 0, service, cid) + sdu
        self.transcript.write("%s %s\n" % (who, frame.hex().upper()))
        self.transcript.flush()

    def send(self, fd, sdu):
        sock, service, cid = self.clients[fd]
        self.log("M", service, cid, sdu)
        try:
            sock.send(sdu)
        except OSError:
            pass

    def response(self, fd, txn, msg, body):
        self.send(fd, struct.pack("<BHHH", 2, txn, msg, len(body)) + body)

    def indication(self, service, msg, body, fd=None):
        if fd is None:
            fds = [f for f, c in self.clients.items() if c[1] == service]
            if not fds:
                return
            fd = fds[0]
        self.send(fd, struct.pack("<BHHH", 4, 0, msg, len(body)) + body)

    def later(self, seconds, fd, sdu):
        self.pending.append((time.monotonic() + seconds, fd, sdu))

    def tlvs(self, area):
        out, at = {}, 0
        while at + 3 <= len(area):
            t, n = struct.unpack_from("<BH", area, at)
            out.setdefault(t, area[at + 3:at + 3 + n])
            at += 3 + n
        return out

    def handle(self, fd, sdu):
        sock, service, cid = self.clients[fd]
        self.log("U", service, cid, sdu)
        if len(sdu) < 7:
            return
        _, txn, msg, n = struct.unpack_from("<BHHH", sdu)
        t = self.tlvs(sdu[7:7 + n])
        body = self.answer(fd, service, txn, msg, t)
        if body is not None:
            self.response(fd, txn, msg, body)

    def answer(self, fd, service, txn, msg, t):
        card = self.card
        if service == 2:  # DMS
            texts = {0x21: b"Sierra Wireless, Incorporated", 0x22: b"MC7354", 0x23: b"SWI9X15C_05.05.58.00"}
            if msg in texts:
                return result() + tlv(0x01, texts[msg])
            if msg == 0x25:
                return result() + tlv(0x11, b"359225050012345")
            if msg == 0x20:
                caps = struct.pack("<IIBBB", 100000000, 50000000, 3, 2 if card.present else 1, 3) + bytes([4, 5, 8])
                return result() + tlv(0x01, caps)
            if msg == 0x2E:
                self.operating_mode = t.get(1, b"\x01")[0]
                return result()
            if msg == 0x01:
                return result()
            if msg == 0x43:
                return result() + tlv(0x01, b"262011234567890") if card.ready() else result(1, 0x03)
            if msg == 0x3C:
                return result() + tlv(0x01, b"8949020000001234567") if card.present else result(1, 0x03)
            if msg == 0x44:
                if self.args.no_uim_state:
                    return result(1, 0x47)
                state = 2 if not card.present else (0 if card.ready() else 1)
                return result() + tlv(0x01, bytes([state]))
            if msg == 0x2B:
                status = {1: 1, 2: 2, 3: 3, 4: 4}[card.pin_state]
                return result() + tlv(0x11, bytes([status, card.pin_tries, card.puk_tries])) + tlv(0x12, bytes([3, 3, 10]))
            if msg in (0x28, 0x29):
                return card.code_request(t.get(1, b"\x00\x00"), msg == 0x29)
            if msg == 0x0FFE:
                return b""
            if msg == 0x0FFD:
                self.later(0.3, fd, struct.pack("<BHHH", 2, txn, msg, 7) + result())
                return None
            if msg == 0x0FFC:
                self.indication(2, msg, tlv(0x01, b"\x07"), fd)
                return None
        elif service == 11:  # UIM
            if msg == 0x2F:
                return result() + card.card_status()
            if msg in (0x26, 0x27):
                return card.code_request(t.get(2, b"\x00\x00"), msg == 0x27)
            if msg == 0x20:
                if self.args.no_imsi_file or not card.ready():
                    return result(1, 0x10)
                content = bytes([8, 0x29, 0x80, 0x01, 0x21, 0x43, 0x65, 0x87, 0x09])
                return result() + tlv(0x11, struct.pack("<H", len(content)) + content)
        elif service == 3:  # NAS
            if msg == 0x5556:  # the vendor's status
                return result() + tlv(0x01, bytes([self.args.swi_temp & 0xFF, 0, 0]))
            if msg in (0x02, 0x03, 0x22, 0x33, 0x2A):
                return result()
            if msg == 0x24:
                if self.searching > 0:
                    self.searching -= 1
                    return result() + tlv(0x01, bytes([2, 0, 2, 0, 0]))
                desc = self.args.plmn_description.encode("latin-1")
                return (result() + tlv(0x01, bytes([1, 1, 1, 1, 1, 8])) +
                        tlv(0x12, struct.pack("<HHB", 262, 1, len(desc)) + desc))
            if msg == 0x44:
                names = bytes([0, 1]) + b"T" + bytes([0, 0, 0, 3]) + b"Tel" + bytes([1, 0, 0, 4]) + "Te".encode("utf-16-le")
                return result() + tlv(0x10, names)
            if msg == 0x25:
                return result() + tlv(0x01, struct.pack("<HHB", 208, 10, 3) + b"SFR")
            if msg == 0x20:
                return result() + tlv(0x11, struct.pack("<H", 1) + bytes([self.args.rssi, 8]))
        elif service in (6, 16):  # PDS, LOC
            if service == 6 and msg == 0x26:
                return result() + tlv(0x01, self.nmea_config)
            if service == 6 and msg == 0x27:
                self.nmea_config = t.get(1, self.nmea_config)
            refused = (service == 6 and msg == 0x31 and t.get(1) == b"\x01") or (service == 16 and msg == 0x22)
            if refused and self.args.no_tracking:
                return result(1, 0x1A)
            return result()
        elif service == 5:  # WMS
            return self.wms(msg, t)
        elif service == 23:  # TS
            if msg == 0x20:
                names = [n.encode() for n in self.args.sensors.split(",") if n]
                return result() + tlv(0x10, bytes([len(names)]) + b"".join(bytes([len(n)]) + n for n in names))
            if msg == 0x21:
                sensor = t.get(1, b"\x00")
                self.response(fd, txn, msg, result())
                report = (tlv(0x01, sensor) + tlv(0x02, struct.pack("<I", self.args.sensor_report_type)) +
                          tlv(0x10, struct.pack("<f", self.args.sensor_temp)))
                self.indication(23, 0x22, report, fd)
                return None
        elif service == 1:  # WDS
            if msg == 0x22:
                return result() + tlv(0x01, bytes([self.status]))
            if msg in (0x00, 0x02):
                return result()
            if msg == 0x20:
                self.started += 1
                if self.args.silent_start:
                    return None
                if self.args.start_fail_once and self.started == 1:
                    return result(1, 0x0E) + tlv(0x10, struct.pack("<H", 14))
                # The response, then the status indication behind it.
                self.status = 2
                self.response(fd, txn, msg, result() + tlv(0x01, struct.pack("<I", 0x12345678)))
                self.indication(1, 0x22, tlv(0x01, b"\x02"), fd)
                return None
            if msg == 0x21:
                self.status = 1
                self.response(fd, txn, msg, result())
                self.indication(1, 0x22, tlv(0x01, b"\x01"), fd)
                return None
            if msg == 0x2D:
                return (result() + tlv(0x1E, bytes([0x0A, 0, 0, 0x0A])) + tlv(0x15, bytes([8, 8, 8, 8])) +
                        tlv(0x20, bytes([9, 0, 0, 0x0A])) + tlv(0x21, bytes([0xFC, 0xFF, 0xFF, 0xFF])))
            if msg == 0x37:
                return result() + tlv(0x01, bytes([10]))
        return result(1, 0x0E)

    def wms(self, msg, t):
        if msg == 0x01:
            return result()
        if msg == 0x20:
            if self.args.sms_cause:
                return result(1, 0x24) + tlv(0x10, struct.pack("<H", 0x0021)) + tlv(0x12, struct.pack("<HB", 0x2A, 0x41))
            return result() + tlv(0x01, struct.pack("<H", 7))
        storage = t.get(1, b"\x00")[0]
        if msg == 0x31:
            indexes = sorted(i for s, i in self.messages if s == storage)
            body = struct.pack("<I", len(indexes)) + b"".join(struct.pack("<IB", i, 1) for i in indexes)
            return result() + tlv(0x01, body)
        if msg == 0x22:
            where = t.get(1, b"")
            index = struct.unpack_from("<I", where, 1)[0] if len(where) >= 5 else -1
            if (self.args.read_needs_mode and 0x10 not in t) or index == self.args.unreadable:
                return result(1, 0x30)
            data = self.messages.get((storage, index))
            if data is None:
                return result(1, 0x31)
            return result() + tlv(0x01, struct.pack("<BBH", 1, 6, len(data)) + data)
        if msg == 0x24:
            if self.args.refuse_mode_255 and t.get(0x12) == b"\xff":
                return result(1, 0x30)
            index = struct.unpack("<I", t[0x10])[0] if len(t.get(0x10, b"")) == 4 else -1
            self.messages.pop((storage, index), None)
            return result()
        return result(1, 0x0E)

    def command(self, line):
        words = line.split()
        if not words:
            return
        if words[0] == "ind" and len(words) >= 3:
            body = bytes.fromhex(words[3]) if len(words) > 3 else b""
            self.indication(int(words[1], 0), int(words[2], 0), body)
        elif words[0] == "raw" and len(words) == 3:
            fds = [f for f, c in self.clients.items() if c[1] == int(words[1], 0)]
            if fds:
                self.send(fds[0], b"" if words[2] == "-" else bytes.fromhex(words[2]))
        elif words[0] == "close" and len(words) == 2:
            for fd in [f for f, c in self.clients.items() if c[1] == int(words[1], 0)]:
                self.clients.pop(fd)[0].close()
        elif words[0] == "nmea" and len(words) in (3, 4):
            service, msg, kind = (6, 0x01, 0x10) if words[1] == "pds" else (16, 0x26, 0x01)
            fds = [f for f, c in self.clients.items() if c[1] == service]
            gap = int(words[3]) / 1000.0 if len(words) == 4 else 0.0
            epoch = -1
            with open(words[2], "rb") as log:
                for sentence in log:
                    # An epoch begins with its RMC; epochs leave gap apart.
                    if sentence.startswith(b"$GPRMC") or epoch < 0:
                        epoch += 1
                    if fds:
                        body = tlv(kind, sentence)
                        self.later(epoch * gap, fds[0], struct.pack("<BHHH", 4, 0, msg, len(body)) + body)
        elif words[0] == "sms" and len(words) == 4:
            storage, index = int(words[1]), int(words[2])
            self.messages[(storage, index)] = bytes.fromhex(words[3])
            self.indication(5, 0x01, tlv(0x10, struct.pack("<BI", storage, index)))
        elif words[0] == "disconnect":
            self.status = 1
            self.indication(1, 0x22, tlv(0x01, b"\x01"))

    def drain(self):
        """What the unit sent before the end goes to the transcript too."""
        for fd in list(self.clients):
            sock = self.clients[fd][0]
            while True:
                try:
                    sdu = sock.recv(65536, socket.MSG_DONTWAIT)
                except OSError:
                    break
                if not sdu:
                    break
                self.handle(fd, sdu)

    def run(self):
        path = self.args.socket
        if os.path.lexists(path):
            os.unlink(path)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        listener.bind(path)
        listener.listen(32)
        print("ready", flush=True)
        stdin = sys.stdin.fileno()
        buffered = b""
        while True:
            now = time.monotonic()
            timeout = min([d for d, _, _ in self.pending], default=now + 1.0) - now
            fds = [listener.fileno(), stdin] + list(self.clients)
            readable, _, _ = select.select(fds, [], [], max(timeout, 0))
            now = time.monotonic()
            for due, fd, sdu in [p for p in self.pending if p[0] <= now]:
                self.pending.remove((due, fd, sdu))
                if fd in self.clients:
                    self.send(fd, sdu)
            for fd in readable:
                if fd == listener.fileno():
                    conn, _ = listener.accept()
                    first = conn.recv(16)
                    if len(first) != 1:
                        conn.close()
                        continue
                    service = first[0]
                    cid = self.next_cid.get(service, 0) + 1
                    self.next_cid[service] = cid
                    conn.send(b"\x00")
                    self.clients[conn.fileno()] = (conn, service, cid)
                elif fd == stdin:
                    data = os.read(stdin, 4096)
                    if not data:
                        self.drain()
                        return
                    buffered += data
                    while b"\n" in buffered:
                        line, buffered = buffered.split(b"\n", 1)
                        self.command(line.decode())
                elif fd in self.clients:
                    sock = self.clients[fd][0]
                    try:
                        sdu = sock.recv(65536)
                    except OSError:
                        sdu = b""
                    if not sdu:
                        del self.clients[fd]
                        sock.close()
                        continue
                    self.handle(fd, sdu)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--socket", required=True)
    parser.add_argument("--transcript")
    parser.add_argument("--pin", default="")
    parser.add_argument("--puk", default="")
    parser.add_argument("--pin-tries", type=int, default=3)
    parser.add_argument("--locked", choices=["pin", "puk", "none"])
    parser.add_argument("--no-uim-state", action="store_true")
    parser.add_argument("--no-imsi-file", action="store_true")
    parser.add_argument("--no-sim", action="store_true")
    parser.add_argument("--start-fail-once", action="store_true")
    parser.add_argument("--silent-start", action="store_true")
    parser.add_argument("--rssi", type=int, default=78)
    parser.add_argument("--searching", type=int, default=1)
    parser.add_argument("--plmn-description", default="")
    parser.add_argument("--nmea-config", default="FF0001")
    parser.add_argument("--no-tracking", action="store_true")
    parser.add_argument("--sms", action="append", default=[])
    parser.add_argument("--read-needs-mode", action="store_true")
    parser.add_argument("--unreadable", type=int, default=-1)
    parser.add_argument("--refuse-mode-255", action="store_true")
    parser.add_argument("--sms-cause", action="store_true")
    parser.add_argument("--sensors", default="")
    parser.add_argument("--sensor-temp", type=float, default=41.7)
    parser.add_argument("--sensor-report-type", type=int, default=0)
    parser.add_argument("--swi-temp", type=int, default=0xF6)
    Modem(parser.parse_args()).run()


if __name__ == "__main__":
    main()
