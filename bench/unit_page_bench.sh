# Sourced by the benchmarks that ask a page or file of a running mediaunit
# with wrk beside nginx serving the same bytes. The caller sets unit,
# threads, connections and seconds, then calls, in order:
#   bench_setup TOOLS...        checks the tools and the unit, makes $work,
#                               and kills every pid in bench_pids (and
#                               nginx's) and removes $work at exit;
#   bench_start_unit ROOT [OPTION...]
#                               starts the unit under ROOT with the options
#                               (and -nousbroleio) on a free messaging port
#                               ($port, $unit_pid, $data) and waits for its
#                               administration pages; exits when they do
#                               not come;
#   bench_admin PYTHON          logs in to the administration pages with
#                               the one-time password, changes it, then runs
#                               the python lines (a requests session s, the
#                               pages' base URL base);
#   bench_against_nginx PAGE HEADER WHAT [NGINX_LINES]
#                               serves $work/www/page.body as PAGE from nginx
#                               (or what NGINX_LINES in its server block
#                               say) and prints both rates (wrk with HEADER)
#                               and their ratio (above 1: ours is faster);
#                               wrk's whole outputs are left in
#                               $work/wrk.ours and $work/wrk.nginx. With
#                               wrk_script set, wrk runs that script with
#                               the words of wrk_script_args; wrk_timeout
#                               (2s) is its answer time-out.
# Or, for another comparison: bench_start_nginx LINES PATH (nginx with LINES
# in its server block on $nginx_port, waited for until it answers PATH) and
# bench_rate URL HEADER NAME.
. "$(dirname "${BASH_SOURCE[0]}")/nginx_peer.sh"

bench_pids=()
nginx_pid=""
bench_cleanup() {
  for pid in "${bench_pids[@]}" $nginx_pid; do kill "$pid" 2>/dev/null || true; done
  for pid in "${bench_pids[@]}" $nginx_pid; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

bench_setup() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 2; }
  done
  [ -x "$unit" ] || { echo "no mediaunit at $unit" >&2; exit 2; }
  work=$(mktemp -d)
  trap bench_cleanup EXIT
}

bench_unit_ready() {
  [ -s "$data/AdminPassword.txt" ] && curl -s -o /dev/null "http://127.0.0.1:$port/admin/"
}

bench_start_unit() {
  local root=$1
  shift
  port=$(free_port)
  VRX_ROOT=$root VRX_MESSAGING_PORT=$port "$unit" "$@" -nousbroleio >"$work/unit.out" 2>&1 &
  unit_pid=$!
  bench_pids+=("$unit_pid")
  data=$root/etc/velmarix/data/VRX
  for _ in $(seq 1200); do
    bench_unit_ready && break
    sleep 0.05
  done
  bench_unit_ready || { echo "the unit did not start" >&2; exit 1; }
}

bench_admin() {
  printf '%s\n%s\n' "$port" "$(cat "$data/AdminPassword.txt")" >"$work/admin.in"
  /usr/bin/python3 - "$work/admin.in" "$1" <<'PY'
import sys, requests
port, pw = open(sys.argv[1]).read().split('\n')[:2]
base = 'http://127.0.0.1:%s/admin/' % port
s = requests.Session()
s.post(base + 'login', data={'password': pw, 'redirect': 'main_menu'}).raise_for_status()
s.post(base + 'password_change', data={'oldpass': pw, 'newpass1': 'bench pw', 'newpass2': 'bench pw'}).raise_for_status()
exec(sys.argv[2])
PY
}

bench_start_nginx() {
  nginx_port=$(free_port)
  nginx_start "$work" "$nginx_port" "$1"
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port$2" && break; sleep 0.05; done
}

bench_against_nginx() {
  local page=$1 header=$2 what=$3 lines=${4:-} ours theirs
  [ -n "$lines" ] || lines="root $work/www; location = $page { default_type text/html; try_files /page.body =404; }"
  bench_start_nginx "$lines" "$page"
  echo "page: $page, $(stat -c %s "$work/www/page.body") bytes, $what; wrk -t$threads -c$connections -d${seconds}s"
  ours=$(bench_rate "http://127.0.0.1:$port$page" "$header" ours)
  theirs=$(bench_rate "http://127.0.0.1:$nginx_port$page" "$header" nginx)
  echo "ours:  $ours requests/s"
  echo "nginx: $theirs requests/s"
  awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio ours/nginx: %.4f\n", a / b }'
}

bench_rate() {  # url header name -> requests per second
  local target=("$1")
  [ -z "${wrk_script:-}" ] || target=(-s "$wrk_script" "$1" -- "${wrk_script_args[@]}")
  wrk -t"$threads" -c"$connections" -d"${seconds}s" --timeout "${wrk_timeout:-2s}" -H "$2" "${target[@]}" |
    tee "$work/wrk.$3" |
    awk '/^Requests\/sec:/ { print $2 }'
}
