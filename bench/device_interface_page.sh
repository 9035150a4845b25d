#!/bin/bash
# A 1 MiB page of a remote device fetched through a running mediaunit's
# device-interface proxy ("/DeviceInterface/40/Pages/page", HTTP Basic
# authentication): the device is a python3 peer on the messaging port
# (tests/support/e2e/web_device_peer.py) that answers "Web Service Get"
# in "Web Content" writes of 1000 bytes, 64 KiB at most not yet on the wire,
# and goes on after each "Web Service Continue". Beside it nginx proxy_pass
# to python3 -m http.server serving the same bytes. Both are measured with wrk the same way (same
# connections, same headers) once the page has come through whole, and
# every answer's body is compared with the page (a wrong one fails the
# run). Prints both rates in requests/s and MB/s and their ratio (above 1:
# ours is faster). Not part of the test command.
#
# Usage: bench/device_interface_page.sh [MEDIAUNIT]
#   MEDIAUNIT defaults to build/plain/app/main/mediaunit (a build without
#   sanitizers, for numbers that mean something).
# Environment: WRK_THREADS (2), WRK_CONNECTIONS (8), WRK_SECONDS (10).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/bench/unit_page_bench.sh"
unit=${1:-$top/build/plain/app/main/mediaunit}
threads=${WRK_THREADS:-2}
connections=${WRK_CONNECTIONS:-8}
seconds=${WRK_SECONDS:-10}
bench_setup wrk nginx curl sha256sum
bench_start_unit "$work/root"
# A user for the pages and the device's password.
bench_admin "
s.post(base + 'set_user', data={'username': 'bench', 'newpass1': 'b3nch', 'newpass2': 'b3nch'}).raise_for_status()
s.post(base + 'set_device', data={'devid': '40', 'newpass1': 'peer pw', 'newpass2': 'peer pw'}).raise_for_status()"
# The page: 1 MiB of HTML lines.
mkdir -p "$work/www"
/usr/bin/python3 - "$work/www/page.body" <<'PY'
import sys
line = b'<p>' + b'0123456789abcdef' * 6 + b'</p>\n'
open(sys.argv[1], 'wb').write((b'<html><body>\n' + line * 11000)[:1 << 20])
PY
want=$(sha256sum <"$work/www/page.body")
/usr/bin/python3 "$top/tests/support/e2e/web_device_peer.py" "$port" http://www.velmarix.com/VRX 40 'peer pw' \
  "$work/www/page.body" >"$work/peer.out" 2>&1 &
bench_pids+=($!)
page=/DeviceInterface/40/Pages/page
header="Authorization: Basic $(printf 'bench:b3nch' | base64)"
got=""
for _ in $(seq 600); do
  curl -sS -H "$header" -o "$work/proxied.body" "http://127.0.0.1:$port$page" 2>/dev/null &&
    got=$(sha256sum <"$work/proxied.body") && [ "$got" = "$want" ] && break
  sleep 0.1
done
[ "$got" = "$want" ] || { echo "the proxy does not give the device's page whole" >&2; exit 1; }
origin_port=$(free_port)
/usr/bin/python3 -m http.server --bind 127.0.0.1 --directory "$work/www" "$origin_port" >"$work/origin.out" 2>&1 &
bench_pids+=($!)
for _ in $(seq 200); do
  curl -sS -o "$work/origin.body" "http://127.0.0.1:$origin_port/page.body" 2>/dev/null && break
  sleep 0.05
done
[ "$(sha256sum <"$work/origin.body")" = "$want" ] || { echo "http.server does not give the page" >&2; exit 1; }
echo "page sha256 ${want%% *}, the proxy's answer and http.server's match it"
wrk_script=$top/bench/wrk_body_check.lua
wrk_script_args=("$work/www/page.body")
# An answer late by more than wrk's 2 s would count as an error, on either
# side.
wrk_timeout=10s
bench_against_nginx "$page" "$header" "python3 device peer / nginx proxy_pass to python3 http.server" \
  "location = $page { proxy_pass http://127.0.0.1:$origin_port/page.body; }"
for side in ours nginx; do
  rate=$(awk '/^Requests\/sec:/ { print $2 }' "$work/wrk.$side")
  checked=$(grep '^checked:' "$work/wrk.$side")
  awk -v s="$side" -v r="$rate" -v c="$checked" 'BEGIN { printf "%-6s %.1f MB/s (%s)\n", s ":", r * 1.048576, c }'
  case $checked in
    "checked: 0 right"*) echo "$side gave no answer" >&2; exit 1 ;;
    *" 0 wrong") ;;
    *) echo "$side gave wrong answers" >&2; exit 1 ;;
  esac
  ! grep -q '^  Non-2xx\|Socket errors' "$work/wrk.$side" ||
    { echo "$side: $(grep 'Non-2xx\|Socket errors' "$work/wrk.$side")" >&2; exit 1; }
done
