#!/usr/bin/env bash
# Where the notes page's processor time goes under load: tavik serves the notes list page (NOTES
# notes) on SERVER_CPUS while wrk -t4 -c64 loads it from CLIENT_CPUS for DURATION; before and
# after, the process's and each thread's processor time, context switches (voluntary: the thread
# slept; involuntary: it was preempted) and last processor are read from /proc. Prints the
# cores tavik kept busy, the threads it ran (lanes, spares started by hand-offs, the rest), the
# context switches and processor time per request, and each server processor's busy share from
# /proc/stat (every process's, so other load on a shared machine shows there too). With perf
# (root), also how often a lane was handed to another thread (Lanes::HandOff, by a uprobe).
#
#   flock /work/locks/bench.lock bash bench/web/cores.sh build/tavik   # NOTES=1000 DURATION=10s
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
NOTES=${NOTES:-1000}
DURATION=${DURATION:-10s}
SERVER_CPUS=${SERVER_CPUS:-0-3}
CLIENT_CPUS=${CLIENT_CPUS:-4-6}
BENCH=$ROOT/bench/web
source "$BENCH/serve_lib.sh"
bench_workdir
TAVIK=$(realpath "${1:?usage: cores.sh TAVIK}")

seed_notes "$WORK/app" "$NOTES" "$TAVIK"
port=$(free_port)
(cd "$WORK/app" && exec setsid taskset -c "$SERVER_CPUS" "$TAVIK" serve main.tavik --port "$port" \
  >/dev/null 2>"$WORK/err") &
pid=$!
pids+=("$pid")
wait_up "$port"
taskset -c "$CLIENT_CPUS" wrk -t4 -c64 -d2s "http://127.0.0.1:$port/" >/dev/null  # warm

# One line per thread: tid name ticks voluntary involuntary processor
threads() {
  local t
  for t in /proc/"$pid"/task/*; do
    local id=${t##*/}
    awk -v id="$id" '
      FILENAME ~ /stat$/ { s = $0; sub(/^.*\) /, "", s); split(s, f, " "); ticks = f[12] + f[13]; cpu = f[37] }
      FILENAME ~ /comm$/ { name = $0 }
      /^voluntary_ctxt_switches/ { vol = $2 }
      /^nonvoluntary_ctxt_switches/ { inv = $2 }
      END { print id, name, ticks, vol, inv, cpu }' "$t/stat" "$t/comm" "$t/status" 2>/dev/null || true
  done
}
cpu_lines() { grep -E '^cpu[0-9]+ ' /proc/stat; }

# Hand-offs counted by a uprobe on Lanes::HandOff, when perf can place one.
event=""
handoff=$(nm "$TAVIK" | awk '/ T .*Lanes7HandOff/ {s = $3} END {print s}')
if [[ -n $handoff ]] && command -v perf >/dev/null &&
  perf probe -q -x "$TAVIK" --no-demangle --add "probe_tavik:cores_handoff=$handoff" 2>/dev/null; then
  event=probe_tavik:cores_handoff
fi
if [[ -n $event ]]; then
  perf stat -x, -e "$event" -p "$pid" -o "$WORK/perf" &
  perf_pid=$!
  sleep 0.5
fi
threads >"$WORK/t0"
cpu_lines >"$WORK/c0"
ticks0=$(awk '{print $14 + $15}' /proc/"$pid"/stat)
start=$(date +%s.%N)
taskset -c "$CLIENT_CPUS" wrk -t4 -c64 -d"$DURATION" "http://127.0.0.1:$port/" >"$WORK/wrk"
end=$(date +%s.%N)
if [[ -n $event ]]; then
  kill -INT "$perf_pid"; wait "$perf_pid" 2>/dev/null || true
  perf probe -q --del "$event" 2>/dev/null || true
fi
ticks1=$(awk '{print $14 + $15}' /proc/"$pid"/stat)
threads >"$WORK/t1"
cpu_lines >"$WORK/c1"

reqs=$(awk '/requests in/ {print $1}' "$WORK/wrk")
hz=$(getconf CLK_TCK)
echo "load average $(cut -d' ' -f1-3 /proc/loadavg); $NOTES notes; server on $SERVER_CPUS"
grep -E 'Requests/sec|requests in|Non-2xx|Socket errors' "$WORK/wrk" | sed 's/^ */  /'
[[ -n $event ]] && echo "  lane hand-offs during the run: $(awk -F, '/cores_handoff/ {print $1}' "$WORK/perf")"
python3 - "$WORK/t0" "$WORK/t1" "$WORK/c0" "$WORK/c1" "$reqs" "$hz" "$ticks0" "$ticks1" "$start" "$end" "$SERVER_CPUS" <<'PY'
import sys
t0, t1, c0, c1 = sys.argv[1:5]
reqs, hz, k0, k1 = int(sys.argv[5]), int(sys.argv[6]), int(sys.argv[7]), int(sys.argv[8])
secs = float(sys.argv[10]) - float(sys.argv[9])
def rows(path):
    out = {}
    for line in open(path):
        f = line.split()
        if len(f) == 6:
            out[f[0]] = (f[1], int(f[2]), int(f[3]), int(f[4]), f[5])
    return out
a, b = rows(t0), rows(t1)
print(f"  tavik busy {(k1 - k0) / hz / secs:.2f} cores; {(k1 - k0) / hz / reqs * 1e6:.1f} us cpu/request")
print(f"  threads before {len(a)}, after {len(b)}; started during the run {len(set(b) - set(a))}")
print(f"  {'tid':>8} {'name':<16} {'cpu%':>6} {'vol/req':>8} {'inv/req':>8} cpu")
tv = ti = 0
for tid, (name, ticks, vol, inv, cpu) in sorted(b.items(), key=lambda kv: -kv[1][1]):
    p = a.get(tid, (name, 0, 0, 0, "-"))
    dt, dv, di = ticks - p[1], vol - p[2], inv - p[3]
    tv += dv; ti += di
    if dt == 0 and dv + di < 10: continue
    print(f"  {tid:>8} {name:<16} {100 * dt / hz / secs:6.1f} {dv / reqs:8.3f} {di / reqs:8.3f} {cpu}")
print(f"  context switches per request: voluntary {tv / reqs:.3f}, involuntary {ti / reqs:.3f}")
def cpus(path):
    out = {}
    for line in open(path):
        f = line.split()
        v = list(map(int, f[1:]))
        out[f[0]] = (sum(v) - v[3] - v[4], sum(v))
    return out
x, y = cpus(c0), cpus(c1)
cpu_list = sys.argv[11]
want = set()
for span in cpu_list.split(","):
    lo, _, hi = span.partition("-")
    want.update(range(int(lo), int(hi or lo) + 1))
busy = []
for n in sorted(want):
    k = f"cpu{n}"
    d_busy, d_all = y[k][0] - x[k][0], y[k][1] - x[k][1]
    busy.append(f"cpu{n} {100 * d_busy / max(1, d_all):.0f}%")
print("  server processors busy (all processes): " + ", ".join(busy))
PY
