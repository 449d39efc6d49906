#!/usr/bin/env bash
# Black-box fuzzing of `tavik serve` over mutated script fixtures (not run by CI).
# Each round takes a fixture under testdata/, mutates it (byte flips, dropped, doubled or
# swapped lines, lines spliced in from another fixture, extreme numbers and texts, busy loops)
# and serves it with a time limit: SIGTERM after a few seconds, SIGKILL two seconds later.
# A round counts as a finding when the program dies of a signal it was not sent, when a
# sanitizer or an uncaught exception reports, or when it needed the SIGKILL (it ignored its
# stop signal). Findings are kept with their stderr under the work directory.
#
# Usage: fuzz/serve_scripts.sh [tavik-binary] [seconds] [workers]
#   defaults: build-hardening-asan/tavik (an ASan+UBSan build), 600 seconds, 2 workers.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
TAVIK=${1:-$ROOT/build-hardening-asan/tavik}
SECONDS_TOTAL=${2:-600}
WORKERS=${3:-2}
TERM_AFTER=${TERM_AFTER:-3}

[ -x "$TAVIK" ] || { echo "no tavik binary at $TAVIK" >&2; exit 2; }
TAVIK=$(realpath "$TAVIK")
WORK=$(mktemp -d /tmp/tavik-serve-fuzz-XXXXXX)
mapfile -t FIXTURES < <(find "$ROOT/testdata" -type f -name '*.tavik' | sort)
[ ${#FIXTURES[@]} -gt 0 ] || { echo "no fixtures under testdata/" >&2; exit 2; }
printf '%s\n' "${FIXTURES[@]}" >"$WORK/fixtures"

export ASAN_OPTIONS=${ASAN_OPTIONS:-exitcode=86:detect_leaks=1:allocator_may_return_null=1:malloc_limit_mb=3072}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:exitcode=87:print_stacktrace=1}

# The system interpreter: a version-manager shim in front of it costs a lot per start.
PYTHON=python3
if [ -x /usr/bin/python3 ]; then PYTHON=/usr/bin/python3; fi

# Writes a batch of mutated scripts: mutate.py <seed> <count> <out-dir> <fixture-list>.
cat >"$WORK/mutate.py" <<'PY'
import random, sys
seed, count, outdir, listing = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
rng = random.Random(seed)
files = open(listing).read().split()
def lines_of(path):
    return open(path, encoding="utf-8", errors="surrogateescape").read().split("\n")
extremes = ["0", "-1", "9223372036854775807", "-9223372036854775808", "1e308", "0.0",
            '""', '"' + "x" * 5000 + '"', "null", "[]", "{}", "[[[[[]]]]]",
            '"\\u0000"', '"\\xff"', "$undefined", "(1/0)"]
snippets = [
    "while true\nend while",
    "$q = \"x\"\nwhile true\n    $q = $q + $q\nend while",
    "$q = [1]\nwhile true\n    $q = $q + $q\nend while",
    "func r($n)\n    return r($n + 1)\nend func\nr(0)",
    "try\n    while true\n    end while\ncatch $e\nend try",
    "$z = \"ab\".repeat(8388608)",
    "$z = \"a\".pad_start(99999999999)",
]
def mutant():
    lines = lines_of(rng.choice(files))
    for _ in range(rng.randint(1, 3)):
        op = rng.randrange(8)
        if not lines:
            lines = [""]
        i = rng.randrange(len(lines))
        if op == 0:
            del lines[i]
        elif op == 1:
            lines.insert(i, lines[rng.randrange(len(lines))])
        elif op == 2:
            j = rng.randrange(len(lines))
            lines[i], lines[j] = lines[j], lines[i]
        elif op == 3:
            lines.insert(i, rng.choice(lines_of(rng.choice(files))))
        elif op == 4 and lines[i]:
            b = bytearray(lines[i].encode("utf-8", "surrogateescape"))
            k = rng.randrange(len(b))
            b[k] = rng.choice([0, 0x22, 0x24, 0x28, 0x29, 0x5b, 0x5d, 0x7b, 0x7d, 0xff,
                               rng.randrange(256)])
            lines[i] = b.decode("utf-8", "surrogateescape")
        elif op == 5:
            words = lines[i].split(" ")
            words[rng.randrange(len(words))] = rng.choice(extremes)
            lines[i] = " ".join(words)
        elif op == 6 and rng.random() < 0.3:
            lines.insert(i, rng.choice(snippets))
        else:
            lines[i] = lines[i][: rng.randrange(len(lines[i]) + 1)]
    return "\n".join(lines)

for n in range(count):
    with open("%s/%d.tavik" % (outdir, n), "w", encoding="utf-8", errors="surrogateescape") as f:
        f.write(mutant())
PY

worker() {
  local id=$1 end=$2 n=0
  local dir="$WORK/w$id"
  mkdir -p "$dir/app" "$dir/home" "$dir/cache" "$WORK/findings"
  mkdir -p "$dir/batch"
  while [ "$(date +%s)" -lt "$end" ]; do
    n=$((n + 1))
    local in_batch=$(( (n - 1) % 50 ))
    if [ "$in_batch" = 0 ]; then
      "$PYTHON" "$WORK/mutate.py" "$(( $(date +%s) * 131 + id * 1000003 + n ))" 50 "$dir/batch" "$WORK/fixtures"
    fi
    cp "$dir/batch/$in_batch.tavik" "$dir/app/app.tavik"
    local rc=0
    (cd "$dir/app" && TAVIK_HOME="$dir/home" TAVIK_CACHE_DIR="$dir/cache" \
      timeout -k 2 "$TERM_AFTER" "$TAVIK" serve app.tavik >/dev/null 2>"$dir/err") || rc=$?
    local kind=""
    if grep -qE 'ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|terminate called' "$dir/err"; then
      kind=sanitizer
    elif [ "$rc" = 137 ]; then
      kind=ignored-stop  # SIGKILL after SIGTERM went unanswered
    elif [ "$rc" -ge 128 ] && [ "$rc" != 143 ]; then
      kind=signal-$((rc - 128))
    elif [ "$rc" = 86 ] || [ "$rc" = 87 ]; then
      kind=sanitizer
    fi
    echo "$rc" >>"$dir/codes"
    if [ -n "$kind" ]; then
      cp "$dir/app/app.tavik" "$WORK/findings/$kind-$id-$n.tavik"
      cp "$dir/err" "$WORK/findings/$kind-$id-$n.err"
    fi
  done
}

end=$(( $(date +%s) + SECONDS_TOTAL ))
for ((w = 1; w <= WORKERS; w++)); do worker "$w" "$end" & done
wait

echo "runs:      $(cat "$WORK"/w*/codes | wc -l)"
echo "exit codes (count code; 0 ok, 1 script error, 124 stopped by SIGTERM at the time limit):"
cat "$WORK"/w*/codes | sort | uniq -c | sort -rn
echo "findings:  $(find "$WORK/findings" -name '*.tavik' | wc -l) (kept in $WORK/findings)"
