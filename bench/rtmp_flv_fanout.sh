#!/bin/bash
# CPU time per viewer of RTMP and HTTP-FLV fan-out: 1, 10 and 100 players
# reading one stream on loopback, from the running mediaunit (its capture
# stand-in's camera and microphone, encoded as set in its parameters file)
# and from nginx with its RTMP module, to which the unit pushes the same
# stream as a media output stream. Every reader is "ffmpeg -c copy -f null"
# and drains alike; each server's user and system time over the window is
# read from /proc. Not part of the test command.
#
# nginx's RTMP module serves no HTTP-FLV, so the unit's HTTP-FLV readers
# are set against nginx's RTMP readers of the same count.
#
# Printed per protocol and count of viewers: each server's CPU seconds over
# the window divided by the viewers, and the ratio (unit / nginx: below 1,
# ours costs less). The unit's figure includes capturing and encoding the
# picture and pushing it to nginx, which nginx never does; so the cost of
# each viewer past the first, (CPU(N) - CPU(1)) / (N - 1), is printed too,
# which leaves the source out for both.
#
# Usage: bench/rtmp_flv_fanout.sh [MEDIAUNIT]
#   MEDIAUNIT defaults to build/plain/app/main/mediaunit (a build with
#   -DVRX_SANITIZE= for numbers that mean something).
# Environment: SIZE (1280x720), BITRATE (2000000 bit/s), WINDOW (10 s),
# WARMUP (4), COUNTS ("1 10 100"), KEEP (set: the work folder is kept).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
unit=${1:-$top/build/plain/app/main/mediaunit}
size=${SIZE:-1280x720}
bitrate=${BITRATE:-2000000}
seconds=${WINDOW:-10}
warmup=${WARMUP:-4}
counts=${COUNTS:-"1 10 100"}
py=/usr/bin/python3
module=/usr/lib/nginx/modules/ngx_rtmp_module.so
[ -x "$unit" ] || { echo "no mediaunit at $unit" >&2; exit 2; }
command -v ffmpeg >/dev/null || { echo "ffmpeg is not installed" >&2; exit 2; }
[ -x /usr/sbin/nginx ] && [ -r "$module" ] || { echo "nginx with libnginx-mod-rtmp is not installed" >&2; exit 2; }
width=${size%x*} height=${size#*x}
case "$width$height$bitrate" in *[!0-9]*) echo "SIZE is WIDTHxHEIGHT, BITRATE a number" >&2; exit 2 ;; esac

work=$(mktemp -d)
unit_pid="" nginx_pid="" reader_pids=()
stop_readers() {
  local p
  for p in "${reader_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${reader_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  reader_pids=()
}
cleanup() {
  local rc=$?
  stop_readers
  # The unit ends with its own code on SIGTERM; the bench's stays.
  if [ -n "$unit_pid" ]; then kill "$unit_pid" 2>/dev/null; wait "$unit_pid" 2>/dev/null || true; fi
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null || true; fi
  if [ -n "${KEEP:-}" ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
  exit "$rc"
}
trap cleanup EXIT
. "$top/bench/unit_bench.sh"

cpu_seconds() {
  "$py" -c 'import os,sys; f=open("/proc/%s/stat" % sys.argv[1]).read().rsplit(")",1)[1].split(); print((int(f[11])+int(f[12]))/os.sysconf("SC_CLK_TCK"))' "$1"
}

root=$work/root
data=$root/etc/velmarix/data/VRX
params=$data/DeviceApplicationParameters.xml
port=$(free_port)
nginx_port=$(free_port)

# nginx in the foreground, one process, every file under the work folder.
mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<CONF
load_module $module;
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 1024; }
rtmp { server { listen 127.0.0.1:$nginx_port; application live { live on; record off; } } }
CONF
/usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" \
  >"$work/nginx/out.txt" 2>&1 &
nginx_pid=$!

# First start: the factory settings and the one-time administrator
# password; a viewer is added on the "/admin" pages, then the camera and
# the push to nginx are set.
start_unit 1
add_viewer
stop_unit
set_camera "$width" "$height" "$bitrate"
no_streams='<vrx:MediaOutputStreams __merge_options="erase_children"/>'
push="<vrx:MediaOutputStreams __merge_options=\"erase_children\"><vrx:MediaOutputStream vrx:Enable=\"True\" vrx:Name=\"bench\" vrx:Address=\"rtmp://127.0.0.1:$nginx_port/live/cam\" vrx:VideoChannel=\"0\" vrx:AudioChannel=\"0\" vrx:TransportProtocol=\"TCP\"/></vrx:MediaOutputStreams>"
grep -qF "$no_streams" "$params" || { echo "the parameters file has no media output streams to set" >&2; exit 1; }
sed -i "s|$no_streams|$push|" "$params"
kill -0 "$nginx_pid" 2>/dev/null || { echo "nginx did not start" >&2; cat "$work/nginx/out.txt" >&2; exit 1; }
start_unit 2

device=$(grep -o 'vrx:DeviceID="[0-9]*"' "$params" | head -1 | tr -dc 0-9)
up="?up=viewer,$viewer_password"
unit_rtmp="rtmp://127.0.0.1:$port/live/device_${device}_camera_1_mic_1$up"
unit_flv="http://127.0.0.1:$port/stream/device_${device}_camera_1_mic_1.flv$up"
nginx_rtmp="rtmp://127.0.0.1:$nginx_port/live/cam"

# Both servers have the stream at the configured size before any window.
for url in "$unit_rtmp" "$nginx_rtmp"; do
  probe=""
  for _ in $(seq 30); do
    probe=$(timeout 20 ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 "$url" \
      2>/dev/null || true)
    [ -n "$probe" ] && break
    sleep 1
  done
  [ "$probe" = "$width,$height" ] || { echo "${url%%\?*} gives \"$probe\", not $size" >&2; exit 1; }
done

# One window of N readers of URL $1 on the server of pid $3; sets cpu and
# checks every reader got media.
measure() {
  local url=$1 n=$2 pid=$3 name=$4 i before
  rm -f "$work"/progress.*
  for i in $(seq "$n"); do
    ffmpeg -nostdin -v error -i "$url" -c copy -f null -progress "$work/progress.$i" - \
      >>"$work/readers.err" 2>&1 &
    reader_pids+=($!)
  done
  # Starting a hundred readers takes a while of its own.
  sleep "$(awk -v w="$warmup" -v n="$n" 'BEGIN { print w + n / 20 }')"
  before=$(cpu_seconds "$pid")
  sleep "$seconds"
  cpu=$("$py" -c 'import sys; print("%.3f" % (float(sys.argv[2]) - float(sys.argv[1])))' "$before" "$(cpu_seconds "$pid")")
  stop_readers
  # ffmpeg writes its progress file in blocks, so what each reader had at
  # the window's start is not known: the media it read over its whole run.
  local got=0 least="" media
  for i in $(seq "$n"); do
    media=$(grep -o 'out_time_us=[0-9]*' "$work/progress.$i" 2>/dev/null | tail -1 | tr -dc 0-9 || true)
    media=${media:-0}
    [ "$media" -gt 0 ] && got=$((got + 1))
    if [ -z "$least" ] || [ "$media" -lt "$least" ]; then least=$media; fi
  done
  echo "$name viewers=$n cpu=$cpu readers-with-media=$got least-media-read=$((least / 1000))ms" >>"$work/raw.txt"
  [ "$got" = "$n" ] || { echo "$name: only $got of $n readers got media" >&2; tail -5 "$work/readers.err" >&2; exit 1; }
}

echo "RTMP and HTTP-FLV fan-out on loopback, $size at $bitrate bit/s, ${seconds} s windows, ffmpeg readers"
printf '%-9s %8s %16s %16s %8s %16s %16s %8s\n' protocol viewers unit-cpu/viewer nginx-cpu/viewer ratio \
  unit-per-extra nginx-per-extra ratio
nginx_one=""
declare -A nginx_cpu
for n in $counts; do
  measure "$nginx_rtmp" "$n" "$nginx_pid" nginx-rtmp
  nginx_cpu[$n]=$cpu
done
for proto in rtmp http-flv; do
  unit_one=""
  [ "$proto" = rtmp ] && url=$unit_rtmp || url=$unit_flv
  for n in $counts; do
    measure "$url" "$n" "$unit_pid" "unit-$proto"
    unit_cpu=$cpu g=${nginx_cpu[$n]}
    [ "$n" = 1 ] && unit_one=$unit_cpu nginx_one=$g
    awk -v p="$proto" -v n="$n" -v u="$unit_cpu" -v g="$g" -v u1="$unit_one" -v g1="$nginx_one" 'BEGIN {
      if (g > 0) printf "%-9s %8d %16.4f %16.4f %8.2f", p, n, u / n, g / n, u / g
      else printf "%-9s %8d %16.4f %16.4f %8s", p, n, u / n, g / n, "-"
      if (n > 1 && u1 != "") {
        ue = (u - u1) / (n - 1); ge = (g - g1) / (n - 1)
        # Below the 10 ms tick of /proc no ratio can be told.
        if (ge > 0) printf " %16.4f %16.4f %8.2f", ue, ge, ue / ge
        else printf " %16.4f %16.4f %8s", ue, ge, "-"
      }
      printf "\n"
    }'
  done
done
echo "(CPU seconds of the server process per viewer over the window; ratio = unit / nginx-rtmp,"
echo " whose RTMP readers stand against both of the unit's protocols)"
echo "what each window measured:"
sed "s/^/  /" "$work/raw.txt"
