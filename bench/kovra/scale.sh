#!/usr/bin/env bash
# Kovra at scale beside SQLite and LMDB (scale_bench.cpp): builds the benchmark in Release and
# runs it pinned to one core, on the disk of TMPDIR (default: the build directory).
#
#   bash bench/kovra/scale.sh                     # 5 rounds, 1,000,000 rows for the large set
#   CPU=3 ROUNDS=3 BIG=200000 bash bench/kovra/scale.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build-bench}
CPU=${CPU:-2}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVIK_BENCHMARKS=ON >/dev/null
cmake --build "$BUILD_DIR" -j4 --target kovra_scale_bench >/dev/null
export TMPDIR=${TMPDIR:-$PWD/$BUILD_DIR}
exec taskset -c "$CPU" "$BUILD_DIR/bench/kovra/kovra_scale_bench" \
  --rounds "${ROUNDS:-5}" --big "${BIG:-1000000}" "$@"
