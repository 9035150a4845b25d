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
. "$top/bench/nginx_peer.sh"
unit=${1:-$top/build/plain/app/main/mediaunit}
peers=${PEERS:-200}
threads=${WRK_THREADS:-2}
connections=${WRK_CONNECTIONS:-8}
seconds=${WRK_SECONDS:-10}
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 2; }
done
[ -x "$unit" ] || { echo "no mediaunit at $unit" >&2; exit 2; }

work=$(mktemp -d)
unit_pid="" peers_pid="" nginx_pid=""
cleanup() {
  for pid in $peers_pid $unit_pid $nginx_pid; do kill "$pid" 2>/dev/null || true; done
  for pid in $peers_pid $unit_pid $nginx_pid; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

root=$work/root
port=$(free_port)
VRX_ROOT=$root VRX_MESSAGING_PORT=$port "$unit" -nousbroleio >"$work/unit.out" 2>&1 &
unit_pid=$!
data=$root/etc/velmarix/data/VRX
for _ in $(seq 600); do [ -s "$data/AdminPassword.txt" ] && curl -s -o /dev/null "http://127.0.0.1:$port/admin/" && break; sleep 0.05; done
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
peers_pid=$!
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
nginx_port=$(free_port)
nginx_start "$work" "$nginx_port" "root $work/www; location = $page { default_type text/html; try_files /page.body =404; }"
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port$page" && break; sleep 0.05; done

rate() {  # url -> requests per second
  wrk -t"$threads" -c"$connections" -d"${seconds}s" -H "$header" "$1" | awk '/^Requests\/sec:/ { print $2 }'
}
echo "page: $page, $(stat -c %s "$work/www/page.body") bytes, $peers live connections; wrk -t$threads -c$connections -d${seconds}s"
ours=$(rate "http://127.0.0.1:$port$page")
theirs=$(rate "http://127.0.0.1:$nginx_port$page")
echo "ours:  $ours requests/s"
echo "nginx: $theirs requests/s"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio ours/nginx: %.4f\n", a / b }'
