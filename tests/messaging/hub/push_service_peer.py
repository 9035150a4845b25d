#!/usr/bin/env python3
"""The push service's side of the XMPP tests, over TLS on 127.0.0.1.

peer PORT HOST CAFILE USER PASSWORD RESOURCE
    Logs in to the XMPP server as another resource of the application
    server's account (with a priority, so stanzas to the bare account come
    here), prints "READY", then prints "DATA <from-jid> <json>" for every
    data message that arrives and sends what stdin asks:
    "SEND <to-jid> <json>" (a push-service message to the client).

listener PORT CERTFILE KEYFILE RECORD
    A TLS server for one client that offers SASL PLAIN at once and writes
    to RECORD "handshake" once the client completed the TLS handshake and
    "auth" when an authentication element arrived. Prints "LISTENING".
"""
import base64
import html
import re
import select
import socket
import ssl
import sys

STREAMS = "http://etherx.jabber.org/streams"


def out(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class Stream:
    def __init__(self, sock):
        self.sock = sock
        self.buf = ""

    def send(self, text):
        self.sock.sendall(text.encode())

    def fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("server closed")
        self.buf += data.decode()

    def wait_for(self, marker):
        while marker not in self.buf:
            self.fill()
        i = self.buf.index(marker) + len(marker)
        head, self.buf = self.buf[:i], self.buf[i:]
        return head

    def open(self, domain):
        self.send("<?xml version='1.0'?><stream:stream to='%s' version='1.0' "
                  "xmlns='jabber:client' xmlns:stream='%s'>" % (domain, STREAMS))
        return self.wait_for("</stream:features>")


MESSAGE = re.compile(r"<message\b([^>]*)>(.*?)</message>", re.S)
GCM = re.compile(r"<gcm\b[^>]*>(.*?)</gcm>", re.S)
FROM = re.compile(r"""\bfrom=(["'])(.*?)\1""")


def run_peer(port, host, cafile, user, password, resource):
    context = ssl.create_default_context(cafile=cafile)
    raw = socket.create_connection(("127.0.0.1", port))
    stream = Stream(context.wrap_socket(raw, server_hostname=host))
    features = stream.open(host)
    if "PLAIN" not in features:
        raise SystemExit("no PLAIN: " + features)
    token = base64.b64encode(("\0%s\0%s" % (user, password)).encode()).decode()
    stream.send("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>%s</auth>" % token)
    reply = stream.wait_for(">")
    if "<success" not in reply:
        reply += stream.buf
        raise SystemExit("authentication failed: " + reply)
    stream.buf = ""
    stream.open(host)
    stream.send("<iq type='set' id='b1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
                "<resource>%s</resource></bind></iq>" % resource)
    stream.wait_for("</iq>")
    stream.send("<presence><priority>5</priority></presence>")
    out("READY")
    while True:
        ready, _, _ = select.select([stream.sock, sys.stdin], [], [])
        if sys.stdin in ready:
            line = sys.stdin.readline()
            if not line:
                return
            parts = line.rstrip("\n").split(" ", 2)
            if len(parts) == 3 and parts[0] == "SEND":
                _, to, text = parts
                stream.send("<message to='%s'><gcm xmlns='google:mobile:data'>%s</gcm></message>"
                            % (html.escape(to), html.escape(text, quote=False)))
        if stream.sock in ready or stream.sock.pending():
            try:
                stream.fill()
            except EOFError:
                out("CLOSED")
                return
            while True:
                match = MESSAGE.search(stream.buf)
                if not match:
                    break
                stream.buf = stream.buf[match.end():]
                gcm = GCM.search(match.group(2))
                sender = FROM.search(match.group(1))
                if gcm and sender:
                    out("DATA %s %s" % (html.unescape(sender.group(2)), html.unescape(gcm.group(1))))


def run_listener(port, certfile, keyfile, record):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certfile, keyfile)
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", port))
    server.listen(1)
    out("LISTENING")
    raw, _ = server.accept()
    seen = ""
    try:
        conn = context.wrap_socket(raw, server_side=True)
        with open(record, "a") as f:
            f.write("handshake\n")
        conn.sendall(("<?xml version='1.0'?><stream:stream from='push.test' id='1' version='1.0' "
                      "xmlns='jabber:client' xmlns:stream='%s'><stream:features>"
                      "<mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><mechanism>PLAIN"
                      "</mechanism></mechanisms></stream:features>" % STREAMS).encode())
        while True:
            data = conn.recv(65536)
            if not data:
                break
            seen += data.decode(errors="replace")
            if "<auth" in seen:
                break
    except (ssl.SSLError, OSError) as error:
        out("TLS " + str(error))
    with open(record, "a") as f:
        f.write("auth\n" if "<auth" in seen else "no auth\n")
    out("DONE")


def main():
    if sys.argv[1] == "peer":
        run_peer(int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6], sys.argv[7])
    elif sys.argv[1] == "listener":
        run_listener(int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5])


if __name__ == "__main__":
    main()
