#!/usr/bin/python3
"""HTTP and WebSocket clients written apart from the unit's code.

Usage: web_client.py MODE PORT

Talks to 127.0.0.1:PORT and prints one line per thing it saw:
  lowercase  a POST whose header names are all lower case, then a GET on
             the same connection: "<status> <body>" for each reply;
  bytewise   a GET sent one byte per write: "<status> <content length>",
             then "extra <n>" with the bytes that followed the reply;
  longline   a GET with a 2000-byte header line: "<status>", then
             "closed" once the unit has closed the connection;
  ws         a WebSocket on /websocket with sub-protocol vrx: "protocol
             <p>", then each message as "text <t>" or "binary <hex>", in
             the order: two from the unit, the answers to a good and to a
             stale cookie, and the unit's alive message;
  origin     /websocket_auth from another site's page ("refused <status>")
             and from the unit's own ("accepted").
"""
import asyncio
import socket
import sys
import time

import websockets


def read_reply(sock, buffered=b""):
    """One HTTP reply: (status, body, bytes read past it)."""
    data = buffered
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("connection ended inside the headers")
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("connection ended inside the body")
        rest += chunk
    return status, rest[:length], rest[length:]


def connect(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=20)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def lowercase(port):
    with connect(port) as sock:
        sock.sendall(b"POST /echo HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-length: 5\r\n"
                     b"content-type: text/plain\r\n\r\nhello"
                     b"GET /second HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n")
        status, body, rest = read_reply(sock)
        print(status, body.decode().strip())
        status, body, rest = read_reply(sock, rest)
        print(status, body.decode().strip())


def bytewise(port):
    with connect(port) as sock:
        for byte in b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n":
            sock.sendall(bytes([byte]))
            time.sleep(0.002)
        status, body, rest = read_reply(sock)
        print(status, len(body))
        sock.settimeout(0.3)
        try:
            rest += sock.recv(65536)
        except socket.timeout:
            pass
        print("extra", len(rest))


def longline(port):
    with connect(port) as sock:
        sock.sendall(b"GET / HTTP/1.1\r\nX-Pad: " + b"p" * 2000 + b"\r\n\r\n")
        status, body, rest = read_reply(sock)
        print(status)
        while sock.recv(65536):
            pass
        print("closed")


async def ws(port):
    async with websockets.connect("ws://127.0.0.1:%d/websocket" % port, subprotocols=["vrx"],
                                  ping_interval=None, close_timeout=0.2) as conn:
        print("protocol", conn.subprotocol)
        sys.stdout.flush()

        async def show():
            message = await asyncio.wait_for(conn.recv(), 20)
            if isinstance(message, bytes):
                print("binary", message.hex())
            else:
                print("text", message)
            sys.stdout.flush()

        await show()
        await show()
        await conn.send('{"MessageType":"vrx:CookieMonitorIdentification",'
                        '"CookieValue":"session=good"}')
        await show()
        await conn.send('{"MessageType":"vrx:CookieMonitorIdentification","CookieValue":"stale"}')
        await show()
        await show()
        await conn.send('{"MessageType":"vrx:Alive"}')


async def origin(port):
    uri = "ws://127.0.0.1:%d/websocket_auth" % port
    try:
        async with websockets.connect(uri, subprotocols=["vrx"], origin="http://evil.example",
                                      ping_interval=None, close_timeout=0.2):
            print("accepted from another site")
    except websockets.exceptions.InvalidStatusCode as error:
        print("refused", error.status_code)
    async with websockets.connect(uri, subprotocols=["vrx"], ping_interval=None,
                                  origin="http://127.0.0.1:%d" % port, close_timeout=0.2):
        print("accepted")


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    if mode == "ws":
        asyncio.run(ws(port))
    elif mode == "origin":
        asyncio.run(origin(port))
    else:
        globals()[mode](port)
    sys.stdout.flush()


if __name__ == "__main__":
    main()
