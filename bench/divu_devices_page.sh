#!/bin/bash
# Requests per second of the wireless-sensor devices list ("DIVU"
# main_devices) with 250 sensors of the dongle's model
# (scripts/divu_dongle_model.py), asked of a running mediaunit through
# "/DeviceInterface/" with HTTP Basic authentication, beside nginx serving
# a file that holds the same page, both measured with wrk the same way
# (same connections, same headers). Prints both rates and their ratio
# (above 1: ours is faster). Not part of the test command.
#
# Usage: bench/divu_devices_page.sh [MEDIAUNIT]
#   MEDIAUNIT defaults to build/plain/app/main/mediaunit (a build without
#   sanitizers, for numbers that mean something).
# Environment: SENSORS (250), WRK_THREADS (2), WRK_CONNECTIONS (8),
# WRK_SECONDS (10).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/bench/nginx_peer.sh"
unit=${1:-$top/build/plain/app/main/mediaunit}
sensors=${SENSORS:-250}
threads=${WRK_THREADS:-2}
connections=${WRK_CONNECTIONS:-8}
seconds=${WRK_SECONDS:-10}
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 2; }
done
[ -x "$unit" ] || { echo "no mediaunit at $unit" >&2; exit 2; }

work=$(mktemp -d)
model_pid="" unit_pid="" nginx_pid=""
cleanup() {
  for pid in $unit_pid $model_pid $nginx_pid; do kill "$pid" 2>/dev/null || true; done
  for pid in $unit_pid $model_pid $nginx_pid; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

root=$work/root
/usr/bin/python3 "$top/scripts/divu_dongle_model.py" --root "$root" --log "$work/model.log" --sensors "$sensors" \
  --presence 5 >"$work/model.out" 2>&1 &
model_pid=$!
for _ in $(seq 200); do grep -q ' ready' "$work/model.log" 2>/dev/null && break; sleep 0.05; done
port=$(free_port)
VRX_ROOT=$root VRX_MESSAGING_PORT=$port "$unit" -nousbroleio >"$work/unit.out" 2>&1 &
unit_pid=$!
data=$root/etc/velmarix/data/VRX
for _ in $(seq 600); do [ -s "$data/AdminPassword.txt" ] && curl -s -o /dev/null "http://127.0.0.1:$port/admin/" && break; sleep 0.05; done
# A user for the pages: the administrator's first login, then the user.
printf '%s\n%s\n' "$port" "$(cat "$data/AdminPassword.txt")" >"$work/admin.in"
/usr/bin/python3 - "$work/admin.in" <<'PY'
import sys, requests
port, pw = open(sys.argv[1]).read().split('\n')[:2]
base = 'http://127.0.0.1:%s/admin/' % port
s = requests.Session()
s.post(base + 'login', data={'password': pw, 'redirect': 'main_menu'})
s.post(base + 'password_change', data={'oldpass': pw, 'newpass1': 'bench pw', 'newpass2': 'bench pw'})
s.post(base + 'set_user', data={'username': 'bench', 'newpass1': 'b3nch', 'newpass2': 'b3nch'})
PY
id=$(sed -n 's/.*vrx:DeviceID="\([0-9]*\)".*/\1/p' "$data/DeviceApplicationParameters.xml" | head -1)
page=/DeviceInterface/$id/DIVU/main_devices
header="Authorization: Basic $(printf 'bench:b3nch' | base64)"
mkdir -p "$work/www"
last=$(printf 'Sensor %d<' $((sensors - 1)))
for _ in $(seq 600); do
  curl -sS -H "$header" -o "$work/www/page.body" "http://127.0.0.1:$port$page" && grep -q "$last" "$work/www/page.body" && break
  sleep 0.1
done
grep -q "$last" "$work/www/page.body" || { echo "the devices list does not show $sensors sensors" >&2; exit 1; }
nginx_port=$(free_port)
nginx_start "$work" "$nginx_port" "root $work/www; location = $page { default_type text/html; try_files /page.body =404; }"
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port$page" && break; sleep 0.05; done

rate() {  # url -> requests per second
  wrk -t"$threads" -c"$connections" -d"${seconds}s" -H "$header" "$1" | awk '/^Requests\/sec:/ { print $2 }'
}
echo "page: $page, $(stat -c %s "$work/www/page.body") bytes, $sensors sensors; wrk -t$threads -c$connections -d${seconds}s"
ours=$(rate "http://127.0.0.1:$port$page")
theirs=$(rate "http://127.0.0.1:$nginx_port$page")
echo "ours:  $ours requests/s"
echo "nginx: $theirs requests/s"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio ours/nginx: %.4f\n", a / b }'
