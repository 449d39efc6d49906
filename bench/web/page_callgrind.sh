#!/usr/bin/env bash
# Instructions and allocations per request of the 20-item page (bench/web/page), for each tavik
# binary given: the server runs under callgrind, serves WARM requests, then the counters are
# zeroed, REQS requests of / are sent one after another and the counters dumped. Prints
# instructions, calls of malloc and of operator new per request, and keeps the dumps in OUT
# (default: a temporary directory that is removed) for callgrind_annotate. Counts, not timings:
# a loaded machine changes them little.
#
#   bash bench/web/page_callgrind.sh build/tavik /tmp/tavik-old   # REQS=200 WARM=20 OUT=dir
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
REQS=${REQS:-200}
WARM=${WARM:-20}
BENCH=$ROOT/bench/web
source "$BENCH/serve_lib.sh"
bench_workdir
OUT=${OUT:-$WORK}
mkdir -p "$OUT"
bins=()
for b in "$@"; do bins+=("$(realpath "$b")"); done
((${#bins[@]})) || { echo "usage: page_callgrind.sh TAVIK..."; exit 1; }

# calls of the functions named on the command line, summed over every caller in a dump
count_calls() {
  python3 - "$@" <<'PY'
import re, sys
path, names = sys.argv[1], set(sys.argv[2:])
ids, total, current = {}, {n: 0 for n in names}, None
for line in open(path, errors="replace"):
    if line.startswith(("fn=", "cfn=")):
        m = re.match(r"c?fn=\((\d+)\)(?: (.*))?", line.rstrip("\n"))
        if m.group(2) is not None:
            ids[m.group(1)] = m.group(2)
        # a name is given once, on whichever line comes first; only calls count
        current = ids.get(m.group(1)) if line.startswith("cfn=") else None
    elif line.startswith("calls=") and current in names:
        total[current] += int(line.split("=")[1].split()[0])
        current = None
print(" ".join(str(total[n]) for n in sorted(names)))
PY
}

echo "load average $(cut -d' ' -f1-3 /proc/loadavg); $REQS requests"
printf '%-40s %12s %10s %10s\n' binary Ir/req malloc/req new/req
for i in "${!bins[@]}"; do
  bin=${bins[$i]}
  dir=$WORK/run-$i
  cp -r "$BENCH/page" "$dir"
  port=$(free_port)
  out=$OUT/callgrind.$i.out
  (cd "$dir" && exec valgrind -q --tool=callgrind --callgrind-out-file="$out" \
    "$bin" serve main.tavik --port "$port" >/dev/null 2>"$dir/err") &
  vpid=$!
  pids+=("$vpid")
  for _ in $(seq 300); do curl -sf "http://127.0.0.1:$port/" >/dev/null && break; sleep 0.2; done
  for _ in $(seq "$WARM"); do curl -sf "http://127.0.0.1:$port/" >/dev/null; done
  callgrind_control -z "$vpid" >/dev/null
  for _ in $(seq "$REQS"); do curl -sf "http://127.0.0.1:$port/" >/dev/null; done
  callgrind_control -d "$vpid" >/dev/null
  sleep 1
  dump=$(ls -t "$out".* 2>/dev/null | head -1)
  kill "$vpid"; wait "$vpid" 2>/dev/null || true
  ir=$(awk '/^totals:|^summary:/ {print $2; exit}' "$dump")
  read -r nmalloc nnew < <(count_calls "$dump" malloc "operator new(unsigned long)")
  printf '%-40s %12.0f %10.1f %10.1f\n' "$bin" "$(bc -l <<<"$ir / $REQS")" \
    "$(bc -l <<<"$nmalloc / $REQS")" "$(bc -l <<<"$nnew / $REQS")"
  echo "  dump: $dump"
done
