# An action camera for the receiver tests: HTTP on 8080 and 80 of its
# address (every request logged as "PORT PATH"), keep-alive datagrams taken
# on UDP 8554 (logged "KEEPALIVE <exact bytes>"), and after a start request
# that it accepts, the transport stream file sent once to the unit's UDP
# 8554, seven packets a datagram behind a 12-byte RTP header; before it a
# 12-byte datagram, and a datagram from the stranger address.
# On 8080 the first request form answers 200 with an empty body (refused),
# the second one 200 with a body; port 80 answers 404.
# With the mode "ffmpeg", an accepted start runs `ffmpeg -re` sending the
# file again and again as RTP transport stream until the stop request, and
# a stranger's datagram goes every half second meanwhile.
# argv: host unit-host ts-file log stranger [mode]
import http.server, os, signal, socket, subprocess, sys, threading, time

host, unit, ts_path, log_path, stranger = sys.argv[1:6]
MODE = sys.argv[6] if len(sys.argv) > 6 else "once"
running = {"ffmpeg": None}
log = open(log_path, "a", buffering=1)
lock = threading.Lock()
TS = open(ts_path, "rb").read()
SECOND = "/gp/gpControl/execute?p1=gpStream&a1=proto_v2&c1="

def note(line):
    with lock: log.write(line + "\n")

def stream():
    out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    out.bind((host, 0))
    out.sendto(b"\x80" * 12, (unit, 8554))
    odd = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    odd.bind((stranger, 0))
    odd.sendto(b"\x80\x21" + b"\0" * 10 + (b"\x47\x01\x00\x10" + b"STRANGER" * 23)[:188] * 7, (unit, 8554))
    seq = 0
    for i in range(0, len(TS), 188 * 7):
        header = bytes([0x80, 33, (seq >> 8) & 255, seq & 255]) + b"\0" * 8
        out.sendto(header + TS[i:i + 188 * 7], (unit, 8554))
        seq += 1
        time.sleep(0.002)
    note("SENT %d" % seq)

def start_ffmpeg():
    with lock:
        if running["ffmpeg"]: return
        running["ffmpeg"] = subprocess.Popen(
            ["/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-re", "-stream_loop", "-1", "-i", ts_path, "-c", "copy",
             "-f", "rtp_mpegts", "rtp://%s:8554?localaddr=%s" % (unit, host)])
    threading.Thread(target=strangers, daemon=True).start()

def stop_ffmpeg():
    with lock:
        p, running["ffmpeg"] = running["ffmpeg"], None
    if p:
        p.terminate(); p.wait()

def strangers():
    odd = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    odd.bind((stranger, 0))
    while running["ffmpeg"]:
        odd.sendto(b"\x80\x21" + b"\0" * 10 + (b"\x47\x01\x00\x10" + b"STRANGER" * 23)[:188] * 7, (unit, 8554))
        time.sleep(0.5)

class Camera(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_GET(self):
        port = self.server.server_address[1]
        note("%d %s" % (port, self.path))
        body = b""
        status = 404
        if port == 8080:
            status = 200
            if self.path.startswith(SECOND):
                body = b'{"ok":1}'
                if self.path.endswith("restart"):
                    if MODE == "ffmpeg": start_ffmpeg()
                    else: threading.Thread(target=stream, daemon=True).start()
                elif MODE == "ffmpeg":
                    stop_ffmpeg()
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

def keepalives():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((host, 8554))
    while True:
        data, _ = s.recvfrom(2048)
        note("KEEPALIVE " + repr(data))

servers = [http.server.ThreadingHTTPServer((host, p), Camera) for p in (8080, 80)]
for s in servers: threading.Thread(target=s.serve_forever, daemon=True).start()
threading.Thread(target=keepalives, daemon=True).start()
signal.signal(signal.SIGTERM, lambda *a: (stop_ffmpeg(), os._exit(0)))
print("ready", flush=True)
while True: time.sleep(3600)
