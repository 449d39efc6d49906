#!/usr/bin/env bash
# Requests per second and latency of the document server (stub renderer, 1 KB page) beside
# nginx serving the same bytes as a static file, on the same cores, over loopback.
# Usage: bench/httpserver/wrk.sh [seconds] [connections]
set -euo pipefail

DURATION="${1:-10}"
CONNECTIONS="${2:-64}"
SERVER_CPUS="${SERVER_CPUS:-0-1}"   # both servers get these cores
CLIENT_CPUS="${CLIENT_CPUS:-2-3}"   # wrk runs here
SERVER_THREADS="${SERVER_THREADS:-2}"
TAVIK_PORT="${TAVIK_PORT:-18080}"
NGINX_PORT="${NGINX_PORT:-18081}"

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
source "$ROOT/bench/web/serve_lib.sh"
BUILD="${BUILD:-$ROOT/build-httpbench}"

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx-light)
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" != 0 ] && SUDO="sudo"
  $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
NGINX="$(command -v nginx || echo /usr/sbin/nginx)"

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVIK_BENCHMARKS=ON >/dev/null
cmake --build "$BUILD" --target httpserver_stub -j4 >/dev/null

bench_workdir
chmod 755 "$WORK"  # nginx workers run as another user

head -c 1024 /dev/zero | tr '\0' 'x' >"$WORK/index.html"
mkdir -p "$WORK/logs"
cat >"$WORK/nginx.conf" <<CONF
daemon off;
master_process on;
worker_processes $SERVER_THREADS;
pid $WORK/nginx.pid;
error_log $WORK/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  default_type text/html;
  client_body_temp_path $WORK/tmp;
  proxy_temp_path $WORK/tmp;
  fastcgi_temp_path $WORK/tmp;
  uwsgi_temp_path $WORK/tmp;
  scgi_temp_path $WORK/tmp;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK;
    location / { index index.html; }
  }
}
CONF
mkdir -p "$WORK/tmp"

taskset -c "$SERVER_CPUS" "$BUILD/bench/httpserver/httpserver_stub" "$TAVIK_PORT" "$SERVER_THREADS" \
  "$WORK/index.html" 2>"$WORK/stub.log" &
pids+=($!)
taskset -c "$SERVER_CPUS" "$NGINX" -p "$WORK" -c "$WORK/nginx.conf" &
pids+=($!)
sleep 1
for port in "$TAVIK_PORT" "$NGINX_PORT"; do
  size=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "http://127.0.0.1:$port/")
  [ "$size" = "200 1024" ] || { echo "port $port answers '$size', not a 1 KB page" >&2; exit 1; }
done

run() {
  local name="$1" port="$2"
  echo "== $name"
  taskset -c "$CLIENT_CPUS" wrk -t1 -c1 -d1s "http://127.0.0.1:$port/" >/dev/null  # warm-up
  taskset -c "$CLIENT_CPUS" wrk -t2 -c"$CONNECTIONS" -d"${DURATION}s" --latency \
    "http://127.0.0.1:$port/" | tee "$WORK/$name.out" | grep -E "Requests/sec|Latency  |99%|Non-2xx|Socket errors"
}
run tavik "$TAVIK_PORT"
run nginx "$NGINX_PORT"

t=$(awk '/Requests\/sec/ {print $2}' "$WORK/tavik.out")
n=$(awk '/Requests\/sec/ {print $2}' "$WORK/nginx.out")
awk -v t="$t" -v n="$n" 'BEGIN { printf "tavik/nginx requests per second: %.0f%%\n", 100 * t / n }'
