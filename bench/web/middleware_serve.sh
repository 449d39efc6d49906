#!/usr/bin/env bash
# The benchmark page served twice by tavik: as it stands, and with CORS, security headers and
# one rate limiter (a limit no run reaches). wrk alternates between the two within each round;
# the paired ratio is requests per second with middleware over without.
#
#   bash bench/web/middleware_serve.sh      # ROUNDS=3 DURATION=10s
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-10s}
SERVER_CPUS=${SERVER_CPUS:-0-3}
CLIENT_CPUS=${CLIENT_CPUS:-4-7}
BUILD_DIR=${BUILD_DIR:-build-bench}
command -v wrk >/dev/null || { echo "wrk is missing (Debian package wrk)"; exit 1; }

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" --target tavik >/dev/null

WORK=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/plain" "$WORK/middle"
cp "$ROOT"/bench/web/page/*.tavik "$WORK/plain/"
cp "$ROOT"/bench/web/page/*.tavik "$WORK/middle/"
sed -i 's/^\$app.listen()$/$app.use_cors({origins: ["https:\/\/app.example"]})\n$app.security_headers()\n$app.rate_limit({limit: 1000000000})\n$app.listen()/' \
  "$WORK/middle/main.tavik"

PLAIN_PORT=18431
MIDDLE_PORT=18432
for kind in plain middle; do
  port=$PLAIN_PORT; [[ $kind == middle ]] && port=$MIDDLE_PORT
  taskset -c "$SERVER_CPUS" "$BUILD_DIR/tavik" serve "$WORK/$kind/main.tavik" --port "$port" \
    >"$WORK/$kind.out" 2>"$WORK/$kind.err" &
  pids+=($!)
done
for port in $PLAIN_PORT $MIDDLE_PORT; do
  for _ in $(seq 100); do curl -fsS "http://127.0.0.1:$port/" >/dev/null 2>&1 && break; sleep 0.1; done
done
curl -fsSi "http://127.0.0.1:$MIDDLE_PORT/" -H 'Origin: https://app.example' | grep -qi '^x-ratelimit-limit' ||
  { echo "middleware did not answer with its headers"; exit 1; }

rps() {
  taskset -c "$CLIENT_CPUS" wrk -t4 -c64 -d"$DURATION" -H 'Origin: https://app.example' \
    "http://127.0.0.1:$1/" | awk '/Requests\/sec/ {print $2}'
}
echo "round plain-rps middleware-rps ratio"
for round in $(seq "$ROUNDS"); do
  a=$(rps $PLAIN_PORT)
  b=$(rps $MIDDLE_PORT)
  echo "$round $a $b $(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.3f", b/a}')"
done
