#!/usr/bin/python3
"""gst-rtsp-server serving the H.264 track of a Matroska file at PORT, path
/stream, as one shared pipeline for every player (paced by the clock, as a
live camera is); prints "ready" when it listens.

usage: rtsp_fanout_gst.py FILE PORT
"""
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


def main():
    path, port = sys.argv[1], sys.argv[2]
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(port)
    factory = GstRtspServer.RTSPMediaFactory()
    # The path goes in as one quoted property value, never as pipeline text.
    location = path.replace("\\", "\\\\").replace('"', '\\"')
    factory.set_launch('( filesrc location="%s" ! matroskademux ! rtph264pay name=pay0 pt=96 config-interval=-1 )'
                       % location)
    factory.set_shared(True)
    server.get_mount_points().add_factory("/stream", factory)
    if server.attach(None) == 0:
        print("cannot listen on port %s" % port, file=sys.stderr)
        return 1
    print("ready", flush=True)
    GLib.MainLoop().run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
