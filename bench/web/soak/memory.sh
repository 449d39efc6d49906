#!/usr/bin/env bash
# Where a serving tavik's memory goes: the notes page (NOTES notes to start) served at full load
# for SECONDS_RUN seconds with one request in WRITE_EVERY a posted note, as the soak of
# serve.sh does, sampling every EVERY seconds the resident memory split by kind (anonymous
# memory, of it the main heap and the threads' malloc arenas, and file pages) from
# /proc/<pid>/smaps, the threads, and the size of the database's data files (its log apart): what
# Kovra's page cache may end up holding.
# With MALLOC_INFO=1 the allocator's own account is taken through gdb (a stop of a few seconds,
# which wrk counts as timeouts) at the first sample after a minute and at the end: glibc's
# malloc_info per arena (into $OUT/malloc-*.xml), the blocks held in the threads' own free
# lists and, with glibc's symbols (package libc6-dbg), how much of each arena's free memory is
# resident: its top (which malloc_trim leaves to all arenas but the main one) and the inside of
# its free blocks (which the next trim gives back).
# With IN_USE_EVERY=N the bytes malloc has handed out (and not got back: the threads' own lists
# count as in use) are taken every N seconds, a stop of a fraction of a second each.
#
#   flock /work/locks/bench.lock bash bench/web/soak/memory.sh            # 180 s, 10% writes
#   SECONDS_RUN=120 WRITE_EVERY=0 TAVIK=build/tavik bash bench/web/soak/memory.sh
#   LUA=bench/web/soak/write_big.lua bash bench/web/soak/memory.sh   # notes of 1,500 bytes
#   WRAP="heaptrack -o /tmp/ht" bash bench/web/soak/memory.sh             # under a profiler
#   STALL_EVERY=20 STALL_MS=300 bash bench/web/soak/memory.sh  # the disk's flush stalls 300 ms
#       every 20 s (bench/web/soak/stall_fsync.c preloaded), so that two builds meet the same stalls
#   HEAPTRACK_FROM=60 bash bench/web/soak/memory.sh    # what is allocated from the 60th second
#       on and still held at the end: heaptrack attaches then, and the server is killed at the
#       end (SIGKILL, so that it frees nothing); `heaptrack_print -f $OUT/attach*.zst -l 1`;
#       `python3 bench/web/soak/lifetimes.py $OUT/attach*.zst`: how long each site's blocks live
#   HEAPMAP_AT="70 590" bash bench/web/soak/memory.sh  # which resident heap pages hold what,
#       at those seconds (bench/web/soak/heapmap.py, a stop of about a second each) into
#       $OUT/heapmap-N.txt; `python3 bench/web/soak/heapmap.py --diff A B`: what grew in use;
#       with HEAPMAP_HOLDERS=4112,12304 also what holds the chunks of those sizes
#
# Prints one line per sample, then the resident memory against the first sample past a minute:
# the highest sample, the minute means and the spread of the samples within each minute (one
# sample holds what the requests in flight hold at that instant). OUT (default a temporary
# directory, kept) holds the raw files.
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
IN_USE_EVERY=${IN_USE_EVERY:-0}
HEAPTRACK_FROM=${HEAPTRACK_FROM:-}
HEAPMAP_AT=${HEAPMAP_AT:-}
HEAPMAP_HOLDERS=${HEAPMAP_HOLDERS:-}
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

# gdb's command for the bytes each thread keeps in its own free lists (src/alloc_cache.cpp).
LISTS="thread apply all p (long)((1048576 - '(anonymous namespace)::lists'.bytes_room) * ('(anonymous namespace)::lists'.state == 1))"
# malloc_info's XML summed per arena: "arena in-use free-in-bins top mmapped" in KiB.
malloc_dump() {
  gdb -p "$pid" -batch -nx -ex 'call (int)malloc_info(0, (FILE*)fopen("'"$1"'", "w"))' \
    -ex 'call (int)fflush(0)' -ex "$LISTS" >"$1.gdb" 2>&1 || echo "  (gdb failed)"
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

# Resident free memory per arena: gdb lists the top and the free blocks of every arena (glibc's
# own symbols needed), and the page map tells which of their pages are resident.
arena_residency() {
  cat >"$OUT/chunks.py" <<'PY'
import gdb
out = open(gdb.parameter("logging file") + ".chunks", "w")
a = gdb.parse_and_eval("&main_arena")
first, i = int(a), 0
while True:
    top = a["top"]
    out.write("arena %d %d %d %d\n" % (i, int(top), int(top["mchunk_size"]) & ~7, int(a["system_mem"])))
    for b in range(127):  # bin_at(a, b + 1)
        head = (a["bins"].address.cast(gdb.lookup_type("char").pointer()) + b * 16 - 16).cast(top.type)
        p, n = head["bk"], 0
        while int(p) != int(head) and n < 100000:
            out.write("free %d %d %d\n" % (i, int(p), int(p["mchunk_size"]) & ~7))
            p, n = p["bk"], n + 1
    for f in range(10):  # fast bins: next pointers are mangled with their own address
        p, n = a["fastbinsY"][f], 0
        while int(p) != 0 and n < 100000:
            out.write("free %d %d %d\n" % (i, int(p), int(p["mchunk_size"]) & ~7))
            raw = int(p["fd"].cast(gdb.lookup_type("unsigned long")))
            p, n = gdb.Value(((int(p) + 16) >> 12) ^ raw).cast(top.type), n + 1
    a, i = a["next"], i + 1
    if int(a) == first or i > 64:
        break
out.close()
PY
  rm -f "$1.chunks"
  gdb -p "$pid" -batch -nx -ex "set logging file $1" -ex "source $OUT/chunks.py" >"$1.gdb2" 2>&1
  [[ -s $1.chunks ]] ||
    { echo "  arena residency: unknown (no glibc symbols? apt-get install libc6-dbg)"; return; }
  python3 - "$pid" "$1.chunks" <<'PY'
import collections, struct, sys
pid, page = int(sys.argv[1]), 4096
pagemap = open("/proc/%d/pagemap" % pid, "rb")
def resident(addr, length):  # KiB
    if length <= 0:
        return 0
    first, last = addr // page, (addr + length - 1) // page
    pagemap.seek(first * 8)
    data = pagemap.read((last - first + 1) * 8)
    return 4 * sum(1 for (v,) in struct.iter_unpack("<Q", data) if v >> 62)
top, inside, free = {}, collections.Counter(), collections.Counter()
for line in open(sys.argv[2]):
    kind, arena, addr, size = line.split()[:4]
    arena, addr, size = int(arena), int(addr), int(size)
    lo = (addr + 48 + page - 1) // page * page  # past the block's own header and links
    hi = (addr + size) // page * page
    if kind == "arena":
        top[arena] = (size >> 10, resident(lo, hi - lo))
    else:
        free[arena] += size >> 10
        inside[arena] += resident(lo, hi - lo)
for a in sorted(top):
    print("  arena %2d: top %6d KiB (%5d resident), free blocks %6d KiB (%5d resident inside)"
          % (a, top[a][0], top[a][1], free[a], inside[a]))
print("  resident free memory: tops %d KiB, inside free blocks %d KiB"
      % (sum(t[1] for t in top.values()), sum(inside.values())))
PY
}

# malloc's count of the bytes in use and free, and what the threads' own lists hold.
in_use() {
  gdb -p "$pid" -batch -nx -ex 'p mallinfo2()' \
    -ex "$LISTS" 2>/dev/null | awk -v t="$1" '/uordblks/ {match($0, /uordblks = [0-9]+/); u = substr($0, RSTART + 11, RLENGTH - 11)
      match($0, /fordblks = [0-9]+/); f = substr($0, RSTART + 11, RLENGTH - 11)}
      /^\$[0-9]+ = [0-9]+$/ {l += $3}
      END {printf "  %5s in use %d KiB (the threads\x27 lists %d KiB), free %d KiB\n", t, u / 1024, l / 1024, f / 1024}'
}

printf '%5s %9s %9s %9s %9s %9s %7s %8s %5s\n' t_s rss_kib anon_kib file_kib heap_kib arena_kib threads \
  data load
start=$(date +%s)
dumped=0
: >"$OUT/samples.txt"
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
    "$data" "$(cut -d' ' -f1 /proc/loadavg)" | tee -a "$OUT/samples.txt"
  if [[ -n $HEAPTRACK_FROM && -z ${ht_pid:-} && $t -ge $HEAPTRACK_FROM ]]; then
    heaptrack -o "$OUT/attach" -p "$pid" >"$OUT/heaptrack.log" 2>&1 &
    ht_pid=$!
  fi
  for at in $HEAPMAP_AT; do
    if [[ $t -ge $at && ! -e $OUT/heapmap-$at.txt ]]; then
      python3 "$BENCH/soak/heapmap.py" "$pid" ${HEAPMAP_HOLDERS:+--holders "$HEAPMAP_HOLDERS"} \
        >"$OUT/heapmap-$at.txt" 2>&1 || echo "  (heapmap failed)"
    fi
  done
  if [[ $MALLOC_INFO == 1 && $dumped == 0 && $t -ge 60 ]]; then
    malloc_dump "$OUT/malloc-$t.xml"; arena_residency "$OUT/malloc-$t"; dumped=1
  fi
  if [[ $MALLOC_INFO == 1 && $t -ge $((SECONDS_RUN - EVERY)) ]] && kill -0 "$wrk_pid" 2>/dev/null; then
    malloc_dump "$OUT/malloc-$t.xml"; arena_residency "$OUT/malloc-$t"
  fi
  if [[ $IN_USE_EVERY -gt 0 && $t -ge ${next_in_use:=$IN_USE_EVERY} ]]; then
    in_use "$t"; next_in_use=$((t + IN_USE_EVERY))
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
# The resident memory against its first sample past a minute, sample by sample and minute by
# minute: one sample holds whatever the requests in flight hold at that instant, so a minute's
# mean shows the level and the spread within each minute how far single samples stray from it.
awk -v end="$SECONDS_RUN" '$1 >= end {next}  # past the load: wrk may have stopped
  $1 >= 60 && base == "" {base = $2}
  base != "" {n++; if ($2 > hi) hi = $2; if ($2 > base * 1.1) over++}
  {m = int($1 / 60); s[m] += $2; q[m] += $2 * $2; c[m]++; if (m > last) last = m}
  END {
    if (base == "") exit
    printf "  resident: %d KiB at the first sample past a minute, at most %d KiB later (%+.1f%%), %d of %d samples over +10%%\n", base, hi, (hi / base - 1) * 100, over, n
    printf "  minute means (KiB):"; for (i = 1; i <= last; i++) if (c[i]) printf " %d", s[i] / c[i]; printf "\n"
    printf "  spread within a minute (standard deviation, KiB):"
    for (i = 1; i <= last; i++) if (c[i] > 1) printf " %d", sqrt(q[i] / c[i] - (s[i] / c[i]) ^ 2); printf "\n"
  }' "$OUT/samples.txt"
