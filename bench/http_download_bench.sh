#!/bin/bash
# HTTP download rate of an HTTP-mode upload agent beside python3's
# http.server on the same file: a hub on 127.0.0.1 (file_transfer_end http)
# answers "/files/big.bin" from its recordings folder through an agent
# (1000-byte chunks written as the connection takes them), and
# "python3 -m http.server" serves the same folder. curl fetches each RUNS
# times, alternating; a rate is the bytes over the time from the request
# sent to the last byte (curl's time_total - time_pretransfer: the
# connect left out), and the best run of each counts. Both bodies are
# checked by SHA-256 once. Prints both rates in MB/s and their ratio
# (above 1: the agent is faster). Not part of the test command.
#
# Usage: bench/http_download_bench.sh BUILD_DIR
#   BUILD_DIR is a build configured with -DVRX_BENCH=ON (and -DVRX_SANITIZE=
#   for numbers that mean something); this script builds nothing.
# Environment: BYTES (200000000), RUNS (3).
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
end_program=$build/bench/file_transfer_end
[ -x "$end_program" ] || { echo "no $end_program: configure $1 with -DVRX_BENCH=ON and build it" >&2; exit 2; }
for tool in curl /usr/bin/python3 sha256sum openssl awk; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 2; }
done
bytes=${BYTES:-200000000}
runs=${RUNS:-3}
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

root=$work/root
folder=$root/media/sda1/vrx/Recordings
mkdir -p "$folder"
(openssl enc -aes-128-ctr -nosalt -K 000102030405060708090a0b0c0d0e0f -iv 00000000000000000000000000000000 \
  -in /dev/zero 2>/dev/null || true) | head -c "$bytes" >"$folder/big.bin"
digest=$(sha256sum "$folder/big.bin" | cut -d' ' -f1)

ours_port=$(free_port)
VRX_ROOT=$root "$end_program" http "$ours_port" >"$work/hub.out" 2>"$work/hub.err" &
pids+=($!)
theirs_port=$(free_port)
/usr/bin/python3 -m http.server "$theirs_port" --bind 127.0.0.1 --directory "$folder" >"$work/python.out" 2>&1 &
pids+=($!)
ours=http://127.0.0.1:$ours_port/files/big.bin
theirs=http://127.0.0.1:$theirs_port/big.bin
for url in "$ours" "$theirs"; do
  for _ in $(seq 200); do curl -s -o /dev/null -r 0-0 "$url" && break; sleep 0.05; done
  [ "$(curl -sS "$url" | sha256sum | cut -d' ' -f1)" = "$digest" ] || { echo "$url: the body differs" >&2; exit 1; }
done

rate() {  # url -> MB/s of one download
  curl -sS -o /dev/null -w '%{size_download} %{time_pretransfer} %{time_total}\n' "$1" |
    awk -v b="$bytes" '$1 != b { exit 1 } { printf "%.3f\n", $1 / ($3 - $2) / 1e6 }'
}
best_ours=0 best_theirs=0
for _ in $(seq "$runs"); do
  r=$(rate "$ours")
  best_ours=$(awk -v a="$best_ours" -v b="$r" 'BEGIN { print (b > a ? b : a) }')
  r=$(rate "$theirs")
  best_theirs=$(awk -v a="$best_theirs" -v b="$r" 'BEGIN { print (b > a ? b : a) }')
done
echo "file: $bytes bytes over 127.0.0.1, curl, best of $runs"
echo "upload agent (HTTP mode): $best_ours MB/s"
echo "python3 -m http.server:   $best_theirs MB/s"
awk -v a="$best_ours" -v b="$best_theirs" 'BEGIN { printf "ratio agent/python3: %.3f\n", a / b }'
