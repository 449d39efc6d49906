#!/usr/bin/env bash
# Runs the storage crash test with many SIGKILL points (default 1000) on the real disk.
# Usage: bench/kovra/crash_harness.sh [kills] [build dir]
set -euo pipefail
kills="${1:-1000}"
build="${2:-build}"
export TMPDIR="${TMPDIR:-$(cd "$(dirname "$0")/../.." && pwd)/$build}"
KOVRA_CRASH_KILLS="$kills" "$build/kovra/storage/kovra_storage_test" \
  --gtest_filter='Crash.*'
