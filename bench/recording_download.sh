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
. "$top/bench/unit_page_bench.sh"
unit=${1:-$top/build/plain/app/main/mediaunit}
threads=${WRK_THREADS:-2}
connections=${WRK_CONNECTIONS:-4}
seconds=${WRK_SECONDS:-10}
bench_setup wrk nginx curl

# The recording and its description under the unit root.
recordings="$work/root/media/mmcblk0p1/vrx/Recordings"
mkdir -p "$recordings"
head -c $((10 * 1024 * 1024)) /dev/urandom >"$recordings/bench.mp4"
printf '<?xml version="1.0"?><Description></Description>' >"$recordings/bench.mfd"

bench_start_unit "$work/root" -hwver 4
# A user made on the administration pages, as a person would.
bench_admin "s.post(base + 'set_user', data={'username': 'bench', 'newpass1': 'b3nch', 'newpass2': 'b3nch'})"
header="Authorization: Basic $(printf 'bench:b3nch' | base64)"
cmp -s "$recordings/bench.mp4" <(curl -sS -H "$header" "http://127.0.0.1:$port/Recordings/bench.mp4") ||
  { echo "the unit does not serve the recording" >&2; exit 1; }

bench_start_nginx "location /Recordings/ { root $work/root/media/mmcblk0p1/vrx; default_type video/mp4; }" \
  /Recordings/bench.mp4
cmp -s "$recordings/bench.mp4" <(curl -sS "http://127.0.0.1:$nginx_port/Recordings/bench.mp4") ||
  { echo "nginx does not serve the same bytes" >&2; exit 1; }

echo "recording: 10 MiB; wrk -t$threads -c$connections -d${seconds}s"
wrk_timeout=30s
ours=$(bench_rate "http://127.0.0.1:$port/Recordings/bench.mp4" "$header" ours)
theirs=$(bench_rate "http://127.0.0.1:$nginx_port/Recordings/bench.mp4" "$header" nginx)
awk -v a="$ours" -v b="$theirs" 'BEGIN {
  printf "ours:  %s downloads/s (%.0f MiB/s)\n", a, a * 10
  printf "nginx: %s downloads/s (%.0f MiB/s)\n", b, b * 10
  printf "ratio ours/nginx: %.3f\n", a / b }'
