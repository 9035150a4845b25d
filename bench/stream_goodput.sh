#!/bin/bash
# Goodput of the loss-less stream beside TCP (iperf3) on the same wire: two
# network namespaces made here, joined by tun_relay, which holds every IP
# packet for the same one-way delay and drops the same share of them in
# both directions, whatever it carries (a fresh relay with the same seed
# for each run). For each loss rate the stream moves BYTES from a client in
# the first namespace to a server in the second (from the first write to
# the last acknowledgement, checked by SHA-256 at the server), and iperf3
# sends TCP the same way for TCP_SECONDS (the rate its receiver counted,
# slow start included). Prints both rates in MB/s and their ratio (above
# 1: the stream is faster), what the stream's window allows on the path
# (its in-flight limit of 1100-byte datagrams per round trip) and the share
# of it reached, and the stream's resends as a share of the data datagrams
# it sent; then a live run: LIVE_SECONDS of 1080p H.264 at 8 Mbit/s (made
# by ffmpeg) written picture by picture at its real pace through the relay
# at LIVE_LOSS, checked by SHA-256, with the delay from each picture's due
# time to the reading of its last byte. Ends with one summary line, then
# what each end and the relay counted. Not part of the test command. Needs
# root (namespaces and tun devices); removes both, and every process it
# started, on exit.
#
# Usage: bench/stream_goodput.sh BUILD_DIR
#   BUILD_DIR is a build configured with -DVRX_BENCH=ON (and -DVRX_SANITIZE=
#   for numbers that mean something); this script builds nothing.
# Environment: BYTES (8000000), TCP_SECONDS (10), LOSSES ("0 1 5 10",
#   percent), DELAY_MS (20), SEED (1), LIVE_SECONDS (60, 0: no live run),
#   LIVE_LOSS (5, percent).
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
. "$(dirname "${BASH_SOURCE[0]}")/tun_wire.sh"
wire_programs "$1" stream_goodput_end iperf3 jq awk ffmpeg
bytes=${BYTES:-8000000}
tcp_seconds=${TCP_SECONDS:-10}
losses=${LOSSES:-0 1 5 10}
live_seconds=${LIVE_SECONDS:-60}
live_loss=${LIVE_LOSS:-5}
delay_ms=${DELAY_MS:-20}
seed=${SEED:-1}

wire_setup vrxgp 77
port=7700

# Each run sets rate (MB/s); run in this shell, not a subshell, so that
# what it starts is known to the cleanup.
stream_rate() {
  ip netns exec "$ns_b" "$end_program" server "$addr_b" "$addr_a" "$port" "$bytes" >"$work/server.out" 2>"$work/server.err" &
  local server=$!
  pids+=("$server")
  sleep 0.2
  ip netns exec "$ns_a" "$end_program" client "$addr_a" "$addr_b" "$port" "$bytes" >"$work/client.out" 2>"$work/client.err" ||
    { cat "$work/client.err" "$work/server.err" >&2; echo "the stream's transfer failed" >&2; exit 1; }
  kill -TERM "$server"
  wait_for "$server" || { cat "$work/server.err" >&2; echo "the stream's server failed" >&2; exit 1; }
  grep -q 'digest ok' "$work/server.out" || { echo "the stream's server did not get the bytes" >&2; exit 1; }
  rate=$(awk '/^seconds / { printf "%.3f", $4 / $2 / 1e6 }' "$work/client.out")
  # What the in-flight limit allows in one round trip, and the resends as
  # a share of the data datagrams sent.
  window=$(awk -v d="$delay_ms" '/^resent / { gsub(",", ""); printf "%.3f", $NF * 1100 / (2 * d / 1000) / 1e6 }' "$work/client.out")
  resent=$(awk '/^resent / { gsub(",", ""); printf "%.2f", 100 * $2 / ($2 + $4) }' "$work/client.out")
  sed "s/^/  $loss % client: /" "$work/client.out" >>"$work/ends.log"
  sed "s/^/  $loss % server: /" "$work/server.out" >>"$work/ends.log"
}

# As the receiver counted it.
tcp_rate() {
  ip netns exec "$ns_b" iperf3 -s -1 -B "$addr_b" >"$work/iperf3-server.out" 2>&1 &
  local server=$!
  pids+=("$server")
  wait_listening "$ns_b" -ltn "$addr_b:5201"
  ip netns exec "$ns_a" iperf3 -c "$addr_b" -B "$addr_a" -t "$tcp_seconds" -J >"$work/iperf3.json" ||
    { cat "$work/iperf3.json" >&2; echo "iperf3 failed" >&2; exit 1; }
  wait_for "$server" || true
  rate=$(jq -r '.end.sum_received.bits_per_second / 8 / 1e6 * 1000 | round / 1000' "$work/iperf3.json")
  jq -r --arg l "$loss" '"  \($l) % TCP: received \(.end.sum_received.bytes) bytes in \(.end.sum_received.seconds) s, retransmitted \(.end.sum_sent.retransmits) segments"' \
    "$work/iperf3.json" >>"$work/ends.log"
}

# The live stream: pictures written when due, delays from due to read.
live_run() {
  ip netns exec "$ns_b" env ARRIVED_FILE="$work/arrived.txt" \
    "$end_program" live-server "$addr_b" "$addr_a" "$port" "$work/v.h264" >"$work/server.out" 2>"$work/server.err" &
  local server=$!
  pids+=("$server")
  sleep 0.2
  ip netns exec "$ns_a" env DUE_FILE="$work/due.txt" \
    "$end_program" live-client "$addr_a" "$addr_b" "$port" "$work/v.h264" >"$work/client.out" 2>"$work/client.err" ||
    { cat "$work/client.err" "$work/server.err" >&2; echo "the live stream failed" >&2; exit 1; }
  kill -TERM "$server"
  wait_for "$server" || { cat "$work/server.err" >&2; echo "the live stream's server failed" >&2; exit 1; }
  grep -q 'digest ok' "$work/server.out" || { echo "the live stream's server did not get the bytes" >&2; exit 1; }
  live=$("$end_program" delays "$work/due.txt" "$work/arrived.txt")
  sed "s/^/  live $loss % client: /" "$work/client.out" >>"$work/ends.log"
  sed "s/^/  live $loss % server: /" "$work/server.out" >>"$work/ends.log"
}

echo "stream: $bytes bytes; TCP: ${tcp_seconds} s; one way, ${delay_ms} ms each way, the same loss both ways (seed $seed)"
echo "(the window allows: the stream's in-flight limit of 1100-byte datagrams per round trip of $((2 * delay_ms)) ms)"
printf '%-8s %12s %12s %11s %16s %10s %12s\n' "loss %" "stream MB/s" "TCP MB/s" "stream/TCP" "window MB/s" "of window" "resent %"
rate=""
summary=""
for loss in $losses; do
  compare_on_wire "$loss" stream stream_rate TCP tcp_rate
  stream=$rate_a tcp=$rate_b
  share=$(awk -v s="$stream" -v w="$window" 'BEGIN { printf "%.0f %%", (w > 0 ? 100 * s / w : 0) }')
  printf '%-8s %12s %12s %11s %16s %10s %12s\n' "$loss" "$stream" "$tcp" "$ratio" "$window" "$share" "$resent"
  summary="$summary${summary:+; }$loss %: $stream MB/s, $ratio of TCP, $share of the window, $resent % resent"
done
if [ "$live_seconds" -gt 0 ]; then
  ffmpeg -nostdin -loglevel error -y -f lavfi -i "testsrc2=size=1920x1080:rate=25:duration=$live_seconds" \
    -c:v libx264 -preset ultrafast -tune zerolatency -bf 0 -b:v 8M -maxrate 8M -bufsize 8M -pix_fmt yuv420p \
    -x264-params keyint=50:repeat-headers=1 -f h264 "$work/v.h264"
  loss=$live_loss
  live=""
  run_on_wire "$live_loss" live live_run
  live_bytes=$(stat -c %s "$work/v.h264")
  echo "live: $live_bytes bytes of 1080p H.264 (8 Mbit/s, $live_seconds s) at $live_loss % loss: digest ok, $live"
  summary="$summary; live $live_seconds s at $live_loss %: digest ok, $live"
fi
echo "summary: $summary"
echo "the ends:"
cat "$work/ends.log"
echo "the relay:"
cat "$work/relay.log"
