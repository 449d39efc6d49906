#!/usr/bin/env bash
# Builds everything and runs every test, then builds the fuzz harnesses with clang and replays
# their seed corpora. Usage: scripts/test.sh [extra ctest args]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${CMAKE_ARGS:-} >/dev/null
cmake --build "$BUILD_DIR"
(cd "$BUILD_DIR" && ctest --output-on-failure -j "$(nproc)" "$@")
# Every test that runs scripts, once more with the fast paths off.
source scripts/script-tests.sh
(cd "$BUILD_DIR" && TAVIK_FAST_PATHS=off ctest --output-on-failure -j "$(nproc)" \
  -R "$SCRIPT_TESTS" -E "$SCRIPT_MEMORY_TESTS" "$@")
bash scripts/fuzz.sh replay
