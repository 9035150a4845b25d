#!/bin/bash
# CPU time per viewer of RTSP fan-out: 1, 10 and 100 players reading one
# stream over interleaved TCP on loopback, from the running mediaunit
# (its capture stand-in's camera, encoded as set in its parameters file)
# and from gst-rtsp-server serving the same H.264 bytes (ten seconds and
# more of the unit's own stream, kept with ffmpeg) from one shared
# pipeline. The readers (rtsp_fanout_readers.py) drain every player alike;
# the server's user and system time over the window is read from /proc.
# Not part of the test command.
#
# Printed per count of viewers: each server's CPU seconds over the window
# divided by the viewers, and the ratio (unit / gst-rtsp-server: below 1,
# ours costs less). The unit's figure includes capturing and encoding the
# picture, which gst-rtsp-server, reading a file, never does; so the cost
# of each viewer past the first, (CPU(N) - CPU(1)) / (N - 1), is printed
# too, which leaves the source out for both.
#
# Usage: bench/rtsp_fanout.sh [MEDIAUNIT]
#   MEDIAUNIT defaults to build/plain/app/main/mediaunit (a build with
#   -DVRX_SANITIZE= for numbers that mean something).
# Environment: SIZE (1280x720), BITRATE (2000000 bit/s), WINDOW (10 s),
# WARMUP (3), COUNTS ("1 10 100").
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
unit=${1:-$top/build/plain/app/main/mediaunit}
size=${SIZE:-1280x720}
bitrate=${BITRATE:-2000000}
seconds=${WINDOW:-10}
warmup=${WARMUP:-3}
counts=${COUNTS:-"1 10 100"}
py=/usr/bin/python3
[ -x "$unit" ] || { echo "no mediaunit at $unit" >&2; exit 2; }
command -v ffmpeg >/dev/null || { echo "ffmpeg is not installed" >&2; exit 2; }
width=${size%x*} height=${size#*x}
case "$width$height$bitrate" in *[!0-9]*) echo "SIZE is WIDTHxHEIGHT, BITRATE a number" >&2; exit 2 ;; esac

# gst-rtsp-server and the plugins of its pipeline, from Debian.
if ! "$py" -c 'import gi; gi.require_version("GstRtspServer", "1.0"); from gi.repository import GstRtspServer' \
  2>/dev/null || ! command -v gst-inspect-1.0 >/dev/null || ! gst-inspect-1.0 matroskademux >/dev/null 2>&1; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "gst-rtsp-server is missing (run as root to install it)" >&2
    exit 2
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends python3-gi \
    gir1.2-gst-rtsp-server-1.0 gir1.2-gstreamer-1.0 gstreamer1.0-tools gstreamer1.0-plugins-base \
    gstreamer1.0-plugins-good >/dev/null
fi

work=$(mktemp -d)
unit_pid="" gst_pid=""
cleanup() {
  local rc=$?
  # The unit ends with its own code on SIGTERM; the bench's stays.
  if [ -n "$unit_pid" ]; then kill "$unit_pid" 2>/dev/null; wait "$unit_pid" 2>/dev/null || true; fi
  if [ -n "$gst_pid" ]; then kill "$gst_pid" 2>/dev/null; wait "$gst_pid" 2>/dev/null || true; fi
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT
. "$top/bench/unit_bench.sh"

root=$work/root
data=$root/etc/velmarix/data/VRX
params=$data/DeviceApplicationParameters.xml
port=$(free_port)

# First start: the factory settings and the one-time administrator
# password; a viewer is added on the "/admin" pages, then the camera is set.
start_unit 1
add_viewer
stop_unit
set_camera "$width" "$height" "$bitrate"
start_unit 2

device=$(grep -o 'vrx:DeviceID="[0-9]*"' "$params" | head -1 | tr -dc 0-9)
unit_url="rtsp://127.0.0.1:$port/stream/device_${device}_camera_1.sdp"
credentials="viewer:$viewer_password"

# The unit's own stream, kept as sent, long enough for every window.
keep=$(awk -v w="$warmup" -v s="$seconds" 'BEGIN { printf "%d", w + s + 8 }')
ffmpeg -nostdin -v error -rtsp_transport tcp -i "rtsp://$credentials@${unit_url#rtsp://}" -t "$keep" \
  -c copy -y "$work/stream.mkv"
probe=$(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 "$work/stream.mkv")
[ "$probe" = "$width,$height" ] || { echo "the unit's stream is $probe, not $size" >&2; exit 1; }

gst_port=$(free_port)
"$py" "$top/bench/rtsp_fanout_gst.py" "$work/stream.mkv" "$gst_port" >"$work/gst.out" 2>&1 &
gst_pid=$!
for _ in $(seq 100); do grep -q '^ready' "$work/gst.out" 2>/dev/null && break; sleep 0.1; done
grep -q '^ready' "$work/gst.out" || { echo "gst-rtsp-server did not start" >&2; cat "$work/gst.out" >&2; exit 1; }
gst_url="rtsp://127.0.0.1:$gst_port/stream"

# One window of N readers on a server; sets cpu and checks every reader
# got the stream.
measure() {
  local line
  line=$(RTSP_CREDENTIALS=$2 "$py" "$top/bench/rtsp_fanout_readers.py" "$1" "$3" "$4" "$warmup" "$seconds")
  cpu=$(sed -n 's/^cpu=\([0-9.]*\) .*/\1/p' <<<"$line")
  local got=${line##*readers=} least
  least=$(sed -n 's/.*bytes=\([0-9]*\) .*/\1/p' <<<"$line")
  [ "$got" = "$3" ] && [ "$least" -gt 0 ] || { echo "$5: $line: not every reader got the stream" >&2; exit 1; }
  echo "$5 viewers=$3 $line" >>"$work/raw.txt"
}

echo "RTSP fan-out over interleaved TCP, $size at $bitrate bit/s, ${seconds} s windows"
printf '%8s %16s %16s %8s %16s %16s %8s\n' viewers unit-cpu/viewer gst-cpu/viewer ratio \
  unit-per-extra gst-per-extra ratio
unit_one="" gst_one=""
for n in $counts; do
  measure "$unit_url" "$credentials" "$n" "$unit_pid" unit
  unit_cpu=$cpu
  measure "$gst_url" - "$n" "$gst_pid" gst
  gst_cpu=$cpu
  [ "$n" = 1 ] && unit_one=$unit_cpu gst_one=$gst_cpu
  awk -v n="$n" -v u="$unit_cpu" -v g="$gst_cpu" -v u1="$unit_one" -v g1="$gst_one" 'BEGIN {
    if (g > 0) printf "%8d %16.4f %16.4f %8.2f", n, u / n, g / n, u / g
    else printf "%8d %16.4f %16.4f %8s", n, u / n, g / n, "-"
    if (n > 1 && u1 != "") {
      ue = (u - u1) / (n - 1); ge = (g - g1) / (n - 1)
      # Below the 10 ms tick of /proc no ratio can be told.
      if (ge > 0) printf " %16.4f %16.4f %8.2f", ue, ge, ue / ge
      else printf " %16.4f %16.4f %8s", ue, ge, "-"
    }
    printf "\n"
  }'
done
echo "(CPU seconds of the server process per viewer over the window; ratio = unit / gst-rtsp-server)"
echo "what each window measured (cpu: seconds; bytes: the least any reader got):"
sed "s/^/  /" "$work/raw.txt"
