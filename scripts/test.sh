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
# Every test that runs scripts (the fixtures, the connectors' and Kovra's scripts, the served
# examples and the manual's), once more on the interpreter's plain path alone: the fast paths
# must change nothing a script prints (src/runtime/lowered.h).
SCRIPT_TESTS='^(Scripts/|Import\.|Kovra[A-Za-z]*\.|MySQLTest\.|PostgresTest\.|Docs|Examples|NotesApp|TextSums\.|GlobalCalls\.|LazyMethods\.|ModuleCalls\.)'
# Left out: a test of when memory is given back, which the fast paths may change (the plain tree
# keeps a loop's results until the run ends).
SCRIPT_MEMORY_TESTS='^KovraScript\.ResultsOfALoopOfInsertsAreFreedAsTheyGo$'
(cd "$BUILD_DIR" && TAVIK_FAST_PATHS=off ctest --output-on-failure -j "$(nproc)" \
  -R "$SCRIPT_TESTS" -E "$SCRIPT_MEMORY_TESTS" "$@")
bash scripts/fuzz.sh replay
