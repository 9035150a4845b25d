#!/bin/bash
# Seconds to upload a 32 MiB software update file (4 KiB less, so that the
# multipart body stays within the page's 32 MiB limit): by curl -F to the
# running unit's upload page (as the administrator's browser sends it),
# beside curl -T of the same file to nginx with dav_methods PUT, both on
# loopback, each the median of RUNS uploads. Prints both times and their
# ratio (below 1: ours is faster). Not part of the test command.
#
# Usage: bench/update_upload.sh [MEDIAUNIT]
#   MEDIAUNIT defaults to build/plain/app/main/mediaunit.
# Environment: RUNS (5), SIZE_MIB (32), the file 4 KiB less than that.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
unit=${1:-$top/build/plain/app/main/mediaunit}
runs=${RUNS:-5}
size_mib=${SIZE_MIB:-32}
py=/usr/bin/python3
for tool in nginx curl; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 2; }
done
[ -x "$unit" ] || { echo "no mediaunit at $unit" >&2; exit 2; }

work=$(mktemp -d)
unit_pid="" nginx_pid=""
cleanup() {
  local code=$?
  # A killed program's wait fails: that must not end the clean-up early.
  if [ -n "$unit_pid" ]; then kill "$unit_pid" 2>/dev/null; wait "$unit_pid" 2>/dev/null || true; fi
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
  exit "$code"
}
trap cleanup EXIT
free_port() {
  "$py" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

root=$work/root data=$work/root/etc/velmarix/data/VRX port=$(free_port)
mkdir -p "$data"
VRX_ROOT=$root VRX_MESSAGING_PORT=$port "$unit" -nousbroleio >"$work/unit.out" 2>&1 &
unit_pid=$!
for _ in $(seq 600); do
  grep -q '\[Main Thread Loop\]' "$data/mediaunit.log" 2>/dev/null && break
  sleep 0.1
done
[ -s "$data/AdminPassword.txt" ] || { echo "the unit did not start" >&2; exit 1; }
# Logged in, the updates folder set; the session cookie for curl.
printf '%s\n%s\n' "$port" "$(cat "$data/AdminPassword.txt")" >"$work/admin.in"
cookie=$("$py" - "$work/admin.in" <<'PY'
import sys, requests
port, pw = open(sys.argv[1]).read().split('\n')[:2]
base = 'http://127.0.0.1:%s/admin/' % port
s = requests.Session()
s.post(base + 'login', data={'password': pw}).raise_for_status()
s.post(base + 'set_swupdate_params', data={'swupdatesdir': '/upd'}).raise_for_status()
print('; '.join('%s=%s' % kv for kv in s.cookies.items()))
PY
)
head -c $((size_mib * 1048576 - 4096)) /dev/urandom >"$work/update.tgz"

nginx_port=$(free_port)
mkdir -p "$work/www"
# shellcheck source=bench/nginx_peer.sh
. "$(dirname "$0")/nginx_peer.sh"
nginx_start "$work" "$nginx_port" "root $work/www; client_max_body_size 64m;
    location / { dav_methods PUT; create_full_put_path on; }"
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port/" && break; sleep 0.05; done

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ours() {
  for _ in $(seq "$runs"); do
    curl -sS -o /dev/null -w '%{time_total}\n' -b "$cookie" -F "file=@$work/update.tgz" \
      "http://127.0.0.1:$port/admin/software_file_content?context_id=1"
  done | median
}
theirs() {
  for _ in $(seq "$runs"); do
    curl -sS -o /dev/null -w '%{time_total}\n' -T "$work/update.tgz" "http://127.0.0.1:$nginx_port/update.tgz"
  done | median
}
a=$(ours)
b=$(theirs)
cmp -s "$work/update.tgz" "$root/upd/update.tgz" || { echo "the unit did not store the same bytes" >&2; exit 1; }
cmp -s "$work/update.tgz" "$work/www/update.tgz" || { echo "nginx did not store the same bytes" >&2; exit 1; }
echo "upload of $size_mib MiB, median of $runs"
echo "ours (curl -F):  $a s"
echo "nginx (curl -T): $b s"
awk -v a="$a" -v b="$b" 'BEGIN { printf "ratio ours/nginx: %.2f\n", a / b }'
