#!/bin/bash
# Requests per second of the administration's Connections page
# ("/admin/connections") of a running mediaunit with 200 live messaging
# connections (python3 monitors on loopback, unlisted users let in), asked
# with the administrator's login cookie, beside nginx serving a file that
# holds the same page, both measured with wrk the same way (same
# connections, same headers). Prints both rates and their ratio (above 1:
# ours is faster). Not part of the test command.
#
# Usage: bench/admin_connections_page.sh [MEDIAUNIT]
#   MEDIAUNIT defaults to build/plain/app/main/mediaunit (a build without
#   sanitizers, for numbers that mean something).
# Environment: PEERS (200), WRK_THREADS (2), WRK_CONNECTIONS (8),
# WRK_SECONDS (10).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/bench/unit_page_bench.sh"
unit=${1:-$top/build/plain/app/main/mediaunit}
peers=${PEERS:-200}
threads=${WRK_THREADS:-2}
connections=${WRK_CONNECTIONS:-8}
seconds=${WRK_SECONDS:-10}
bench_setup wrk nginx curl
bench_start_unit "$work/root"
# The administrator's login (its cookie for wrk) and unlisted users let in.
printf '%s\n%s\n' "$port" "$(cat "$data/AdminPassword.txt")" >"$work/admin.in"
sid=$(/usr/bin/python3 - "$work/admin.in" <<'PY'
import sys, requests
port, pw = open(sys.argv[1]).read().split('\n')[:2]
base = 'http://127.0.0.1:%s/admin/' % port
s = requests.Session()
s.post(base + 'login', data={'password': pw, 'redirect': 'main_menu'}).raise_for_status()
s.post(base + 'set_default_user_device_access',
       data={'def_user_dev_access_level': '', 'allow_unlisted_users': 'on'}).raise_for_status()
print(s.cookies.get('sid'))
PY
)
# The live connections: one process holding them all, each logged in.
/usr/bin/python3 - "$port" "$peers" >"$work/peers.out" 2>&1 <<'PY' &
import socket, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
ns = 'http://www.velmarix.com/VRX'
def message(children):
    return ('<vrx:Message xmlns:vrx="%s">%s</vrx:Message>' % (ns, children)).encode()
held = []
for i in range(count):
    s = socket.create_connection(('127.0.0.1', port))
    s.sendall(message('<vrx:MonitorIdentification><vrx:UserName>peer%d</vrx:UserName><vrx:Password></vrx:Password>'
                      '</vrx:MonitorIdentification>' % i) + message('<vrx:MaintenanceMessage vrx:Type="Ready"/>'))
    s.setblocking(False)
    held.append(s)
print('connected', flush=True)
while True:
    for s in held:
        try:
            s.recv(65536)
        except BlockingIOError:
            pass
    time.sleep(0.05)
PY
bench_pids+=($!)
page=/admin/connections
header="Cookie: sid=$sid"
mkdir -p "$work/www"
for _ in $(seq 600); do
  curl -sS -H "$header" -o "$work/www/page.body" "http://127.0.0.1:$port$page" &&
    grep -q "<b>Total:</b> $((peers + 1))<\|<b>Total:</b> $peers<" "$work/www/page.body" && break
  sleep 0.1
done
grep -q "<b>Total:</b> $((peers + 1))<\|<b>Total:</b> $peers<" "$work/www/page.body" ||
  { echo "the Connections page does not list $peers connections" >&2; exit 1; }
bench_against_nginx "$page" "$header" "$peers live connections"
