#!/usr/bin/env bash
# Builds the libFuzzer harnesses under fuzz/ with clang (ASan+UBSan) and runs them.
#   scripts/fuzz.sh replay             every harness over its seed corpus once (CI runs this)
#   scripts/fuzz.sh run NAME [SECONDS] [JOBS]
#                                      fuzzes one harness (default 600 s, 1 job); new inputs go
#                                      to build-fuzz/corpus/NAME, findings to build-fuzz/findings,
#                                      job logs to build-fuzz/logs/NAME
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${FUZZ_BUILD_DIR:-build-fuzz}
if [[ ! -f $BUILD_DIR/build.ninja ]]; then
  CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTAVIK_FUZZ=ON >/dev/null
fi
mapfile -t NAMES < <(find fuzz -maxdepth 1 -name '*.cmake' -printf '%f\n' | sed 's/\.cmake$//' | sort)
cmake --build "$BUILD_DIR" --target "${NAMES[@]/#/fuzz_}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
case ${1:-replay} in
  replay)
    for name in "${NAMES[@]}"; do
      log=$BUILD_DIR/replay_$name.log
      if ! "$BUILD_DIR/fuzz/fuzz_$name" -runs=0 "fuzz/corpus/$name" >"$log" 2>&1; then
        tail -n 60 "$log" >&2
        echo "fuzz_$name failed on its seed corpus (whole output: $log)" >&2
        exit 1
      fi
      echo "fuzz_$name: $(find "fuzz/corpus/$name" -type f | wc -l) seeds replayed"
    done
    ;;
  run)
    name=${2:?harness name}
    mkdir -p "$BUILD_DIR/corpus/$name" "$BUILD_DIR/findings/$name" "$BUILD_DIR/logs/$name"
    root=$PWD
    build=$(cd "$BUILD_DIR" && pwd)
    # With several jobs libFuzzer writes fuzz-N.log into the working directory: one per
    # harness, so two harnesses can run at once.
    cd "$build/logs/$name"
    "$build/fuzz/fuzz_$name" -max_total_time="${3:-600}" -jobs="${4:-1}" -workers="${4:-1}" \
      -artifact_prefix="$build/findings/$name/" -print_final_stats=1 \
      "$build/corpus/$name" "$root/fuzz/corpus/$name"
    ;;
  *) echo "usage: scripts/fuzz.sh replay | run NAME [SECONDS] [JOBS]" >&2; exit 2 ;;
esac
