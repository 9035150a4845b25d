#!/usr/bin/python3
"""A remote capture device of the messaging protocol's binary format,
written apart from the unit's code, for the recordings backup.

Usage: backup_device_peer.py PORT NAMESPACE_URI DEVICE_ID PASSWORD FOLDER

Connects to 127.0.0.1:PORT, speaks in binary chunks and registers as
device DEVICE_ID with PASSWORD, reporting an Ethernet connection
(tests/support/e2e/device_peer.py). Every chunk received goes,
decompressed, to FOLDER/received as it arrives.

The unit's "Get Recordings List" commands are answered only while the file
FOLDER/answer exists: the recordings area's root holds one video recording,
"clip": its description "clip.mfd" (an MP4 file of this device) and its
media file "clip.mp4", whose bytes are those of FOLDER/clip.mp4; it has no
companions. "Request File Content" commands are answered only while
FOLDER/serve exists: with device file blocks (packet type 15) of at most
800 bytes, each with its CRC-32, or for a file it does not have with a file
error (packet type 22).
While the file FOLDER/tree exists, the lists are those of a small tree
instead: the root holds "clip" (as above), the folder "F", and entries
whose names would leave the unit's downloads folder: the folders ".." and
"a/b", the recordings "..", "a/b" and "\x01x"; "F" holds the recording
"inner" (an MP4 file whose bytes are those of FOLDER/inner.mp4). Each list
request's directory goes, one per line, to FOLDER/lists; each file content
request's directory and name to FOLDER/requests.
The program ends when the unit closes the connection (or the test kills it).
"""
import os
import socket
import struct
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "e2e"))
from device_peer import ChunkReader, chunk, commands, field, message, register, text  # noqa: E402

DEVICE_FILE_BLOCK = 15
FILE_ERROR = 22
FORMAT_VERSION = 2
BLOCK_BYTES = 800


def file_block(device, token, size, offset, data):
    # "VRX", type, version; no monitors, the file size, the device, the
    # exchange (the command's receive token), the offset, the CRC, the length.
    return chunk(b"VRX" + bytes([DEVICE_FILE_BLOCK, FORMAT_VERSION]) +
                 struct.pack("<IQIIQII", 0, size, int(device), token, offset, zlib.crc32(data), len(data)) + data)


def file_error(device, token):
    return chunk(b"VRX" + bytes([FILE_ERROR, FORMAT_VERSION]) + struct.pack("<III", 0, token, int(device)))


# The tree's lists: (name, media type, starting time) per directory.
TREE = {
    "": [("clip", "Video File", "2026/05/01 09:00:00"), ("F", "Files Folder", ""), ("..", "Files Folder", ""),
         ("a/b", "Files Folder", ""), ("..", "Video File", "2026/05/01 09:01:00"),
         ("a/b", "Video File", "2026/05/01 09:02:00"), ("\x01x", "Video File", "2026/05/01 09:03:00")],
    "F": [("inner", "Video File", "2026/05/02 10:00:00")],
}


def media_file(name, kind, start):
    # A control character goes as it is: the unit's reader takes it raw
    # (a character reference to it would make the whole list malformed).
    quoted = name
    if kind == "Files Folder":
        return '<vrx:MediaFile vrx:Name="%s" vrx:MediaType="%s"/>' % (quoted, kind)
    return ('<vrx:MediaFile vrx:Name="%s" vrx:MediaType="%s" vrx:StartingTime="%s" vrx:VideoChannel="0" '
            'vrx:Duration="60" vrx:MediaFileExtension=".mp4"/>' % (quoted, kind, start))


class Peer:
    def __init__(self, s, namespace, device, folder):
        self.s, self.namespace, self.device, self.folder = s, namespace, device, folder
        self.reader = ChunkReader()
        self.lists = []     # the list commands not answered yet
        self.requests = []  # the content requests not answered yet

    def take(self, data, out):
        """Cuts the chunks out of the bytes received; keeps the commands."""
        for body in self.reader.take(data):
            out.write(body + b"\n")
            out.flush()
            for command in commands(body):
                if 'vrx:Type="Get Recordings List"' in command:
                    self.lists.append(command)
                elif 'vrx:Type="Request File Content"' in command:
                    self.requests.append(command)

    def log(self, name, line):
        with open(os.path.join(self.folder, name), "a") as f:
            f.write(line + "\n")

    def description(self, start):
        return ('<?xml version="1.0" encoding="UTF-8"?><vrx:MediaFileDescription xmlns:vrx="%s">'
                '<vrx:MediaFileExtension>.mp4</vrx:MediaFileExtension><vrx:MediaFileType>Video File'
                '</vrx:MediaFileType><vrx:DeviceID>%s</vrx:DeviceID><vrx:StartingTime>%s'
                '</vrx:StartingTime></vrx:MediaFileDescription>' % (self.namespace, self.device, start)).encode()

    def answer_tree(self):
        for command in self.lists:
            directory = text(command, "Directory")
            self.log("lists", directory)
            entries = "".join(media_file(*entry) for entry in TREE.get(directory, []))
            self.s.sendall(message(self.namespace,
                                   '<vrx:MonitorCommand vrx:Type="Media Files List"><vrx:DeviceID>%s</vrx:DeviceID>'
                                   '<vrx:Directory>%s</vrx:Directory><vrx:MediaFilesList>%s</vrx:MediaFilesList>'
                                   '</vrx:MonitorCommand>' % (self.device, directory, entries)))
        self.lists = []
        files = {
            ("", "clip.mfd"): self.description("2026/05/01 09:00:00"),
            ("", "clip.mp4"): open(os.path.join(self.folder, "clip.mp4"), "rb").read(),
            ("F", "inner.mfd"): self.description("2026/05/02 10:00:00"),
            ("F", "inner.mp4"): open(os.path.join(self.folder, "inner.mp4"), "rb").read(),
        }
        for command in self.requests:
            self.send_file(command, files, text(command, "Directory"))
        self.requests = []

    def send_file(self, command, files, directory):
        token = field(command, "ReceiveToken", 0)
        name = text(command, "Name")
        self.log("requests", directory + "|" + name)
        data = files.get((directory, name))
        if data is None:
            self.s.sendall(file_error(self.device, token))
            return
        start = field(command, "Position", 0)
        size = field(command, "Size", 0)
        end = len(data) if size <= 0 else min(len(data), start + size)
        for offset in range(start, end, BLOCK_BYTES):
            self.s.sendall(file_block(self.device, token, len(data), offset,
                                      data[offset:min(end, offset + BLOCK_BYTES)]))

    def answer(self):
        if os.path.exists(os.path.join(self.folder, "tree")):
            self.answer_tree()
            return
        if self.lists and os.path.exists(os.path.join(self.folder, "answer")):
            self.lists = []
            self.s.sendall(message(self.namespace,
                                   '<vrx:MonitorCommand vrx:Type="Media Files List"><vrx:DeviceID>%s</vrx:DeviceID>'
                                   '<vrx:MediaFilesList><vrx:MediaFile vrx:Name="clip" vrx:MediaType="Video File" '
                                   'vrx:VideoChannel="0" vrx:Duration="60"/></vrx:MediaFilesList></vrx:MonitorCommand>'
                                   % self.device))
        if self.requests and os.path.exists(os.path.join(self.folder, "serve")):
            files = {
                ("", "clip.mfd"): self.description("2026/05/01 09:00:00"),
                ("", "clip.mp4"): open(os.path.join(self.folder, "clip.mp4"), "rb").read(),
            }
            for command in self.requests:
                self.send_file(command, files, "")
            self.requests = []


def main():
    port, namespace, device, password, folder = sys.argv[1:6]
    s = register(port, namespace, device, password, "backup peer")
    s.settimeout(0.05)
    peer = Peer(s, namespace, device, folder)
    with open(os.path.join(folder, "received"), "wb") as out:
        while True:
            try:
                data = s.recv(65536)
                if not data:
                    break
                peer.take(data, out)
            except socket.timeout:
                pass
            except ConnectionResetError:
                break
            peer.answer()
    s.close()


if __name__ == "__main__":
    main()
