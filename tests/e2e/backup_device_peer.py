#!/usr/bin/python3
"""A remote capture device of the messaging protocol's XML format, written
apart from the unit's code, for the recordings backup.

Usage: backup_device_peer.py PORT NAMESPACE_URI DEVICE_ID PASSWORD FOLDER

Connects to 127.0.0.1:PORT and registers as device DEVICE_ID with PASSWORD:
its configuration, its status (named "Peer DEVICE_ID") and a status
extension saying it is connected over Ethernet, then "Ready". Every byte
received goes to FOLDER/received as it arrives. The unit's "Get Recordings
List" commands are answered only while the file FOLDER/answer exists: the
recordings area's root holds one video file, "clip.mp4". The program ends
when the unit closes the connection (or the test kills it).
"""
import os
import re
import socket
import sys


def message(namespace, children):
    return ('<vrx:Message xmlns:vrx="%s">%s</vrx:Message>' % (namespace, children)).encode()


def main():
    port, namespace, device, password, folder = sys.argv[1:6]
    s = socket.create_connection(("127.0.0.1", int(port)), timeout=60)
    s.sendall(message(namespace, '<vrx:CaptureDeviceConfig vrx:DeviceID="%s" vrx:Password="%s"/>' % (device, password)))
    s.sendall(message(namespace, '<vrx:CaptureDeviceStatus vrx:DeviceID="%s"><vrx:Name>Peer %s</vrx:Name>'
                                 '</vrx:CaptureDeviceStatus>' % (device, device)))
    s.sendall(message(namespace, '<vrx:CaptureDeviceStatusExtension vrx:DeviceID="%s"><vrx:Connection vrx:Type="Ethernet"/>'
                                 '</vrx:CaptureDeviceStatusExtension>' % device))
    s.sendall(message(namespace, '<vrx:MaintenanceMessage vrx:Type="Ready"/>'))
    s.settimeout(0.05)
    seen = b""
    answered = 0
    with open(os.path.join(folder, "received"), "wb") as f:
        while True:
            try:
                data = s.recv(65536)
                if not data:
                    break
                f.write(data)
                f.flush()
                seen += data
            except socket.timeout:
                pass
            except ConnectionResetError:
                break
            asked = len(re.findall(rb'vrx:Type="Get Recordings List"', seen))
            if asked > answered and os.path.exists(os.path.join(folder, "answer")):
                answered = asked
                s.sendall(message(namespace, '<vrx:MonitorCommand vrx:Type="Media Files List"><vrx:DeviceID>%s</vrx:DeviceID>'
                                             '<vrx:MediaFilesList><vrx:MediaFile vrx:Name="clip.mp4" vrx:MediaType="Video File" '
                                             'vrx:VideoChannel="0" vrx:Duration="60"/></vrx:MediaFilesList></vrx:MonitorCommand>'
                                             % device))
    s.close()


if __name__ == "__main__":
    main()
