#!/usr/bin/python3
"""The peers of the running unit's whois test, run inside the test's second
network namespace.

servers CONFIG LOG: whois servers on TCP port 43, one per address of the
JSON list CONFIG ({"address", "replies": {question or "*": reply},
"mode": "close" | "silent" | "hold:PATH"}). Each question (the text before
CR LF) is logged to LOG as "address question" once read; "silent" closes
with no reply, "hold:PATH" answers only once PATH exists. Runs until killed.

monitor SOURCE ADDRESS PORT USER NAMESPACE_URI: a monitor of the messaging
protocol's XML format that connects from SOURCE, logs in as USER (no
password) and stays until the unit closes the connection or it is killed;
it prints "ready" once connected.
"""
import json
import os
import socket
import sys
import threading
import time


def serve_client(client, server, log, lock):
    with client:
        client.settimeout(60)
        question = b''
        while b'\r\n' not in question:
            data = client.recv(256)
            if not data:
                return
            question += data
        text = question.split(b'\r\n')[0].decode()
        with lock:
            log.write('%s %s\n' % (server['address'], text))
            log.flush()
        mode = server.get('mode', 'close')
        if mode == 'silent':
            return
        if mode.startswith('hold:'):
            while not os.path.exists(mode[5:]):
                time.sleep(0.02)
        replies = server['replies']
        client.sendall(replies.get(text, replies.get('*', '')).encode())


def listen(server, log, lock):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((server['address'], 43))
    s.listen(16)
    while True:
        client, _ = s.accept()
        threading.Thread(target=serve_client, args=(client, server, log, lock), daemon=True).start()


def servers(config, log_path):
    lock = threading.Lock()
    with open(log_path, 'a') as log:
        threads = [threading.Thread(target=listen, args=(server, log, lock), daemon=True)
                   for server in json.load(open(config))]
        for t in threads:
            t.start()
        print('listening', flush=True)
        for t in threads:
            t.join()


def monitor(source, address, port, user, namespace):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((source, 0))
    s.settimeout(60)
    s.connect((address, int(port)))

    def message(children):
        return ('<vrx:Message xmlns:vrx="%s">%s</vrx:Message>' % (namespace, children)).encode()

    s.sendall(message('<vrx:MonitorIdentification><vrx:UserName>%s</vrx:UserName>'
                      '<vrx:Password></vrx:Password></vrx:MonitorIdentification>' % user))
    s.sendall(message('<vrx:MaintenanceMessage vrx:Type="Ready"/>'))
    print('ready', flush=True)
    s.settimeout(None)
    while s.recv(65536):
        pass


if __name__ == '__main__':
    if sys.argv[1] == 'servers':
        servers(*sys.argv[2:4])
    else:
        monitor(*sys.argv[2:7])
