#!/bin/bash
# Requests per second of the wireless-sensor devices list ("DIVU"
# main_devices) with 250 sensors of the dongle's model
# (scripts/divu_dongle_model.py), asked of a running mediaunit through
# "/DeviceInterface/" with HTTP Basic authentication, beside nginx serving
# a file that holds the same page, both measured with wrk the same way
# (same connections, same headers). Prints both rates and their ratio
# (above 1: ours is faster). Not part of the test command.
#
# Usage: bench/divu_devices_page.sh [MEDIAUNIT]
#   MEDIAUNIT defaults to build/plain/app/main/mediaunit (a build without
#   sanitizers, for numbers that mean something).
# Environment: SENSORS (250), WRK_THREADS (2), WRK_CONNECTIONS (8),
# WRK_SECONDS (10).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/bench/unit_page_bench.sh"
unit=${1:-$top/build/plain/app/main/mediaunit}
sensors=${SENSORS:-250}
threads=${WRK_THREADS:-2}
connections=${WRK_CONNECTIONS:-8}
seconds=${WRK_SECONDS:-10}
bench_setup wrk nginx curl
root=$work/root
/usr/bin/python3 "$top/scripts/divu_dongle_model.py" --root "$root" --log "$work/model.log" --sensors "$sensors" \
  --presence 5 >"$work/model.out" 2>&1 &
bench_pids+=($!)
for _ in $(seq 200); do grep -q ' ready' "$work/model.log" 2>/dev/null && break; sleep 0.05; done
bench_start_unit "$root"
# A user for the pages.
bench_admin "s.post(base + 'set_user', data={'username': 'bench', 'newpass1': 'b3nch', 'newpass2': 'b3nch'})"
id=$(sed -n 's/.*vrx:DeviceID="\([0-9]*\)".*/\1/p' "$data/DeviceApplicationParameters.xml" | head -1)
page=/DeviceInterface/$id/DIVU/main_devices
header="Authorization: Basic $(printf 'bench:b3nch' | base64)"
mkdir -p "$work/www"
last=$(printf 'Sensor %d<' $((sensors - 1)))
for _ in $(seq 600); do
  curl -sS -H "$header" -o "$work/www/page.body" "http://127.0.0.1:$port$page" && grep -q "$last" "$work/www/page.body" && break
  sleep 0.1
done
grep -q "$last" "$work/www/page.body" || { echo "the devices list does not show $sensors sensors" >&2; exit 1; }
bench_against_nginx "$page" "$header" "$sensors sensors"
