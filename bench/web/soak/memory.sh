#!/usr/bin/env bash
# Where a serving tavik's memory goes: the notes page (NOTES notes to start) served at full load
# for SECONDS_RUN seconds with one request in WRITE_EVERY a posted note, as the soak of
# serve.sh does, sampling every EVERY seconds the resident memory split by kind (anonymous
# memory, of it the main heap and the threads' malloc arenas, and file pages) from
# /proc/<pid>/smaps, the threads, and the size of the database's data files (its log apart): what
# Kovra's page cache may end up holding.
# With MALLOC_INFO=1 the allocator's own account is taken through gdb (a stop of a few seconds,
# which wrk counts as timeouts) at the first sample after a minute and at the end: glibc's
# malloc_info per arena (into $OUT/malloc-*.xml) and the blocks held in the threads' own free
# lists.
#
#   flock /work/locks/bench.lock bash bench/web/soak/memory.sh            # 180 s, 10% writes
#   SECONDS_RUN=120 WRITE_EVERY=0 TAVIK=build/tavik bash bench/web/soak/memory.sh
#   LUA=bench/web/soak/write_big.lua bash bench/web/soak/memory.sh   # notes of 1,500 bytes
#   WRAP="heaptrack -o /tmp/ht" bash bench/web/soak/memory.sh             # under a profiler
#   STALL_EVERY=20 STALL_MS=300 bash bench/web/soak/memory.sh  # the disk's flush stalls 300 ms
#       every 20 s (bench/web/soak/stall_fsync.c preloaded), so that two builds meet the same stalls
#   HEAPTRACK_FROM=60 bash bench/web/soak/memory.sh    # what is allocated from the 60th second
#       on and still held at the end: heaptrack attaches then, and the server is killed at the
#       end (SIGKILL, so that it frees nothing); `heaptrack_print -f $OUT/attach*.zst -l 1`
#
# Prints one line per sample; OUT (default a temporary directory, kept) holds the raw files.
set -euo pipefail
cd "$(dirname "$0")/../../.."
ROOT=$PWD
SECONDS_RUN=${SECONDS_RUN:-180}
EVERY=${EVERY:-10}
NOTES=${NOTES:-1000}
WRITE_EVERY=${WRITE_EVERY:-10}
SERVER_CPUS=${SERVER_CPUS:-0-3}
CLIENT_CPUS=${CLIENT_CPUS:-4-6}
MALLOC_INFO=${MALLOC_INFO:-0}
HEAPTRACK_FROM=${HEAPTRACK_FROM:-}
LUA=$(realpath "${LUA:-bench/web/notes/write.lua}")
WRAP=${WRAP:-}
STALL_EVERY=${STALL_EVERY:-}
STALL_MS=${STALL_MS:-300}
BENCH=$ROOT/bench/web
source "$BENCH/serve_lib.sh"
bench_tavik
bench_workdir
OUT=${OUT:-$(mktemp -d /tmp/soak-memory.XXXXXX)}
mkdir -p "$OUT"

dir=$WORK/notes
seed_notes "$dir" "$NOTES" "$TAVIK"
if [[ -n $STALL_EVERY ]]; then
  cc -O2 -shared -fPIC -o "$WORK/stall_fsync.so" "$BENCH/soak/stall_fsync.c" -ldl -lpthread
  WRAP="env LD_PRELOAD=$WORK/stall_fsync.so STALL_EVERY=$STALL_EVERY STALL_MS=$STALL_MS $WRAP"
fi

port=$(free_port)
# shellcheck disable=SC2086
(cd "$dir" && exec setsid taskset -c "$SERVER_CPUS" $WRAP "$TAVIK" serve main.tavik --port "$port" \
  >"$OUT/server.out" 2>"$OUT/server.err") &
pids+=("$!")
wait_up "$port"
pid=$(pgrep -f -n "^$TAVIK serve main.tavik --port $port" || true)
[[ -n $pid ]] || { echo "no tavik process"; exit 1; }
echo "tavik $TAVIK ($(git log -1 --format=%h)), pid $pid, ${SECONDS_RUN}s, one in $WRITE_EVERY a post ($(basename "$LUA"))," \
  "$NOTES notes to start${STALL_EVERY:+, a ${STALL_MS} ms flush stall every ${STALL_EVERY} s};" \
  "load average $(cut -d' ' -f1-3 /proc/loadavg); raw files in $OUT"

WRITE_EVERY=$WRITE_EVERY taskset -c "$CLIENT_CPUS" wrk -t4 -c64 -d"${SECONDS_RUN}s" \
  -s "$LUA" "http://127.0.0.1:$port/" >"$OUT/wrk.txt" &
wrk_pid=$!
pids+=("$wrk_pid")

# malloc_info's XML summed per arena: "arena in-use free-in-bins top mmapped" in KiB.
malloc_dump() {
  gdb -p "$pid" -batch -nx -ex 'call (int)malloc_info(0, (FILE*)fopen("'"$1"'", "w"))' \
    -ex 'call (int)fflush(0)' -ex "thread apply all p '(anonymous namespace)::lists'.bytes" \
    >"$1.gdb" 2>&1 || echo "  (gdb failed)"
  # The free blocks that each thread keeps for its next allocations (src/alloc_cache.cpp).
  awk '/^\$[0-9]+ = / {n++; s += $3} END {printf "  thread free lists: %d threads, %d KiB\n", n, s / 1024}' "$1.gdb"
  python3 - "$1" <<'PY'
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
for heap in root.findall("heap"):
    free = sum(int(s.get("size")) for s in heap.findall("./total") if s.get("type") in ("fast", "rest"))
    sys_cur = int(heap.find("./system[@type='current']").get("size"))
    print(f"  arena {heap.get('nr'):>2}: system {sys_cur >> 10:7d} KiB, free in bins {free >> 10:7d} KiB,"
          f" in use or top {(sys_cur - free) >> 10:7d} KiB")
for t in root.findall("./total"):
    print(f"  total {t.get('type')}: count {t.get('count')}, {int(t.get('size')) >> 10} KiB")
for s in root.findall("./system"):
    print(f"  system {s.get('type')}: {int(s.get('size')) >> 10} KiB")
PY
}

printf '%5s %9s %9s %9s %9s %9s %7s %8s %5s\n' t_s rss_kib anon_kib file_kib heap_kib arena_kib threads \
  data load
start=$(date +%s)
dumped=0
while kill -0 "$wrk_pid" 2>/dev/null; do
  sleep "$EVERY"
  kill -0 "$pid" 2>/dev/null || { echo "tavik is gone"; break; }
  t=$(($(date +%s) - start))
  rss=$(awk '/^Rss:/ {print $2}' "/proc/$pid/smaps_rollup")
  anon=$(awk '/^Anonymous:/ {print $2}' "/proc/$pid/smaps_rollup")
  file=$(awk '/^Rss:/ {r = $2} /^Anonymous:/ {a = $2} END {print r - a}' "/proc/$pid/smaps_rollup")
  heap=$(awk '/\[heap\]/ {h = 1; next} /^[0-9a-f]+-/ {h = 0} h && /^Rss:/ {s += $2} END {print s + 0}' \
    "/proc/$pid/smaps")
  # The other threads' malloc arenas: writable mappings that start on a 64 MiB boundary.
  arena=$(awk '/^[0-9a-f]+-/ {split($1, r, "-"); a = ($2 == "rw-p" && r[1] ~ /[0-9a-f]*[048c]000000$/); next}
    a && /^Anonymous:/ {s += $2} END {print s + 0}' "/proc/$pid/smaps")
  thr=$(awk '/^Threads/ {print $2}' "/proc/$pid/status")
  data=$(find "$dir/data" -name '*.db' -printf '%s\n' | awk '{s += $1} END {print int(s / 1024)}')
  printf '%5s %9s %9s %9s %9s %9s %7s %7sK %5s\n' "$t" "$rss" "$anon" "$file" "$heap" "$arena" "$thr" \
    "$data" "$(cut -d' ' -f1 /proc/loadavg)"
  if [[ -n $HEAPTRACK_FROM && -z ${ht_pid:-} && $t -ge $HEAPTRACK_FROM ]]; then
    heaptrack -o "$OUT/attach" -p "$pid" >"$OUT/heaptrack.log" 2>&1 &
    ht_pid=$!
  fi
  if [[ $MALLOC_INFO == 1 && $dumped == 0 && $t -ge 60 ]]; then
    malloc_dump "$OUT/malloc-$t.xml"; dumped=1
  fi
  if [[ $MALLOC_INFO == 1 && $t -ge $((SECONDS_RUN - EVERY)) ]] && kill -0 "$wrk_pid" 2>/dev/null; then
    malloc_dump "$OUT/malloc-$t.xml"
  fi
done
wait "$wrk_pid" || true
cp /proc/"$pid"/smaps "$OUT/smaps.end" 2>/dev/null || true
# Stopped by itself, so that a profiler around it writes its report.
kill -s "$([[ -n $HEAPTRACK_FROM ]] && echo KILL || echo TERM)" "$pid" 2>/dev/null || true
while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
[[ -n ${ht_pid:-} ]] && { wait "$ht_pid" || true; }
wait "${pids[0]}" 2>/dev/null || true
grep -E "requests in|Requests/sec|Socket errors|Non-2xx" "$OUT/wrk.txt" | sed 's/^ */  /'
echo "  load average: $(cut -d' ' -f1-3 /proc/loadavg)"
