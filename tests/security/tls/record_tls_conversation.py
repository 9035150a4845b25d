#!/usr/bin/python3
"""Records one TLS 1.0 conversation between real tools, byte for byte.

usage: record_tls_conversation.py OUTDIR (openssl|gnutls) CIPHER

An RSA key and certificate are made in OUTDIR; the server (openssl s_server
-rev, or gnutls-serv --echo) and the client (openssl s_client or gnutls-cli)
talk through socat on loopback, which writes what the client sent to
OUTDIR/c2s.bin and what the server sent to OUTDIR/s2c.bin. The client's key
log is OUTDIR/keylog.txt. The client sends two lines, waits for each answer,
and then ends its input, so the conversation closes with alerts.
"""
import os
import select
import socket
import subprocess
import sys
import time

out, tool, cipher = sys.argv[1], sys.argv[2], sys.argv[3]
key, cert = os.path.join(out, "key.pem"), os.path.join(out, "cert.pem")
subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                "-subj", "/CN=localhost", "-days", "2"], check=True, capture_output=True)

conf = os.path.join(out, "openssl.cnf")
with open(conf, "w") as f:
    f.write("openssl_conf = default_conf\n[default_conf]\nssl_conf = ssl_sect\n[ssl_sect]\n"
            "system_default = system_default_sect\n[system_default_sect]\n"
            "Options = -ExtendedMasterSecret\nMinProtocol = None\nCipherString = DEFAULT:@SECLEVEL=0\n")
env = dict(os.environ, OPENSSL_CONF=conf, SSLKEYLOGFILE=os.path.join(out, "keylog.txt"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, deadline):
    want = ":%04X" % port
    while time.time() < deadline:
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[1].endswith(want) and fields[3] == "0A":
                    return
        time.sleep(0.01)
    sys.exit("nothing listens on port %d" % port)


def read_until(proc, text, deadline):
    seen = b""
    while text not in seen:
        if time.time() > deadline:
            sys.exit("no %r from %s; got %r" % (text, proc.args[0], seen))
        ready, _, _ = select.select([proc.stdout], [], [], 1.0)
        if ready:
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                sys.exit("%s ended; got %r" % (proc.args[0], seen))
            seen += chunk
    return seen


deadline = time.time() + 60
server_port, relay_port = free_port(), free_port()
if tool == "openssl":
    server = subprocess.Popen(["openssl", "s_server", "-accept", "127.0.0.1:%d" % server_port, "-naccept", "1",
                               "-rev", "-tls1", "-cipher", cipher + ":@SECLEVEL=0", "-no_etm", "-key", key,
                               "-cert", cert], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, env=env)
else:
    priority = ("NORMAL:-VERS-ALL:+VERS-TLS1.0:-CIPHER-ALL:+" + cipher +
                ":-MAC-ALL:+SHA1:-KX-ALL:+RSA:%NO_ETM:%NO_SESSION_HASH")
    server = subprocess.Popen(["gnutls-serv", "--echo", "-p", str(server_port), "--x509keyfile", key,
                               "--x509certfile", cert, "--disable-client-cert", "--priority", priority],
                              stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
wait_listening(server_port, deadline)

relay = subprocess.Popen(["socat", "-r", os.path.join(out, "c2s.bin"), "-R", os.path.join(out, "s2c.bin"),
                          "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr" % relay_port,
                          "TCP:127.0.0.1:%d" % server_port])
wait_listening(relay_port, deadline)

if tool == "openssl":
    client = subprocess.Popen(["openssl", "s_client", "-connect", "127.0.0.1:%d" % relay_port, "-tls1",
                               "-cipher", cipher + ":@SECLEVEL=0", "-no_etm", "-quiet", "-no_ign_eof",
                               "-keylogfile", os.path.join(out, "keylog.txt")],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
else:
    client = subprocess.Popen(["gnutls-cli", "127.0.0.1", "-p", str(relay_port), "--insecure",
                               "--priority", priority], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, env=env)

lines = [b"hello over the recorded record layer", b"x" * 1000 + b"end"]
for line in lines:
    client.stdin.write(line + b"\n")
    client.stdin.flush()
    answer = line[::-1] if tool == "openssl" else line
    read_until(client, answer, deadline)
client.stdin.close()
client.wait(timeout=30)
relay.wait(timeout=30)
server.kill()
server.wait()
print("recorded")
