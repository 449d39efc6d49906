#!/usr/bin/env bash
# Times python3's json module on the same documents as stdlib_json_bench, then runs the
# benchmark. Usage: bench/stdlib/compare.sh <build dir configured with -DTAVIK_BENCHMARKS=ON>
set -euo pipefail
build=${1:?build directory}
bench="$build/bench/stdlib/stdlib_json_bench"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$bench" --dump-docs="$dir"
python3 - "$dir" <<'PY'
import json, sys, timeit
d = sys.argv[1]
for name in ("doc10k", "doc1m"):
    text = open(f"{d}/{name}.json", encoding="utf-8").read()
    obj = json.loads(text)
    n = 2000 if name == "doc10k" else 20
    dec = min(timeit.repeat(lambda: json.loads(text), number=n, repeat=3)) / n
    # The library writes no blanks and keeps non-ASCII letters; ask python for the same.
    enc = min(timeit.repeat(lambda: json.dumps(obj, separators=(",", ":"), ensure_ascii=False),
                            number=n, repeat=3)) / n
    print(f"python3 {name}: decode {dec * 1e6:.1f} us, encode {enc * 1e6:.1f} us")
PY
"$bench" --benchmark_min_time=0.5
