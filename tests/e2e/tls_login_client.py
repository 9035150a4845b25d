#!/usr/bin/python3
"""A TLS 1.0 monitor written apart from the unit's code: connects to
127.0.0.1:PORT with Python's ssl module (the given cipher, the unit's
certificate as the only trust, no name check: the certificate names the
device ID), logs in with the XML messages of LOGIN_FILE and prints what the
unit answers until a "vrx:" reply arrived or the unit closed.

Usage: tls_login_client.py PORT CA_FILE CIPHER LOGIN_FILE
"""
import socket
import ssl
import sys


def main():
    port, ca_file, cipher, login_file = sys.argv[1:5]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.minimum_version = ssl.TLSVersion.TLSv1
    context.maximum_version = ssl.TLSVersion.TLSv1
    context.set_ciphers(cipher)
    context.check_hostname = False
    context.load_verify_locations(ca_file)
    with socket.create_connection(("127.0.0.1", int(port)), timeout=60) as raw:
        with context.wrap_socket(raw) as s:
            print("VERSION", s.version(), "CIPHER", s.cipher()[0], flush=True)
            s.sendall(open(login_file, "rb").read())
            received = b""
            while b"vrx:" not in received:
                data = s.recv(65536)
                if not data:
                    break
                received += data
            sys.stdout.write(received.decode("utf-8", "replace"))


if __name__ == "__main__":
    main()
