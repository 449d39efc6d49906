#!/usr/bin/env bash
# Soak of Kovra's random damage harness, far beyond CI's default run: RUNS trials (default
# 20000), each a container damaged at random and used, recovered and checked (see
# kovra/check/damage_harness_test.cpp). A failing trial prints its seed, which repeats with
#   KOVRA_DAMAGE_SEED=<seed> KOVRA_DAMAGE_RUNS=1 build/kovra/check/kovra_check_test
#
#   bash scripts/kovra-damage-soak.sh                 # RUNS=20000, build dir "build"
#   RUNS=2000 SEED=42 bash scripts/kovra-damage-soak.sh build-asan
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
runs="${RUNS:-20000}"
seed="${SEED:-$RANDOM$RANDOM}"
cmake --build "$build" --target kovra_check_test >/dev/null
log="$(mktemp)"
echo "== damage harness: $runs runs from seed $seed (log: $log)"
KOVRA_DAMAGE_SEED="$seed" KOVRA_DAMAGE_RUNS="$runs" "$build/kovra/check/kovra_check_test" \
  --gtest_brief=1 --gtest_filter='DamageHarness.*' >"$log" 2>&1 || status=$?
# The verdicts, and every trial that was not SAME or ERROR.
grep -aE '^(SAME|ERROR|WRONG|CRASH|HANG|BAD-RECOVERY) [0-9]+$' "$log" || true
grep -aE ': (WRONG|CRASH|HANG|BAD-RECOVERY) \(repeat' "$log" || true
if [[ "${status:-0}" != 0 ]]; then
  echo "soak failed"
  exit 1
fi
echo "soak passed"
