#!/bin/bash
# Goodput of a binary file transfer between two hubs over UDP beside a TCP
# copy of the same file by socat, on the same wire: two network namespaces
# made here, joined by tun_relay, which holds every IP packet for the same
# delay and drops the same share in both directions from a seeded
# generator, whatever it carries (a fresh relay with the same seed for each
# run). For each loss rate, hub B (file_transfer_end receive, in the second
# namespace) fetches the file from hub A (file_transfer_end send, the unit,
# in the first) with one download agent over A's UDP session: from the
# start of the download to its end, the session's set-up left out. Then
# socat copies the same file over TCP the same way, from its connect to
# the receiver's end of file. Both copies are checked by SHA-256. Prints
# both rates in MB/s and their ratio (above 1: the hubs are faster), then
# what the relay counted. Not part of the test command. Needs root.
#
# Usage: bench/file_transfer_goodput.sh BUILD_DIR
#   BUILD_DIR is a build configured with -DVRX_BENCH=ON (and -DVRX_SANITIZE=
#   for numbers that mean something); this script builds nothing.
# Environment: BYTES (200000000), LOSSES ("0 1 5", percent), DELAY_MS (1),
#   SEED (1), GIVE_UP_SECONDS (120: a hubs' run not ended by then counts as
#   stalled, rate 0, with how far it came), LOG_FOLDER (where hub B's log
#   of a stalled run is kept as receive-LOSS.log; none by default).
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
. "$(dirname "${BASH_SOURCE[0]}")/tun_wire.sh"
wire_programs "$1" file_transfer_end socat ss awk sha256sum openssl
bytes=${BYTES:-200000000}
losses=${LOSSES:-0 1 5}
delay_ms=${DELAY_MS:-1}
seed=${SEED:-1}
give_up=${GIVE_UP_SECONDS:-120}
log_folder=${LOG_FOLDER:-}
stalled=""

wire_setup vrxft 78
tcp_port=7710 udp_port=7711 socat_port=7712

# The file: the same pseudo-random bytes on every run (AES-CTR of zeros).
root=$work/root
folder=$root/media/sda1/vrx/Recordings/bench
mkdir -p "$folder"
source_file=$folder/big.bin
(openssl enc -aes-128-ctr -nosalt -K 000102030405060708090a0b0c0d0e0f -iv 00000000000000000000000000000000 \
  -in /dev/zero 2>/dev/null || true) | head -c "$bytes" >"$source_file"
source_digest=$(sha256sum "$source_file" | cut -d' ' -f1)

check_copy() {  # file what
  [ "$(sha256sum "$1" | cut -d' ' -f1)" = "$source_digest" ] || { echo "$2: the copy differs" >&2; exit 1; }
  rm -f "$1"
}

# Each run sets rate (MB/s); run in this shell, so that what it starts is
# known to the cleanup.
hub_rate() {
  ip netns exec "$ns_b" env GIVE_UP_SECONDS="$give_up" "$end_program" receive "$addr_b" "$tcp_port" "$udp_port" big.bin "$work/hub.bin" \
    >"$work/receive.out" 2>"$work/receive.err" &
  local receiver=$!
  pids+=("$receiver")
  wait_listening "$ns_b" -lun "$addr_b:$udp_port"
  ip netns exec "$ns_a" env VRX_ROOT="$root" GIVE_UP_SECONDS=$((give_up + 60)) "$end_program" send "$addr_b" "$udp_port" \
    >"$work/send.out" 2>"$work/send.err" &
  local sender=$!
  pids+=("$sender")
  local rc=0
  wait_for "$receiver" || rc=$?
  kill -TERM "$sender" 2>/dev/null || true
  wait_for "$sender" || true
  if [ "$rc" -eq 3 ]; then
    # Not ended by the give-up time: counted as stalled, the hub's log kept.
    rate=0
    stalled="$stalled  $loss %: $(cat "$work/receive.out")"$'\n'
    [ -z "$log_folder" ] || cp "$work/receive.err" "$log_folder/receive-$loss.log"
    rm -f "$work/hub.bin"
    return
  fi
  [ "$rc" -eq 0 ] || { cat "$work/receive.err" "$work/send.err" >&2; echo "the hubs' transfer failed" >&2; exit 1; }
  check_copy "$work/hub.bin" "the hubs"
  rate=$(awk '/^seconds / { printf "%.3f", $4 / $2 / 1e6 }' "$work/receive.out")
}

tcp_rate() {
  ip netns exec "$ns_b" socat -u "TCP-LISTEN:$socat_port,bind=$addr_b,reuseaddr" "CREATE:$work/tcp.bin" \
    2>"$work/socat.err" &
  local receiver=$!
  pids+=("$receiver")
  wait_listening "$ns_b" -ltn "$addr_b:$socat_port"
  local started ended
  started=$(date +%s.%N)
  ip netns exec "$ns_a" socat -u "OPEN:$source_file" "TCP:$addr_b:$socat_port" ||
    { echo "socat's copy failed" >&2; exit 1; }
  wait_for "$receiver" || { cat "$work/socat.err" >&2; echo "socat's receiver failed" >&2; exit 1; }
  ended=$(date +%s.%N)
  check_copy "$work/tcp.bin" "socat"
  rate=$(awk -v b="$bytes" -v s="$started" -v e="$ended" 'BEGIN { printf "%.3f", b / (e - s) / 1e6 }')
}

echo "file: $bytes bytes; ${delay_ms} ms each way, the same loss both ways (seed $seed)"
printf '%-8s %12s %12s %12s\n' "loss %" "hubs MB/s" "socat MB/s" "hubs/socat"
summary=""
for loss in $losses; do
  compare_on_wire "$loss" hubs hub_rate socat tcp_rate
  printf '%-8s %12s %12s %12s\n' "$loss" "$rate_a" "$rate_b" "$ratio"
  summary="$summary${summary:+; }$loss %: $rate_a MB/s, ratio $ratio"
done
echo "summary: $summary"
[ -z "$stalled" ] || printf 'stalled (the hubs'"'"' runs not ended in %s s):\n%s' "$give_up" "$stalled"
echo "the relay:"
cat "$work/relay.log"
