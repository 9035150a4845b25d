#!/usr/bin/python3
"""A control tool on the unit's binary control pipes, written from the
record format (12-byte header: command, parameter, data length, little-endian
32-bit words, then the data) and the command table.

Usage: binctl_commands_client.py IN_PIPE OUT_PIPE OUT_DIR SCRIPT
SCRIPT is a file of steps, one a line:
  send CMD [PARAM] [@FILE | =TEXT | z@FILE]   a record (data from a file, a
                                              text, or a file deflated)
  expect CMD [PARAM|*] [save NAME]           the next reply; its data saved
  silence                                    no reply within 0.4 s
  pieces FILE SIZE                           53 records of SIZE bytes, each
                                              answered 54 with its CRC-32
  collect-until CMD...                       replies up to one of the codes;
                                              counts and last parameters
  writing-test                               92, then 95 and 96 records until
                                              a 96 reaches the last 95's count
                                              (92 has no answer and is ignored
                                              while a test ends: sent again
                                              while no 95 comes)
Each step prints one line "ok STEP seconds=S" or "FAILED STEP: why"; the run
exits 0 when every step passed.
"""

import os
import select
import struct
import sys
import time
import zlib

TIMEOUT = 60.0


class Peer:
    def __init__(self, in_pipe, out_pipe):
        self.fd_in = os.open(in_pipe, os.O_WRONLY)
        self.fd_out = os.open(out_pipe, os.O_RDONLY)

    def send(self, command, parameter=0, data=b""):
        os.write(self.fd_in, struct.pack("<III", command, parameter, len(data)) + data)

    def read_exact(self, n, deadline):
        data = b""
        while len(data) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError("timed out after %d of %d bytes" % (len(data), n))
            ready, _, _ = select.select([self.fd_out], [], [], left)
            if not ready:
                continue
            chunk = os.read(self.fd_out, n - len(data))
            if not chunk:
                raise RuntimeError("the unit closed its pipe")
            data += chunk
        return data

    def read_record(self, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        command, parameter, length = struct.unpack("<III", self.read_exact(12, deadline))
        return command, parameter, self.read_exact(length, deadline)

    def silent(self, seconds):
        ready, _, _ = select.select([self.fd_out], [], [], seconds)
        return not ready


def data_of(spec, out_dir):
    if spec.startswith("="):
        return spec[1:].encode()
    if spec.startswith("z@"):
        return zlib.compress(open(os.path.join(out_dir, spec[2:]), "rb").read())
    if spec.startswith("@"):
        return open(os.path.join(out_dir, spec[1:]), "rb").read()
    raise RuntimeError("bad data " + spec)


def run_step(peer, words, out_dir, sent_at):
    verb = words[0]
    if verb == "send":
        parameter = int(words[2]) if len(words) > 2 and not words[2][0] in "=@z" else 0
        spec = next((w for w in words[2:] if w[0] in "=@z"), None)
        peer.send(int(words[1]), parameter, data_of(spec, out_dir) if spec else b"")
        sent_at[0] = time.monotonic()
        return ""
    if verb == "expect":
        command, parameter, data = peer.read_record()
        seconds = time.monotonic() - sent_at[0]
        if command != int(words[1]):
            raise RuntimeError("reply %d/%d (%d bytes) instead of %s" % (command, parameter, len(data), words[1]))
        if len(words) > 2 and words[2] != "*" and parameter != int(words[2]):
            raise RuntimeError("parameter %d instead of %s" % (parameter, words[2]))
        if "save" in words:
            with open(os.path.join(out_dir, words[words.index("save") + 1]), "wb") as f:
                f.write(data)
        return "seconds=%.3f parameter=%d length=%d" % (seconds, parameter, len(data))
    if verb == "silence":
        if not peer.silent(0.4):
            command, parameter, data = peer.read_record()
            raise RuntimeError("unexpected reply %d/%d" % (command, parameter))
        return ""
    if verb == "pieces":
        whole = open(os.path.join(out_dir, words[1]), "rb").read()
        size = int(words[2])
        count = 0
        for at in range(0, len(whole), size):
            piece = whole[at:at + size]
            peer.send(53, 0, piece)
            command, parameter, _ = peer.read_record()
            if command != 54 or parameter != zlib.crc32(piece):
                raise RuntimeError("piece %d: %d/%08x, crc32 %08x" % (count, command, parameter, zlib.crc32(piece)))
            count += 1
        return "pieces=%d" % count
    if verb == "collect-until":
        ends = {int(w) for w in words[1:]}
        counts = {}
        last = {}
        while True:
            command, parameter, _ = peer.read_record()
            counts[command] = counts.get(command, 0) + 1
            last[command] = parameter
            if command in ends:
                break
        return " ".join("r%d=%dx,last=%d" % (c, counts[c], last[c]) for c in sorted(counts))
    if verb == "writing-test":
        written, read = [], []
        for _ in range(20):
            peer.send(92)
            if not peer.silent(1.0):
                break
        while True:
            command, parameter, _ = peer.read_record()
            if command == 95:
                if read:
                    raise RuntimeError("95 after 96")
                written.append(parameter)
            elif command == 96:
                read.append(parameter)
            else:
                raise RuntimeError("reply %d/%d in the writing test" % (command, parameter))
            if read and read[-1] == written[-1]:
                break
        steps_ok = all(b - a == 2345 for a, b in zip(written, written[1:])) and \
            all(b - a == 2345 for a, b in zip(read, read[1:])) and written[0] == 0 and read[0] == 0
        return "written=%d read=%d blocks=%d steps=%s" % (written[-1], read[-1], len(written) - 1,
                                                           "ok" if steps_ok else "bad")
    raise RuntimeError("unknown step " + verb)


def main():
    in_pipe, out_pipe, out_dir, script = sys.argv[1:5]
    peer = Peer(in_pipe, out_pipe)
    sent_at = [time.monotonic()]
    for number, line in enumerate(open(script).read().splitlines()):
        words = line.split()
        if not words or words[0].startswith("#"):
            continue
        try:
            detail = run_step(peer, words, out_dir, sent_at)
        except (OSError, RuntimeError, ValueError) as e:
            print("FAILED %d %s: %s" % (number, line, e), flush=True)
            return 1
        print("ok %d %s %s" % (number, line, detail), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
