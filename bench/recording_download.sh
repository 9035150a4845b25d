#!/bin/bash
# Downloads per second of one 10 MiB recording from the running mediaunit
# ("/Recordings/<name>", the built-in pages' download by an HTTP upload
# agent) beside nginx serving the same file, both on loopback, measured
# with wrk the same way (same connections, same Authorization header).
# Prints both rates, their throughput and the ratio (above 1: ours is
# faster). Not part of the test command.
#
# Usage: bench/recording_download.sh [MEDIAUNIT]
#   MEDIAUNIT defaults to build/plain/app/main/mediaunit (a build without
#   sanitizer gives numbers that mean something).
# Environment: WRK_THREADS (2), WRK_CONNECTIONS (4), WRK_SECONDS (10).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/bench/nginx_peer.sh"
unit=${1:-$top/build/plain/app/main/mediaunit}
threads=${WRK_THREADS:-2}
connections=${WRK_CONNECTIONS:-4}
seconds=${WRK_SECONDS:-10}
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 2; }
done
[ -x "$unit" ] || { echo "no mediaunit at $unit" >&2; exit 2; }

work=$(mktemp -d)
unit_pid="" nginx_pid=""
cleanup() {
  [ -n "$unit_pid" ] && kill "$unit_pid" 2>/dev/null && wait "$unit_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# The recording and its description under the unit root.
recordings="$work/root/media/mmcblk0p1/vrx/Recordings"
mkdir -p "$recordings"
head -c $((10 * 1024 * 1024)) /dev/urandom >"$recordings/bench.mp4"
printf '<?xml version="1.0"?><Description></Description>' >"$recordings/bench.mfd"

port=$(free_port)
VRX_ROOT="$work/root" VRX_MESSAGING_PORT=$port "$unit" -hwver 4 -nousbroleio >"$work/unit.out" 2>&1 &
unit_pid=$!
log="$work/root/etc/velmarix/data/VRX/mediaunit.log"
for _ in $(seq 600); do grep -q '\[Main Thread Loop\]' "$log" 2>/dev/null && break; sleep 0.1; done
grep -q '\[Main Thread Loop\]' "$log" || { echo "the unit did not start" >&2; exit 1; }
# A user made on the administration pages, as a person would.
/usr/bin/python3 - "$port" "$(cat "$work/root/etc/velmarix/data/VRX/AdminPassword.txt")" <<'PY'
import sys, requests
base = "http://127.0.0.1:%s/admin/" % sys.argv[1]
s = requests.Session()
s.post(base + "login", data={"password": sys.argv[2], "redirect": "main_menu"})
s.post(base + "password_change", data={"oldpass": sys.argv[2], "newpass1": "n3w pass", "newpass2": "n3w pass"})
s.post(base + "set_user", data={"username": "bench", "newpass1": "b3nch", "newpass2": "b3nch"})
PY
header="Authorization: Basic $(printf 'bench:b3nch' | base64)"
cmp -s "$recordings/bench.mp4" <(curl -sS -H "$header" "http://127.0.0.1:$port/Recordings/bench.mp4") ||
  { echo "the unit does not serve the recording" >&2; exit 1; }

nginx_port=$(free_port)
nginx_start "$work" "$nginx_port" "location /Recordings/ { root $work/root/media/mmcblk0p1/vrx; default_type video/mp4; }"
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port/Recordings/bench.mp4" && break; sleep 0.05; done
cmp -s "$recordings/bench.mp4" <(curl -sS "http://127.0.0.1:$nginx_port/Recordings/bench.mp4") ||
  { echo "nginx does not serve the same bytes" >&2; exit 1; }

rate() {  # url -> requests per second
  wrk -t"$threads" -c"$connections" -d"${seconds}s" --timeout 30s -H "$header" "$1" | awk '/^Requests\/sec:/ { print $2 }'
}
echo "recording: 10 MiB; wrk -t$threads -c$connections -d${seconds}s"
ours=$(rate "http://127.0.0.1:$port/Recordings/bench.mp4")
theirs=$(rate "http://127.0.0.1:$nginx_port/Recordings/bench.mp4")
awk -v a="$ours" -v b="$theirs" 'BEGIN {
  printf "ours:  %s downloads/s (%.0f MiB/s)\n", a, a * 10
  printf "nginx: %s downloads/s (%.0f MiB/s)\n", b, b * 10
  printf "ratio ours/nginx: %.3f\n", a / b }'
