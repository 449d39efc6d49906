#!/usr/bin/env bash
# Memory of the notes example while notes are posted to it one request at a time (each
# request runs the script again and inserts one note through the script connector): the
# server's resident size every EVERY notes, with a home-page read at each of those points.
# The example is copied to a fresh directory under /dev/shm with its database, so that the
# commits' flushes do not set the pace (the memory is the same on any disk).
#
#   bash bench/kovra/notes_rss.sh                 # 300,000 notes, a sample every 10,000
#   NOTES=100000 EVERY=5000 bash bench/kovra/notes_rss.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
BUILD_DIR=${BUILD_DIR:-build}
cmake --build "$BUILD_DIR" -j3 --target tavik >/dev/null
APP=$(mktemp -d /dev/shm/notes_rss.XXXXXX)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$APP"' EXIT
cp -r examples/notes/. "$APP"
rm -rf "$APP/data" "$APP/.env"
printf 'KOVRA_PASSWORD=rss-bench-password\nNOTES_HOSTS=localhost\n' >"$APP/.env"
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
(cd "$APP" && exec "$ROOT/$BUILD_DIR/tavik" serve main.tavik --port "$PORT" >"$APP/serve.log" 2>&1) &
pid=$!
for _ in $(seq 100); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $PORT)).close()" 2>/dev/null && break
  sleep 0.1
done
python3 bench/kovra/notes_rss.py "$PORT" "$pid" "${NOTES:-300000}" "${EVERY:-10000}"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
