#!/usr/bin/env bash
# Start-up time: best-of-N wall time of `tavik version`, of `tavik serve` on an empty script and
# of a one-route app from its start to its first answer, next to /bin/true (the cost of any
# process start here) and `lua5.4 -e ''` when installed (Lua's standard install has no sockets,
# so no Lua server is started: its bare start is the floor the app is held to), and the number
# of shared objects the program maps at start.
# With a baseline build, compares the two instead: N pairs per command, alternating which runs
# first, and the median of the per-pair ratios (this build / baseline).
# CI does not run this.
# Usage: bench/startup/startup.sh [build-dir] [baseline-build-dir]
#        (default build-dir: build-bench, built here when needed)
#        N=100 bench/startup/startup.sh          (runs or pairs per command, default 50)
#        CPU=3 bench/startup/startup.sh ...      (pins every run to that CPU with taskset)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build-bench}
BASELINE=${2:-}
N=${N:-50}
PIN=()
if [ -n "${CPU:-}" ] && command -v taskset >/dev/null; then PIN=(taskset -c "$CPU"); fi

if [ ! -x "$BUILD/tavik" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$BUILD" --target tavik -j4 >/dev/null
fi
TAVIK="$BUILD/tavik"

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
printf 'package e\n' >"$WORK/empty.tavik"
# The one-route app both start-up scripts run.
cp "$ROOT/bench/startup/route.tavik" "$WORK/route.tavik"
PORT=${PORT:-$((20000 + $$ % 20000))}
if (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; then
  echo "port $PORT is taken; set PORT" >&2
  exit 1
fi

# Microseconds of one run, from bash itself: no process but the measured one is started.
once() {
  local start end
  start=${EPOCHREALTIME/[.,]/}
  "${PIN[@]}" "$@" >/dev/null 2>&1 || true
  end=${EPOCHREALTIME/[.,]/}
  echo $((10#$end - 10#$start))
}

# Microseconds from the start of the one-route app until its first answer is read, from bash
# itself: it connects (a bash network redirection, no process) until the listener takes it.
# The server's stop after the answer is not counted.
first_answer() {
  local start end pid answer=""
  start=${EPOCHREALTIME/[.,]/}
  "${PIN[@]}" "$1" serve --port "$PORT" "$WORK/route.tavik" >/dev/null 2>&1 &
  pid=$!
  until exec 3<>"/dev/tcp/127.0.0.1/$PORT"; do
    if ! kill -0 "$pid" 2>/dev/null || ((${EPOCHREALTIME/[.,]/} - start > 10000000)); then
      echo "the app did not listen on port $PORT" >&2
      kill -KILL "$pid" 2>/dev/null
      exit 1
    fi
  done 2>/dev/null
  printf 'GET / HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n' >&3
  IFS= read -r -t 10 -d '' answer <&3 || true
  end=${EPOCHREALTIME/[.,]/}
  exec 3<&-
  kill -TERM "$pid" && wait "$pid" || true
  case $answer in
    *$'\r\n\r\nok\n') ;;
    *) echo "unexpected answer: $answer" >&2 && exit 1 ;;
  esac
  echo $((10#$end - 10#$start))
}

# best_of RUNNER ARGS...: the least of N runs of `RUNNER ARGS...` (once or first_answer).
best_of() {
  local best="" d
  for ((i = 0; i < N; i++)); do
    d=$("$@")
    if [ -z "$best" ] || [ "$d" -lt "$best" ]; then best=$d; fi
  done
  echo "$best"
}

row() {
  local name=$1
  shift
  printf '%-28s %8s us\n' "$name" "$(best_of once "$@")"
}

# Shared objects mapped at start, the program itself and the vDSO not counted.
objects() { LD_TRACE_LOADED_OBJECTS=1 "$1" | grep -vc 'linux-vdso'; }

median() { sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

# paired RUNNER THIS BASE ARGS...: paired runs of the two programs on the same arguments;
# prints both medians and the median of the per-pair ratios.
paired() {
  local run=$1 this=$2 base=$3 a b
  shift 3
  : >"$WORK/a" && : >"$WORK/b" && : >"$WORK/r"
  for ((i = 0; i < N; i++)); do
    if ((i % 2 == 0)); then
      a=$("$run" "$this" "$@")
      b=$("$run" "$base" "$@")
    else
      b=$("$run" "$base" "$@")
      a=$("$run" "$this" "$@")
    fi
    echo "$a" >>"$WORK/a" && echo "$b" >>"$WORK/b"
    awk -v a="$a" -v b="$b" 'BEGIN {printf "%.4f\n", a / b}' >>"$WORK/r"
  done
  printf '%10s %10s %8s\n' "$(median <"$WORK/b")" "$(median <"$WORK/a")" "$(median <"$WORK/r")"
}

if [ -n "$BASELINE" ]; then
  BASE="$BASELINE/tavik"
  echo "shared objects at start: baseline $(objects "$BASE"), this build $(objects "$TAVIK")"
  printf '%-28s %10s %10s %8s   (%d pairs, wall us, medians)\n' command baseline this ratio "$N"
  printf '%-28s %s\n' "tavik version" "$(paired once "$TAVIK" "$BASE" version)"
  printf '%-28s %s\n' "tavik serve empty.tavik" "$(paired once "$TAVIK" "$BASE" serve "$WORK/empty.tavik")"
  printf '%-28s %s\n' "one route, first answer" "$(paired first_answer "$TAVIK" "$BASE")"
  exit 0
fi

echo "best of $N runs, wall time; $(objects "$TAVIK") shared objects at start"
row "/bin/true" /bin/true
if command -v lua5.4 >/dev/null; then row "lua5.4 -e ''" lua5.4 -e ''; fi
row "tavik version" "$TAVIK" version
row "tavik serve empty.tavik" "$TAVIK" serve "$WORK/empty.tavik"
printf '%-28s %8s us\n' "one route, first answer" "$(best_of first_answer "$TAVIK")"
