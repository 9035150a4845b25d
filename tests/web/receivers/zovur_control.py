# A Zovur camera's control channel for the receiver tests, on TCP 7878 of
# its address: each request (JSON up to a zero byte) is logged as a line
# "REQUEST <text>". Answers: start session gives the token 77 (in mode
# "noparam" no "param"), set parameter an "rval" of -4 sent in two writes,
# reset view finder a text that is no JSON, stop session "rval" 0.
# argv: host log mode
import json, socket, sys, threading, time

host, log_path, mode = sys.argv[1:4]
log = open(log_path, "a", buffering=1)

def serve(conn):
    data = b""
    while True:
        chunk = conn.recv(4096)
        if not chunk: return
        data += chunk
        while b"\0" in data:
            text, data = data.split(b"\0", 1)
            log.write("REQUEST " + text.decode() + "\n")
            msg = json.loads(text)
            if msg["msg_id"] == 257:
                reply = {"rval": 0, "msg_id": 257}
                if mode != "noparam": reply["param"] = 77
                conn.sendall(json.dumps(reply).encode() + b"\0")
            elif msg["msg_id"] == 2:
                conn.sendall(b'{"rval":')
                time.sleep(0.2)
                conn.sendall(b'-4,"msg_id":2}\0')
            elif msg["msg_id"] == 259:
                conn.sendall(b"not json at all\0")
            else:
                conn.sendall(b'{"rval":0,"msg_id":258}\0')

server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind((host, 7878))
server.listen(8)
print("ready", flush=True)
while True:
    conn, _ = server.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
