#!/usr/bin/env bash
# Start-up time: best-of-N wall time of `tavik version` and of `tavik serve` on an empty script,
# next to /bin/true (the cost of any process start here) and `lua5.4 -e ''` when installed.
# CI does not run this.
# Usage: bench/startup/startup.sh [build-dir]   (default: build-bench, built here when needed)
#        N=100 bench/startup/startup.sh          (runs per command, default 50)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build-bench}
N=${N:-50}

if [ ! -x "$BUILD/tavik" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$BUILD" --target tavik -j4 >/dev/null
fi
TAVIK="$BUILD/tavik"

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
printf 'package e\n' >"$WORK/empty.tavik"

best_of() {
  local best="" start end d
  for ((i = 0; i < N; i++)); do
    # Microseconds from bash itself: no process but the measured one is started.
    start=${EPOCHREALTIME/[.,]/}
    "$@" >/dev/null 2>&1 || true
    end=${EPOCHREALTIME/[.,]/}
    d=$((10#$end - 10#$start))
    if [ -z "$best" ] || [ "$d" -lt "$best" ]; then best=$d; fi
  done
  echo "$best"
}

row() {
  local name=$1
  shift
  printf '%-28s %8s us\n' "$name" "$(best_of "$@")"
}

echo "best of $N runs, wall time"
row "/bin/true" /bin/true
if command -v lua5.4 >/dev/null; then row "lua5.4 -e ''" lua5.4 -e ''; fi
row "tavik version" "$TAVIK" version
row "tavik serve empty.tavik" "$TAVIK" serve "$WORK/empty.tavik"
