#!/usr/bin/env bash
# A route that loops for ever beside a small one: how the small route's latency holds while
# SPINS loops run, and that each loop ends at the render limit (a script's server stops a render
# after its 30 s write time-out) with a 500 that frees its core.
#
# Three wrk runs on the small route (wrk -t2 -c64 -d$DURATION --latency on CLIENT_CPUS, tavik on
# SERVER_CPUS): before any loop, while SPINS loops run, and after they were stopped. Each loop's
# status and time are printed; every figure beside the load average.
#
#   bash bench/web/render_limit.sh                  # SPINS="1 4" DURATION=15s
#   TAVIK=build/tavik SPINS=2 bash bench/web/render_limit.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
SPINS=${SPINS:-1 4}
DURATION=${DURATION:-15s}
SERVER_CPUS=${SERVER_CPUS:-0-3}
CLIENT_CPUS=${CLIENT_CPUS:-4-6}
BUILD_DIR=${BUILD_DIR:-build-bench}
source "$ROOT/bench/web/serve_lib.sh"
command -v wrk >/dev/null || { echo "wrk is missing (Debian package wrk)"; exit 1; }
bench_tavik

bench_workdir
cat >"$WORK/main.tavik" <<'APP'
package bench_limit
use http_server
$app = new http_server()
func spin($req, $res)
    $i = 0
    while true
        $i = $i + 1
    end while
end func
func hello($req, $res)
    $res.send("hello")
end func
$app.routes.add({"/spin": spin, "/hello": hello})
$app.listen()
APP
PORT=$(free_port)
(cd "$WORK" && exec taskset -c "$SERVER_CPUS" "$TAVIK" serve main.tavik --port "$PORT" \
  >"$WORK/tavik.out" 2>"$WORK/tavik.err") &
pids+=("$!")
wait_up "$PORT" /hello
echo "tavik: $TAVIK ($(git log -1 --format=%h)), server cores $SERVER_CPUS, client cores $CLIENT_CPUS"

# measure LABEL: one wrk run on /hello -> a line of req/s, p50, p99, errors and the load.
measure() {
  local out
  out=$(taskset -c "$CLIENT_CPUS" wrk -t2 -c64 -d"$DURATION" --latency "http://127.0.0.1:$PORT/hello")
  printf '%-28s %10s req/s  p50 %8s  p99 %8s  errors %s  load %s\n' "$1" \
    "$(awk '/Requests\/sec/ {print $2}' <<<"$out")" "$(awk '/ 50%/ {print $2}' <<<"$out")" \
    "$(awk '/ 99%/ {print $2}' <<<"$out")" \
    "$(awk '/Socket errors/ {gsub(",", ""); e += $4 + $6 + $8 + $10} /Non-2xx/ {e += $5} END {print e + 0}' <<<"$out")" \
    "$(cut -d' ' -f1-3 /proc/loadavg)"
}

for n in $SPINS; do
  echo
  echo "== $n looping request(s)"
  measure "before"
  spinners=()
  for i in $(seq "$n"); do
    curl -s -o /dev/null -w "loop $i: status %{http_code} after %{time_total} s\n" \
      --max-time 120 "http://127.0.0.1:$PORT/spin" >"$WORK/spin$i" &
    spinners+=("$!")
  done
  sleep 1
  measure "while $n loop(s) run"
  wait "${spinners[@]}" || true
  cat "$WORK"/spin*
  rm -f "$WORK"/spin*
  measure "after the loops were stopped"
done
echo
echo "the server's log:"
cat "$WORK/tavik.err"
