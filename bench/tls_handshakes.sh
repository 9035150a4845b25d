#!/bin/bash
# New TLS 1.0 handshakes per second (RSA key exchange, AES256-SHA) that
# mediaunit's messaging port completes, beside openssl s_server with the
# same 4096-bit key and certificate, both measured by `openssl s_time -new
# -tls1` the same way on loopback. Prints both rates and their ratio (above
# 1: ours is faster). Not part of the test command.
#
# Usage: bench/tls_handshakes.sh [MEDIAUNIT]
#   MEDIAUNIT defaults to build/plain/app/main/mediaunit (a build with
#   -DVRX_SANITIZE= for numbers that mean something).
# Environment: SECONDS_EACH (10).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
unit=${1:-$top/build/plain/app/main/mediaunit}
seconds=${SECONDS_EACH:-10}
command -v openssl >/dev/null || { echo "openssl is not installed" >&2; exit 2; }
[ -x "$unit" ] || { echo "no mediaunit at $unit" >&2; exit 2; }

work=$(mktemp -d)
unit_pid="" server_pid=""
cleanup() {
  [ -n "$unit_pid" ] && kill "$unit_pid" 2>/dev/null && wait "$unit_pid" 2>/dev/null
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# The unit makes its own 4096-bit key and certificate at its first start.
unit_port=$(free_port)
credentials=$work/root/etc/velmarix/data/VRX
VRX_ROOT=$work/root VRX_MESSAGING_PORT=$unit_port "$unit" -nousbroleio >"$work/unit.out" 2>&1 &
unit_pid=$!
for _ in $(seq 600); do [ -s "$credentials/ServerCertificate.pem" ] && break; sleep 0.5; done
[ -s "$credentials/ServerCertificate.pem" ] || { echo "the unit made no certificate" >&2; exit 1; }
until openssl s_client -connect "127.0.0.1:$unit_port" -tls1 -cipher AES256-SHA:@SECLEVEL=0 </dev/null \
  >/dev/null 2>&1; do
  kill -0 "$unit_pid" 2>/dev/null || { echo "the unit stopped" >&2; exit 1; }
  sleep 0.5
done

server_port=$(free_port)
openssl s_server -accept "127.0.0.1:$server_port" -tls1 -cipher AES256-SHA:@SECLEVEL=0 -no_ticket \
  -key "$credentials/ServerPrivateKey.pem" -cert "$credentials/ServerCertificate.pem" -quiet \
  >"$work/server.out" 2>&1 </dev/null &
server_pid=$!
until openssl s_client -connect "127.0.0.1:$server_port" -tls1 -cipher AES256-SHA:@SECLEVEL=0 </dev/null \
  >/dev/null 2>&1; do
  sleep 0.2
done

# Connections per second as s_time prints them.
rate() {
  openssl s_time -connect "127.0.0.1:$1" -new -tls1 -cipher AES256-SHA:@SECLEVEL=0 -time "$seconds" 2>&1 |
    tee -a "$work/s_time.out" |
    sed -n 's/^\([0-9]*\) connections in \([0-9]*\) real seconds.*/\1 \2/p' | head -n1 |
    awk '{ if ($2 > 0) printf "%.2f\n", $1 / $2; else print 0 }'
}
ours=$(rate "$unit_port")
theirs=$(rate "$server_port")
[ -n "$ours" ] && [ -n "$theirs" ] || { cat "$work/s_time.out" >&2; exit 1; }
echo "mediaunit:        $ours handshakes/s"
echo "openssl s_server: $theirs handshakes/s"
awk -v a="$ours" -v b="$theirs" 'BEGIN { if (b > 0) printf "ratio (mediaunit / s_server): %.3f\n", a / b }'
