#!/usr/bin/env bash
# Where the notes list page pays for atomic read-modify-writes under load: the server runs on
# cpus 0-3 under wrk -c64 (on 4-6), perf samples it, and the samples that land right after each
# lock-prefixed instruction of the binary (where a stall on a cache line another processor took
# away shows) are summed per instruction, most first. Works without the processor's memory
# events (which `perf c2c` needs and virtual machines often lack). Counts of one run, not a
# ratio: compare two binaries on the same machine at the same load.
#
#   flock /work/locks/bench.lock bash bench/web/notes/lock_sites.sh build/tavik   # TOP=30
set -euo pipefail
cd "$(dirname "$0")/../../.."
BENCH=$PWD/bench/web
source "$BENCH/serve_lib.sh"
bench_workdir
bin=$(realpath "$1")
seed_notes "$WORK/notes" "${NOTES:-1000}" "$bin"
port=$(free_port)
(cd "$WORK/notes" && exec taskset -c 0-3 "$bin" serve main.tavik --port "$port" >"$WORK/out" 2>"$WORK/err") &
pid=$!
pids+=("$pid")
wait_up "$port"
taskset -c 4-6 wrk -t4 -c64 -d2s "http://127.0.0.1:$port/" >/dev/null
perf record -F 2000 -o "$WORK/perf.data" -p "$pid" -- sleep 5 >/dev/null 2>&1 &
pp=$!
echo "load average $(cut -d' ' -f1-3 /proc/loadavg); $(taskset -c 4-6 wrk -t4 -c64 -d6s \
  "http://127.0.0.1:$port/" | grep Requests/sec)"
wait $pp || true
python3 - "$bin" "$WORK/perf.data" "${TOP:-30}" <<'PY'
import collections, re, subprocess, sys
binpath, data, top = sys.argv[1], sys.argv[2], int(sys.argv[3])
run = lambda *a: subprocess.run(a, capture_output=True, text=True).stdout
base = None
for line in run("perf", "script", "-i", data, "--show-mmap-events", "-G").splitlines():
    if "MMAP" in line and "r-xp" in line and line.rstrip().endswith(binpath):
        m = re.search(r"\[(0x[0-9a-f]+)\((0x[0-9a-f]+)\) @ (0x[0-9a-f]+)", line)
        base = (int(m.group(1), 16), int(m.group(3), 16))
        break
ips = run("perf", "script", "-i", data, "-F", "ip", "-G").split()
counts = collections.Counter(int(ip, 16) - base[0] + base[1] for ip in ips)
sites, func, prev = [], None, None
for line in run("objdump", "-d", "--no-show-raw-insn", "-C", binpath).splitlines():
    m = re.match(r"^([0-9a-f]+) <(.*)>:$", line)
    if m:
        func, prev = m.group(2), None
        continue
    m = re.match(r"^\s+([0-9a-f]+):\s+(.*)$", line)
    if not m:
        continue
    if prev is not None:
        sites.append((counts.get(int(m.group(1), 16), 0), func, prev))
    ins = m.group(2)
    prev = ins if ins.startswith("lock ") or (ins.startswith("xchg") and "(" in ins) else None
sites.sort(reverse=True)
total = len(ips)
after = sum(s[0] for s in sites)
print(f"{total} samples, {after} ({100 * after / total:.2f}%) right after an atomic instruction")
for n, f, ins in sites[:top]:
    if n:
        print(f"{n:6d} {100 * n / total:5.2f}%  {ins[:32]:32s} {f[:120]}")
PY
