"""What the python3 capture-device peers of the running-unit tests and
benchmarks share: the messaging protocol's binary chunks (01 2A 53 E8, the
body length as 32-bit little-endian, the body: an XML message, maybe
zlib-compressed, or a binary packet), the registration of a device with
the unit, and the fields of the unit's device commands. Written apart from
the unit's code.

A peer script imports it after putting this folder on sys.path.
"""
import re
import socket
import struct
import zlib

CHUNK_MAGIC = b"\x01\x2A\x53\xE8"
CHUNK_HEADER = 8


def chunk(body):
    return CHUNK_MAGIC + struct.pack("<I", len(body)) + body


def message(namespace, children, extra=b""):
    """One XML message; extra bytes follow the text behind a zero byte."""
    text = ('<vrx:Message xmlns:vrx="%s">%s</vrx:Message>' % (namespace, children)).encode()
    return chunk(text + b"\0" + extra if extra else text)


def text(command, name):
    m = re.search(r"<vrx:%s>([^<]*)</vrx:%s>" % (name, name), command)
    return m.group(1) if m else ""


def field(command, name, default):
    m = re.search(r"<vrx:%s>([^<]*)</vrx:%s>" % (name, name), command)
    return int(m.group(1)) if m else default


def attribute(command, name):
    """An attribute of the command's element (its device, monitors chain)."""
    m = re.match(r'<vrx:\w+[^>]*? vrx:%s="([^"]*)"' % name, command)
    return m.group(1) if m else ""


def commands(body):
    """The device commands in a chunk's body (none in a binary packet)."""
    if body[:3] == b"VRX":
        return []
    return re.findall(r"<vrx:CaptureDeviceCommand .*?</vrx:CaptureDeviceCommand>",
                      body.decode("utf-8", "replace"), re.S)


def command_type(command):
    m = re.search(r'vrx:Type="([^"]*)"', command)
    return m.group(1) if m else ""


class ChunkReader:
    """Cuts the chunks out of the bytes received, in order."""

    def __init__(self):
        self.pending = b""

    def take(self, data):
        """The bodies completed by data, decompressed."""
        self.pending += data
        bodies = []
        while len(self.pending) >= CHUNK_HEADER:
            if self.pending[:4] != CHUNK_MAGIC:
                raise ValueError("no chunk header: %r" % self.pending[:16])
            (length,) = struct.unpack_from("<I", self.pending, 4)
            if len(self.pending) < CHUNK_HEADER + length:
                break
            body = self.pending[CHUNK_HEADER:CHUNK_HEADER + length]
            self.pending = self.pending[CHUNK_HEADER + length:]
            bodies.append(zlib.decompress(body) if body[:1] == b"\x78" else body)
        return bodies


def register(port, namespace, device, password, application, config_children=""):
    """Connects to the unit on 127.0.0.1:port as device with password: its
    configuration (config_children inside it), its status (named "Peer
    DEVICE"), a status extension saying it is connected over Ethernet, its
    node attributes and "Ready". The connected socket."""
    s = socket.create_connection(("127.0.0.1", int(port)), timeout=60)
    s.sendall(message(namespace, '<vrx:CaptureDeviceConfig vrx:DeviceID="%s" vrx:Password="%s">%s'
                                 '</vrx:CaptureDeviceConfig>' % (device, password, config_children)))
    s.sendall(message(namespace, '<vrx:CaptureDeviceStatus vrx:DeviceID="%s"><vrx:Name>Peer %s</vrx:Name>'
                                 '</vrx:CaptureDeviceStatus>' % (device, device)))
    s.sendall(message(namespace, '<vrx:CaptureDeviceStatusExtension vrx:DeviceID="%s"><vrx:Connection '
                                 'vrx:Type="Ethernet"/></vrx:CaptureDeviceStatusExtension>' % device))
    # As a unit does: without its node attributes the connection never
    # counts as up, and its end would not count as the device leaving.
    s.sendall(message(namespace, '<vrx:MaintenanceMessage vrx:Type="Node Attributes"><vrx:ApplicationName>%s'
                                 '</vrx:ApplicationName><vrx:TransportProtocol>TCP</vrx:TransportProtocol>'
                                 '</vrx:MaintenanceMessage>' % application))
    s.sendall(message(namespace, '<vrx:MaintenanceMessage vrx:Type="Ready"/>'))
    return s
