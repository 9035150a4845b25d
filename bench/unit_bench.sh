# The running unit for the fan-out benches, sourced by them: its start and
# stop on a root of its own, a viewer added on the "/admin" pages and the
# camera's size and bit rate. Expects unit, work, root, data, params, port
# and py to be set; sets unit_pid and viewer_password.

free_port() {
  "$py" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Starts the unit; waits for its main loop's line number $1 in the log.
start_unit() {
  VRX_ROOT=$root VRX_MESSAGING_PORT=$port "$unit" >>"$work/unit.out" 2>&1 &
  unit_pid=$!
  for _ in $(seq 600); do
    [ "$(grep -o '\[Main Thread Loop\]' "$data/mediaunit.log" 2>/dev/null | wc -l)" -ge "$1" ] && return 0
    kill -0 "$unit_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "the unit did not start" >&2
  cat "$work/unit.out" >&2
  exit 1
}
stop_unit() {
  kill "$unit_pid" && wait "$unit_pid" || true
  unit_pid=""
}

# On the first start (factory settings, one-time administrator password):
# the administrator's password changed and the user "viewer" added.
add_viewer() {
  viewer_password=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')
  printf '%s\n%s\n%s\n' "$port" "$(cat "$data/AdminPassword.txt")" "$viewer_password" >"$work/admin.in"
  "$py" - "$work/admin.in" <<'PY'
import sys, requests
port, pw, viewer = open(sys.argv[1]).read().split('\n')[:3]
base = 'http://127.0.0.1:%s/admin/' % port
s = requests.Session()
s.post(base + 'login', data={'password': pw, 'redirect': 'main_menu'}).raise_for_status()
new = pw + '-bench'
s.post(base + 'password_change', data={'oldpass': pw, 'newpass1': new, 'newpass2': new}).raise_for_status()
r = s.post(base + 'set_user', data={'username': 'viewer', 'newpass1': viewer, 'newpass2': viewer})
r.raise_for_status()
PY
}

# The camera at $1 x $2 and $3 bit/s in the parameters file (unit stopped).
set_camera() {
  local old new
  old='<vrx:ImageSize vrx:Height="480" vrx:Width="640"/><vrx:Bitrate>200000</vrx:Bitrate><vrx:RequestedBitrate>200000</vrx:RequestedBitrate>'
  new="<vrx:ImageSize vrx:Height=\"$2\" vrx:Width=\"$1\"/><vrx:Bitrate>$3</vrx:Bitrate><vrx:RequestedBitrate>$3</vrx:RequestedBitrate>"
  grep -qF "$old" "$params" || { echo "the parameters file has no camera settings to change" >&2; exit 1; }
  sed -i "s|$old|$new|g" "$params"
}
