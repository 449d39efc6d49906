#!/usr/bin/env bash
# The processor cost of the notes page per request, for several tavik binaries in paired,
# alternating rounds: the server's user-space instructions (perf stat; EVENT=task-clock where
# the machine has no hardware counters, as virtual machines often do) over the requests that
# wrk completed, each binary serving its own copy of the same database (NOTES notes, one
# request in WRITE_EVERY a post) for DURATION seconds.
#
#   flock /work/locks/bench.lock bash bench/web/soak/cost.sh build/tavik /tmp/tavik-other
set -euo pipefail
cd "$(dirname "$0")/../../.."
ROOT=$PWD
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-10}
NOTES=${NOTES:-1000}
WRITE_EVERY=${WRITE_EVERY:-10}
SERVER_CPUS=${SERVER_CPUS:-0-3}
CLIENT_CPUS=${CLIENT_CPUS:-4-6}
EVENT=${EVENT:-instructions:u}
BENCH=$ROOT/bench/web
source "$BENCH/serve_lib.sh"
bench_workdir
bins=()
for b in "$@"; do bins+=("$(realpath "$b")"); done
((${#bins[@]})) || { echo "usage: cost.sh TAVIK..."; exit 1; }

# A seeded copy of the notes example for every binary, made by the first one.
seed=$WORK/seed
seed_notes "$seed" "$NOTES" "${bins[0]}"

echo "load average $(cut -d' ' -f1-3 /proc/loadavg); ${DURATION}s per run, one in $WRITE_EVERY a post"
printf '%-6s %-40s %10s %14s %8s\n' round binary requests "$EVENT/req" load
for round in $(seq "$ROUNDS"); do
  for k in "${!bins[@]}"; do
    i=$(((k + round - 1) % ${#bins[@]}))
    bin=${bins[$i]}
    dir=$WORK/run-$round-$i
    cp -r "$seed" "$dir"
    port=$(free_port)
    (cd "$dir" && exec setsid taskset -c "$SERVER_CPUS" "$bin" serve main.tavik --port "$port" \
      >/dev/null 2>&1) &
    spid=$!
    pids+=("$spid")
    wait_up "$port"
    perf stat -x, -e "$EVENT" -p "$spid" -o "$dir/perf.txt" &
    perf_pid=$!
    out=$(WRITE_EVERY=$WRITE_EVERY taskset -c "$CLIENT_CPUS" wrk -t4 -c64 -d"${DURATION}s" \
      -s "$BENCH/notes/write.lua" "http://127.0.0.1:$port/")
    kill -INT "$perf_pid"; wait "$perf_pid" || true
    kill "$spid"; wait "$spid" 2>/dev/null || true
    reqs=$(awk '/requests in/ {print $1}' <<<"$out")
    instr=$(awk -F, -v e="$EVENT" 'index($0, e) {print $1}' "$dir/perf.txt")
    printf '%-6s %-40s %10s %14s %8s\n' "$round" "$bin" "$reqs" \
      "$(awk -v i="$instr" -v n="$reqs" 'BEGIN {printf "%.3f", i / n}')" "$(cut -d' ' -f1 /proc/loadavg)"
  done
done
