#!/usr/bin/env bash
# Runs the same small programs in tavik, PHP 8.2, Python 3 and Lua 5.4 side by side and prints
# the wall time of each (best of three runs, process start included) and its ratio to tavik.
# Installs php8.2-cli and lua5.4 with apt-get when they are missing; CI does not run this.
# Usage: bench/runtime/compare.sh [build-dir]   (default: build-bench, built here when needed)
#        bench/runtime/compare.sh build-dir baseline-build-dir [pairs]
# With a baseline, compares the two builds of tavik instead: paired runs, alternating which goes
# first, and the median of the per-pair ratios (this build / baseline) for each program.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build-bench}
BASELINE=${2:-}
PAIRS=${3:-15}

need=()
command -v php >/dev/null || need+=(php8.2-cli)
command -v lua5.4 >/dev/null || need+=(lua5.4)
command -v python3 >/dev/null || need+=(python3)
if [ -z "$BASELINE" ] && [ ${#need[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

if [ ! -x "$BUILD/tavik" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$BUILD" --target tavik -j4 >/dev/null
fi
TAVIK="$BUILD/tavik"
# The system interpreter: a version-manager shim in front of it costs hundreds of milliseconds.
PYTHON=python3
if [ -x /usr/bin/python3 ]; then PYTHON=/usr/bin/python3; fi

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# --- the programs, one per language -------------------------------------------------------
write() { cat >"$WORK/$1"; }

write fib.tavik <<'SRC'
package b
func fib($n)
    if $n < 2 then
        return $n
    end if
    return fib($n - 1) + fib($n - 2)
end func
$r = fib(30)
SRC
write fib.php <<'SRC'
<?php
function fib($n) { if ($n < 2) { return $n; } return fib($n - 1) + fib($n - 2); }
$r = fib(30);
SRC
write fib.py <<'SRC'
def fib(n):
    if n < 2:
        return n
    return fib(n - 1) + fib(n - 2)
r = fib(30)
SRC
write fib.lua <<'SRC'
local function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end
local r = fib(30)
SRC

write loop.tavik <<'SRC'
package b
$sum = 0
$i = 0
while $i < 1000000
    $sum = $sum + $i
    $i = $i + 1
end while
SRC
write loop.php <<'SRC'
<?php
$sum = 0; $i = 0;
while ($i < 1000000) { $sum = $sum + $i; $i = $i + 1; }
SRC
write loop.py <<'SRC'
s = 0
i = 0
while i < 1000000:
    s = s + i
    i = i + 1
SRC
write loop.lua <<'SRC'
local sum, i = 0, 0
while i < 1000000 do sum = sum + i; i = i + 1 end
SRC

write appends.tavik <<'SRC'
package b
$a = []
$s = ""
$i = 0
while $i < 100000
    $a.add($i)
    $s = $s + "x"
    $i = $i + 1
end while
SRC
write appends.php <<'SRC'
<?php
$a = []; $s = ""; $i = 0;
while ($i < 100000) { $a[] = $i; $s = $s . "x"; $i = $i + 1; }
SRC
write appends.py <<'SRC'
a = []
s = ""
i = 0
while i < 100000:
    a.append(i)
    s = s + "x"
    i = i + 1
SRC
write appends.lua <<'SRC'
local a, parts, i = {}, {}, 0
while i < 100000 do a[#a + 1] = i; parts[#parts + 1] = "x"; i = i + 1 end
local s = table.concat(parts)
SRC

write methods.tavik <<'SRC'
package b
dynamic class Counter
    $n as int64 = 0
    func add($k)
        self.n = self.n + $k
        return self
    end func
end class
$c = new Counter()
$i = 0
while $i < 100000
    $c.add(1)
    $i = $i + 1
end while
SRC
write methods.php <<'SRC'
<?php
class Counter { public $n = 0; function add($k) { $this->n = $this->n + $k; return $this; } }
$c = new Counter(); $i = 0;
while ($i < 100000) { $c->add(1); $i = $i + 1; }
SRC
write methods.py <<'SRC'
class Counter:
    def __init__(self):
        self.n = 0
    def add(self, k):
        self.n = self.n + k
        return self
c = Counter()
i = 0
while i < 100000:
    c.add(1)
    i = i + 1
SRC
write methods.lua <<'SRC'
local Counter = {}
Counter.__index = Counter
function Counter.new() return setmetatable({n = 0}, Counter) end
function Counter:add(k) self.n = self.n + k return self end
local c, i = Counter.new(), 0
while i < 100000 do c:add(1); i = i + 1 end
SRC

# --- timing ---------------------------------------------------------------------------------
# Best wall time of three runs, in milliseconds.
best_ms() {
  local best=""
  for _ in 1 2 3; do
    local t0 t1 ms
    t0=$(date +%s%N)
    "$@" >/dev/null
    t1=$(date +%s%N)
    ms=$(( (t1 - t0) / 1000000 ))
    if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
  done
  echo "$best"
}

# Wall time of one run, in microseconds.
once_us() {
  local t0 t1
  t0=$(date +%s%N)
  "$@" >/dev/null
  t1=$(date +%s%N)
  echo $(( (t1 - t0) / 1000 ))
}

if [ -n "$BASELINE" ]; then
  printf '%-10s %12s %12s %8s   (%s pairs, medians)\n' program baseline this ratio "$PAIRS"
  for p in fib loop appends methods; do
    base_t=() this_t=() ratios=()
    for ((i = 0; i < PAIRS; i++)); do
      if ((i % 2 == 0)); then
        b=$(once_us "$BASELINE/tavik" serve "$WORK/$p.tavik")
        t=$(once_us "$TAVIK" serve "$WORK/$p.tavik")
      else
        t=$(once_us "$TAVIK" serve "$WORK/$p.tavik")
        b=$(once_us "$BASELINE/tavik" serve "$WORK/$p.tavik")
      fi
      base_t+=("$b") this_t+=("$t")
      ratios+=("$(awk -v a="$t" -v b="$b" 'BEGIN { printf "%.4f", a / b }')")
    done
    median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
    printf '%-10s %10.1fms %10.1fms %8s\n' "$p" \
      "$(awk -v v="$(median "${base_t[@]}")" 'BEGIN { print v / 1000 }')" \
      "$(awk -v v="$(median "${this_t[@]}")" 'BEGIN { print v / 1000 }')" "$(median "${ratios[@]}")"
  done
  exit 0
fi

printf '%-10s %10s %10s %10s %10s   %s\n' program tavik php8.2 python3 lua5.4 "ratio to tavik (php python lua)"
for p in fib loop appends methods; do
  t=$(best_ms "$TAVIK" serve "$WORK/$p.tavik")
  ph=$(best_ms php "$WORK/$p.php")
  py=$(best_ms "$PYTHON" "$WORK/$p.py")
  lu=$(best_ms lua5.4 "$WORK/$p.lua")
  ratio() { awk -v a="$1" -v b="$t" 'BEGIN { if (b == 0) b = 1; printf "%.2f", a / b }'; }
  printf '%-10s %8sms %8sms %8sms %8sms   %s %s %s\n' "$p" "$t" "$ph" "$py" "$lu" \
    "$(ratio "$ph")" "$(ratio "$py")" "$(ratio "$lu")"
done
