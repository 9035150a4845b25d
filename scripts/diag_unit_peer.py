#!/usr/bin/python3
"""The device application's side of its binary control pipes, for the
diagnostic console's tests.

Usage: diag_unit_peer.py ROOT CONFIG_JSON RECORD_FILE

Makes ROOT/tmp/vrx_app_in.pipe and ROOT/tmp/vrx_app_out.pipe as FIFOs of
mode 0600 (then writes ROOT/peer.ready), opens the first for reading and the
second for writing, as the unit does, and reads carrier headers (struct
"<III": command, parameter, data length) with their data. Each request is
appended to RECORD_FILE as "command parameter length". CONFIG_JSON holds
  {"on": {"<command>": [reply, ...]}, "start": [reply, ...]}
where a reply is {"cmd": n, "param": n or "echo", and one of "text", "hex",
"file" for its data; "length": a declared length other than the data's;
"close": true to close both pipes and end after it}. "start" replies are
sent once both pipes are open. The peer ends when the console closes its
request pipe.
"""
import json
import os
import struct
import sys


def read_whole(fd, n):
    out = b""
    while len(out) < n:
        piece = os.read(fd, n - len(out))
        if not piece:
            return None
        out += piece
    return out


def write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def reply_bytes(reply, param):
    if "text" in reply:
        data = reply["text"].encode("utf-8")
    elif "hex" in reply:
        data = bytes.fromhex(reply["hex"])
    elif "file" in reply:
        with open(reply["file"], "rb") as f:
            data = f.read()
    else:
        data = b""
    p = param if reply.get("param") == "echo" else reply.get("param", 0)
    length = reply.get("length", len(data))
    return struct.pack("<III", reply["cmd"], p, length) + data


def main():
    root, config_path, record_path = sys.argv[1:4]
    with open(config_path) as f:
        config = json.load(f)
    tmp = os.path.join(root, "tmp")
    os.makedirs(tmp, exist_ok=True)
    in_path = os.path.join(tmp, "vrx_app_in.pipe")
    out_path = os.path.join(tmp, "vrx_app_out.pipe")
    for path in (in_path, out_path):
        os.mkfifo(path, 0o600)
        os.chmod(path, 0o600)
    with open(os.path.join(root, "peer.ready"), "w") as f:
        f.write("ready")
    fd_in = os.open(in_path, os.O_RDONLY)
    fd_out = os.open(out_path, os.O_WRONLY)
    record = open(record_path, "a", buffering=1)

    def send(replies, param):
        for reply in replies:
            write_all(fd_out, reply_bytes(reply, param))
            if reply.get("close"):
                os.close(fd_out)
                os.close(fd_in)
                sys.exit(0)

    send(config.get("start", []), 0)
    while True:
        header = read_whole(fd_in, 12)
        if header is None:
            return
        command, param, length = struct.unpack("<III", header)
        if length and read_whole(fd_in, length) is None:
            return
        record.write("%d %d %d\n" % (command, param, length))
        send(config.get("on", {}).get(str(command), []), param)


if __name__ == "__main__":
    main()
