# Sourced by the benchmarks that run two peers on one lossy, delaying wire
# between two network namespaces of their own, joined by tun_relay. The
# caller calls
#   wire_programs BUILD_DIR END_PROGRAM TOOL...
#                               with its own arguments checked: it runs as
#                               root, the build holds tun_relay and the end
#                               program (relay_program, end_program), and
#                               the tools are installed;
# sets delay_ms and seed, then calls
#   wire_setup PREFIX NET       names of this run only (ns_a, ns_b, tun_a,
#                               tun_b; addr_a 10.NET.1.1, addr_b 10.NET.2.1),
#                               makes $work and both namespaces, and at exit
#                               ends every pid in pids and the relay and
#                               removes the namespaces and $work;
#   start_relay LOSS, stop_relay
#                               a fresh wire at a loss rate (percent), its
#                               devices set up in the namespaces (they are
#                               the relay's: they go when it ends);
#   wait_for PID                waits for a process started in the
#                               background, by its id, and forgets it;
#   run_on_wire LOSS LABEL FN   FN on a fresh wire, so that every peer sees
#                               the same drops in the same order; the
#                               relay's counts go to $work/relay.log;
#   compare_on_wire LOSS LABEL_A FN_A LABEL_B FN_B
#                               both on fresh wires; each FN sets rate, and
#                               rate_a, rate_b and ratio (rate_a / rate_b)
#                               are set.

relay_pid="" pids=()

wire_programs() {  # build_dir end_program tool...
  if [ "$(id -u)" -ne 0 ]; then
    echo "$(basename "$0"): must run as root (it makes network namespaces and tun devices)" >&2
    exit 2
  fi
  build=$(cd "$1" && pwd)
  relay_program=$build/bench/tun_relay
  end_program=$build/bench/$2
  local program tool
  for program in "$relay_program" "$end_program"; do
    [ -x "$program" ] || { echo "no $program: configure $1 with -DVRX_BENCH=ON and build it" >&2; exit 2; }
  done
  shift 2
  for tool in ip "$@"; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 2; }
  done
}

# Waits until something listens on the address and port in the namespace
# (ss's -ltn for TCP, -lun for UDP).
wait_listening() {  # namespace ss_flags address:port
  for _ in $(seq 100); do
    ip netns exec "$1" ss "$2" 2>/dev/null | grep -q "$3" && return 0
    sleep 0.05
  done
  return 0
}

wire_setup() {  # prefix net
  ns_a=$1-a-$$ ns_b=$1-b-$$
  tun_a=${1}a$$ tun_b=${1}b$$
  addr_a=10.$2.1.1 addr_b=10.$2.2.1
  work=$(mktemp -d)
  trap wire_cleanup EXIT
  trap 'exit 130' INT TERM
  ip netns add "$ns_a"
  ip netns add "$ns_b"
  ip -n "$ns_a" link set lo up
  ip -n "$ns_b" link set lo up
}

stop_relay() {
  if [ -n "$relay_pid" ]; then
    kill "$relay_pid" 2>/dev/null || true
    wait "$relay_pid" 2>/dev/null || true
    relay_pid=""
  fi
}

wire_cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  stop_relay
  ip netns del "$ns_a" 2>/dev/null || true
  ip netns del "$ns_b" 2>/dev/null || true
  rm -rf "$work"
}

start_relay() {  # loss_percent
  "$relay_program" "$tun_a" "$tun_b" "$1" "$delay_ms" "$seed" >"$work/relay.out" 2>"$work/relay.err" &
  relay_pid=$!
  for _ in $(seq 100); do grep -q '^ready' "$work/relay.out" 2>/dev/null && break; sleep 0.05; done
  grep -q '^ready' "$work/relay.out" || { cat "$work/relay.err" >&2; echo "the relay did not start" >&2; exit 1; }
  ip link set "$tun_a" netns "$ns_a"
  ip link set "$tun_b" netns "$ns_b"
  ip -n "$ns_a" addr add "$addr_a/24" dev "$tun_a"
  ip -n "$ns_b" addr add "$addr_b/24" dev "$tun_b"
  ip -n "$ns_a" link set "$tun_a" up
  ip -n "$ns_b" link set "$tun_b" up
  ip -n "$ns_a" route add "${addr_b%.*}.0/24" dev "$tun_a"
  ip -n "$ns_b" route add "${addr_a%.*}.0/24" dev "$tun_b"
}

wait_for() {  # pid
  local rc=0
  wait "$1" || rc=$?
  local kept=()
  for pid in "${pids[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
  pids=("${kept[@]+"${kept[@]}"}")
  return $rc
}

run_on_wire() {  # loss_percent label run_function
  start_relay "$1"
  "$3"
  stop_relay
  sed "s/^/  $1 % $2: /" "$work/relay.err" >>"$work/relay.log"
}

compare_on_wire() {  # loss_percent label_a run_a label_b run_b
  run_on_wire "$1" "$2" "$3"
  rate_a=$rate
  run_on_wire "$1" "$4" "$5"
  rate_b=$rate
  ratio=$(awk -v a="$rate_a" -v b="$rate_b" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')
}
