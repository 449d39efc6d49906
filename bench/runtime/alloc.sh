#!/usr/bin/env bash
# Compares allocators under one tavik build: glibc as it comes, glibc with tuned thresholds
# (GLIBC_TUNABLES), mimalloc and jemalloc (preloaded). Two measures:
#  - the script suite of programs.sh: paired rounds, the variants' order rotating per round,
#    and for each variant the median over rounds of its time / glibc's time in that round;
#  - serving: the benchmark page of bench/web served by one server per variant, wrk against
#    each in turn, the order rotating per round, and the median of requests/s variant / glibc.
# Below 1 in the suite and above 1 in serving means the variant is faster.
# The build must use the system allocator (configure with -DTAVIK_MIMALLOC=OFF), or every
# variant but the preloaded ones measures the linked one.
#
# Usage: bench/runtime/alloc.sh build-dir
# Environment: PAIRS (default 5), CAP, BUDGET, METRIC, ONLY as in compare.sh (ONLY=none skips
# the suite); ROUNDS serving
# rounds (default 5, 0 skips serving), DURATION per wrk run (default 5s), SERVER_CPUS (0-3),
# CLIENT_CPUS (4-7), TUNED the GLIBC_TUNABLES of the tuned variant.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
source "$ROOT/bench/web/serve_lib.sh"
BUILD=$(cd "${1:?usage: alloc.sh build-dir}" && pwd)
PAIRS=${PAIRS:-5}
CAP=${CAP:-60}
BUDGET=${BUDGET:-120}
METRIC=${METRIC:-cpu}
ROUNDS=${ROUNDS:-5}
DURATION=${DURATION:-5s}
SERVER_CPUS=${SERVER_CPUS:-0-3}
CLIENT_CPUS=${CLIENT_CPUS:-4-7}
# Large blocks stay in the heap (up to the 32 MiB ceiling of the mmap threshold) and the heap
# keeps up to 64 MiB of free top instead of handing it back after every large free.
TUNED=${TUNED:-glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=67108864}
LIBDIR=/usr/lib/x86_64-linux-gnu
MIMALLOC=$LIBDIR/libmimalloc.so.2
JEMALLOC=$LIBDIR/libjemalloc.so.2

for lib in "$MIMALLOC" "$JEMALLOC"; do
  [ -e "$lib" ] || { echo "missing $lib (Debian packages libmimalloc2.0, libjemalloc2)" >&2; exit 1; }
done

# shellcheck source=programs.sh
source "$ROOT/bench/runtime/programs.sh"
# The suite, and the long chained-append case, where allocators differ most.
PROGRAMS+=(concat1000000)
if [ -n "${ONLY:-}" ]; then read -r -a PROGRAMS <<<"$ONLY"; fi

bench_workdir
write_programs "$WORK"

VARIANTS=(glibc tuned mimalloc jemalloc)
# The environment that selects variant $1.
env_for() {
  case $1 in
    glibc) echo "env" ;;
    tuned) echo "env GLIBC_TUNABLES=$TUNED" ;;
    mimalloc) echo "env LD_PRELOAD=$MIMALLOC" ;;
    jemalloc) echo "env LD_PRELOAD=$JEMALLOC" ;;
  esac
}
command_for() { echo "$(env_for "$1") $BUILD/tavik serve $2.tavik"; }
# shellcheck source=timing.sh
source "$ROOT/bench/runtime/timing.sh"

# paired gives glibc / variant; a median of inverses is the inverse of the median (odd rounds).
invert() {
  case $1 in
    [0-9]*) awk -v r="$1" 'BEGIN { printf "%.3f", 1 / r }' ;;
    ">"*) echo "<$(invert "${1#>}")" ;;
    "<"*) echo ">$(invert "${1#<}")" ;;
    *) echo "$1" ;;
  esac
}

if [ "${PROGRAMS[*]}" = none ]; then PROGRAMS=(); fi
echo "script suite, $METRIC time (ms, medians) and variant / glibc (median of per-round ratios)"
printf '%-13s %9s %9s %9s %9s  %8s %8s %8s %6s\n' program glibc tuned mimalloc jemalloc \
  tuned mimalloc jemalloc rounds
for p in "${PROGRAMS[@]}"; do
  read -r -a r <<<"$(paired "$p" "${VARIANTS[@]}")"
  printf '%-13s %9s %9s %9s %9s  %8s %8s %8s %6s\n' "$p" "${r[@]:0:4}" \
    "$(invert "${r[4]}")" "$(invert "${r[5]}")" "$(invert "${r[6]}")" "${r[7]}"
done

if ((ROUNDS == 0)); then exit $STATUS; fi
command -v wrk >/dev/null || { echo "wrk is missing (Debian package wrk)" >&2; exit 1; }

# A copy of the page, so the parse cache its runs write stays out of the source tree.
cp -r "$ROOT/bench/web/page" "$WORK/page"
rm -rf "$WORK/page/.tavik"
declare -A port=()
for v in "${VARIANTS[@]}"; do
  port[$v]=$(free_port)
  read -r -a e <<<"$(env_for "$v")"
  taskset -c "$SERVER_CPUS" "${e[@]}" "$BUILD/tavik" serve "$WORK/page/main.tavik" \
    --port "${port[$v]}" >"$WORK/$v.out" 2>&1 &
  pids+=("$!")
done
for v in "${VARIANTS[@]}"; do wait_up "${port[$v]}"; done

rps() {
  taskset -c "$CLIENT_CPUS" wrk -t4 -c64 -d"$DURATION" "http://127.0.0.1:$1/" |
    awk '/Requests\/sec/ { print int($2) }'
}
declare -A got=() ratios=()
for ((round = 0; round < ROUNDS; round++)); do
  n=${#VARIANTS[@]}
  declare -A this=()
  for ((k = 0; k < n; k++)); do
    v=${VARIANTS[$(((round + k) % n))]}
    this[$v]=$(rps "${port[$v]}")
    got[$v]+="${this[$v]} "
  done
  for v in "${VARIANTS[@]:1}"; do ratios[$v]+="$(ratio "${this[$v]}" "${this[glibc]}") "; done
done
echo
echo "serving the benchmark page, requests/s (medians of $ROUNDS rounds) and variant / glibc"
for v in "${VARIANTS[@]}"; do
  read -r -a t <<<"${got[$v]}"
  line=$(printf '%-9s %9s' "$v" "$(median "${t[@]}")")
  if [ "$v" != glibc ]; then
    read -r -a t <<<"${ratios[$v]}"
    line+=$(printf '  %8s   (rounds: %s)' "$(median "${t[@]}")" "${ratios[$v]% }")
  fi
  echo "$line"
done
exit $STATUS
