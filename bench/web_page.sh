#!/bin/bash
# Requests per second of one page of the unit's web front, served by the
# hub and its web front the way mediaunit serves it (the whole dispatch:
# format detection, reader, identification, extensions, built-in paths;
# web_page_server), beside nginx serving a file that holds the same bytes,
# both on one thread on loopback, measured with wrk the same way with the
# same number of connections and the same headers. Prints both rates and
# their ratio (above 1: ours is faster). Not part of the test command.
#
# A page under /admin/ is served by the "/admin" extension with
# ADMIN_USERS users in the access tables, and both are asked with the
# server's session cookie: PAGE=/admin/users measures the users page
# (1000 users, the first page of 20), PAGE=/admin/sleep_management the
# sleep management page (as many sleep entries, the first page of 20).
#
# Usage: bench/web_page.sh [SERVER_PROGRAM]
#   SERVER_PROGRAM defaults to build-bench/bench/web_page_server
#   (configure with -DVRX_BENCH=ON -DVRX_SANITIZE= for numbers that mean
#   something).
# Environment: PAGE (/swfobject.js; "/" is the default page), ADMIN_USERS
# (1000, for a page under /admin/), WRK_THREADS (2), WRK_CONNECTIONS (32),
# WRK_SECONDS (10).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/bench/nginx_peer.sh"
server=${1:-$top/build-bench/bench/web_page_server}
threads=${WRK_THREADS:-2}
connections=${WRK_CONNECTIONS:-32}
seconds=${WRK_SECONDS:-10}
page=${PAGE:-/swfobject.js}
users=0
case "$page" in /admin/*) users=${ADMIN_USERS:-1000} ;; esac
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 2; }
done
[ -x "$server" ] || { echo "no server program at $server" >&2; exit 2; }

work=$(mktemp -d)
server_pid="" nginx_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Ours, on free TCP and UDP ports.
"$server" "$(free_port)" "$(free_port)" "$users" >"$work/server.out" &
server_pid=$!
for _ in $(seq 100); do grep -q '^port ' "$work/server.out" 2>/dev/null && break; sleep 0.05; done
our_port=$(sed -n 's/^port //p' "$work/server.out")
[ -n "$our_port" ] || { echo "the server did not start" >&2; exit 1; }
# The same header for both, the session cookie where the server gave one.
header="X-Bench: 1"
cookie=$(sed -n 's/^cookie //p' "$work/server.out")
[ -n "$cookie" ] && header="Cookie: sid=$cookie"

# nginx: its own configuration and file tree in the temporary folder, one
# worker, the page's bytes at the same path with our Content-Type.
mkdir -p "$work/www"
type=$(curl -sSf -H "$header" -o "$work/www/page.body" -w '%{content_type}' "http://127.0.0.1:$our_port$page")
case "$page" in
  /admin/users) grep -q '<td>user19</td>' "$work/www/page.body" || { echo "the users page is not served" >&2; exit 1; } ;;
  /admin/sleep_management)
    grep -q 'Every 2 days' "$work/www/page.body" || { echo "the sleep management page is not served" >&2; exit 1; } ;;
esac
nginx_port=$(free_port)
nginx_start "$work" "$nginx_port" "root $work/www; location = $page { default_type \"${type:-application/octet-stream}\"; try_files /page.body =404; }"
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port$page" && break; sleep 0.05; done
cmp -s "$work/www/page.body" <(curl -sS -H "$header" "http://127.0.0.1:$nginx_port$page") ||
  { echo "nginx does not serve the same bytes" >&2; exit 1; }

rate() {  # url -> requests per second
  wrk -t"$threads" -c"$connections" -d"${seconds}s" -H "$header" "$1" | awk '/^Requests\/sec:/ { print $2 }'
}
echo "page: $page, $(stat -c %s "$work/www/page.body") bytes; wrk -t$threads -c$connections -d${seconds}s"
ours=$(rate "http://127.0.0.1:$our_port$page")
theirs=$(rate "http://127.0.0.1:$nginx_port$page")
echo "ours:  $ours requests/s"
echo "nginx: $theirs requests/s"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio ours/nginx: %.2f\n", a / b }'
