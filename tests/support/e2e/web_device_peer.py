#!/usr/bin/python3
"""A remote capture device with a web interface of its own, for the unit's
device-interface proxy; written apart from the unit's code.

Usage: web_device_peer.py PORT NAMESPACE_URI DEVICE_ID PASSWORD PAGE_FILE

Registers with the unit on 127.0.0.1:PORT as device DEVICE_ID with PASSWORD
(device_peer.py); its configuration lists one web interface, "Pages", that
needs the access level "Active".

A "Web Service Get" of "/page" is answered with the bytes of PAGE_FILE as
an HTTP reply: "200 OK", "Content-Type: text/html", "Content-Length" and,
unless the command's SendData is false (a HEAD), the body. Any other path
gets an empty "404 Not Found". The reply goes back as a device's upload agent
writes it into a web request context: the header in one write, then the
body in writes of at most 1000 bytes, each write one "Web Content" monitor
message (the command's device ID, monitors chain and receive token, the
bytes behind the XML text). A write the device's send queue cannot take
(QUEUE_BYTES not yet on the wire) fails, and that reply waits for a "Web
Service Continue" with its receive token. A new Get with the same receive
token replaces the reply under way.

When the unit closes the connection the program prints one line, "gets N
continues N stalls N" (stalls: writes that failed), and ends.
"""
import os
import select
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from device_peer import ChunkReader, attribute, command_type, commands, field, message, register, text  # noqa: E402

WRITE_BYTES = 1000
QUEUE_BYTES = 64 * 1024


class Reply:
    def __init__(self, command, data):
        self.command, self.data, self.at, self.waiting = command, data, 0, False


class Device:
    def __init__(self, s, namespace, device, page, header):
        self.s, self.namespace, self.device = s, namespace, device
        self.page, self.header = page, header
        self.reader = ChunkReader()
        self.queue = bytearray()
        self.replies = {}  # by receive token
        self.gets = self.continues = self.stalls = 0

    def take(self, data):
        for body in self.reader.take(data):
            for command in commands(body):
                kind = command_type(command)
                token = field(command, "ReceiveToken", 0)
                if kind == "Web Service Get":
                    self.gets += 1
                    self.replies[token] = Reply(command, self.answer(command))
                elif kind == "Web Service Continue":
                    self.continues += 1
                    if token in self.replies:
                        self.replies[token].waiting = False

    def answer(self, command):
        if text(command, "Name") != "/page":
            return [b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"]
        writes = [self.header]
        if text(command, "SendData").lower() not in ("0", "false"):
            writes += [self.page[at:at + WRITE_BYTES] for at in range(0, len(self.page), WRITE_BYTES)]
        return writes

    def write(self, reply, data):
        """One "Web Content" message into the send queue; False when full."""
        if len(self.queue) >= QUEUE_BYTES:
            return False
        self.queue += message(self.namespace,
                              '<vrx:MonitorCommand vrx:Type="Web Content"><vrx:DeviceID>%s</vrx:DeviceID>'
                              '<vrx:MonitorsChain>%s</vrx:MonitorsChain><vrx:ReceiveToken>%d</vrx:ReceiveToken>'
                              '<vrx:DataSize>%d</vrx:DataSize></vrx:MonitorCommand>'
                              % (self.device, attribute(reply.command, "MonitorsChain"),
                                 field(reply.command, "ReceiveToken", 0), len(data)), data)
        return True

    def pump(self):
        for token, reply in list(self.replies.items()):
            while not reply.waiting and reply.at < len(reply.data):
                if not self.write(reply, reply.data[reply.at]):
                    reply.waiting = True
                    self.stalls += 1
                    break
                reply.at += 1
            if reply.at == len(reply.data):
                del self.replies[token]

    def flush(self):
        try:
            sent = self.s.send(self.queue)
        except BlockingIOError:
            return
        del self.queue[:sent]


def main():
    port, namespace, device, password, page_file = sys.argv[1:6]
    page = open(page_file, "rb").read()
    header = ("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n\r\n" % len(page)).encode()
    s = register(port, namespace, device, password, "web device peer",
                 '<vrx:WebInterfaces><vrx:WebInterface vrx:DeviceAccessLevel="Active">Pages</vrx:WebInterface>'
                 '</vrx:WebInterfaces>')
    s.setblocking(False)
    peer = Device(s, namespace, device, page, header)
    while True:
        readable, writable, _ = select.select([s], [s] if peer.queue else [], [], 1.0)
        if readable:
            try:
                data = s.recv(65536)
            except (BlockingIOError, InterruptedError):
                data = None
            except ConnectionResetError:
                break
            if data == b"":
                break
            if data:
                peer.take(data)
        peer.pump()
        if writable or peer.queue:
            peer.flush()
    print("gets %d continues %d stalls %d" % (peer.gets, peer.continues, peer.stalls), flush=True)
    s.close()


if __name__ == "__main__":
    main()
