#!/usr/bin/env bash
# Session benchmark: a session counter page (one GET and one EVAL against one local Redis per
# request) beside the plain dynamic page, both from tavik, in alternating wrk runs within each
# round; prints the requests per second of both and their ratio per round.
#
#   bash bench/web/session.sh            # ROUNDS=3 DURATION=10s
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-10s}
SERVER_CPUS=${SERVER_CPUS:-0-3}
CLIENT_CPUS=${CLIENT_CPUS:-4-7}
BUILD_DIR=${BUILD_DIR:-build-bench}
PAGES=$ROOT/bench/web/session

command -v wrk >/dev/null || { echo "wrk is missing (Debian package wrk)"; exit 1; }
command -v redis-server >/dev/null || { echo "redis-server is missing"; exit 1; }

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" --target tavik >/dev/null || { echo "tavik does not build"; exit 1; }

WORK=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_up() { for _ in $(seq 100); do curl -sf "http://127.0.0.1:$1/" >/dev/null && return 0; sleep 0.1; done; echo "no answer on :$1"; exit 1; }

REDIS_PORT=$(free_port)
redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --save "" --appendonly no --dir "$WORK" \
  --daemonize no >"$WORK/redis.log" 2>&1 &
pids+=("$!")
for _ in $(seq 100); do redis-cli -p "$REDIS_PORT" ping >/dev/null 2>&1 && break; sleep 0.05; done

sed "s/redis_port/$REDIS_PORT/" "$PAGES/counter.tavik" >"$WORK/counter.tavik"
cp "$PAGES/plain.tavik" "$WORK/plain.tavik"
PLAIN_PORT=$(free_port)
taskset -c "$SERVER_CPUS" "$BUILD_DIR/tavik" serve "$WORK/plain.tavik" --port "$PLAIN_PORT" \
  >"$WORK/plain.out" 2>"$WORK/plain.err" &
pids+=("$!")
COUNTER_PORT=$(free_port)
taskset -c "$SERVER_CPUS" "$BUILD_DIR/tavik" serve "$WORK/counter.tavik" --port "$COUNTER_PORT" \
  >"$WORK/counter.out" 2>"$WORK/counter.err" &
pids+=("$!")
for p in $PLAIN_PORT $COUNTER_PORT; do wait_up "$p"; done

run_wrk() {  # port [lua script] -> rps
  local script=()
  [[ $# -gt 1 ]] && script=(-s "$2")
  taskset -c "$CLIENT_CPUS" wrk -t4 -c64 -d"$DURATION" "${script[@]}" "http://127.0.0.1:$1/" |
    awk '/Requests\/sec/ {print $2} /Non-2xx/ {print "non-2xx: " $0 > "/dev/stderr"}'
}
echo "round plain_rps session_rps session/plain"
for round in $(seq "$ROUNDS"); do
  plain=$(run_wrk "$PLAIN_PORT")
  counter=$(run_wrk "$COUNTER_PORT" "$PAGES/cookie.lua")
  echo "$round $plain $counter $(awk -v a="$counter" -v b="$plain" 'BEGIN {printf "%.2f", a / b}')"
done
echo "records stored: $(redis-cli -p "$REDIS_PORT" dbsize)"
