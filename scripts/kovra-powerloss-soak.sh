#!/usr/bin/env bash
# Soak of Kovra's power-loss harnesses, far beyond CI's default run: each harness loses power
# at RUNS random points (default 20000; the keychain's is cheap and gets ten times more), then
# the kill harnesses of the store, the table layer and the database handle take KILLS SIGKILLs
# on the real disk. A failure prints the seed of the failing run, which repeats with
#   KOVRA_POWERLOSS_SEED=<seed> KOVRA_POWERLOSS_RUNS=1 <test binary> --gtest_filter=<test>
#
#   bash scripts/kovra-powerloss-soak.sh                  # RUNS=20000 KILLS=1000, build dir "build"
#   RUNS=2000 KILLS=0 SEED=42 bash scripts/kovra-powerloss-soak.sh build-asan
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
runs="${RUNS:-20000}"
kills="${KILLS:-1000}"
seed="${SEED:-$RANDOM$RANDOM}"
cmake --build "$build" --target kovra_storage_test kovra_kovra_test kovra_backup_test \
  kovra_keychain_test kovra_table_test >/dev/null

run() {  # runs, binary, filter
  echo "== $3: $1 runs from seed $seed"
  KOVRA_POWERLOSS_SEED="$seed" KOVRA_POWERLOSS_RUNS="$1" "$build/kovra/$2" \
    --gtest_brief=1 --gtest_filter="$3"
}
run "$runs" storage/kovra_storage_test 'PowerLoss.RandomCrashes*'
run "$runs" kovra/kovra_kovra_test 'PowerLossDB.*'
run "$runs" backup/kovra_backup_test 'PowerLossBackup.*:OnlineBackupPowerLoss.*'
run "$((runs * 10))" keychain/kovra_keychain_test 'PowerLossKeychain.*'
if ((kills > 0)); then
  export TMPDIR="${TMPDIR:-$PWD/$build}"
  for t in storage/kovra_storage_test:Crash.* table/kovra_table_test:TableCrash.* \
           kovra/kovra_kovra_test:DBCrash.*; do
    echo "== ${t#*:}: $kills kills"
    KOVRA_CRASH_KILLS="$kills" "$build/kovra/${t%%:*}" --gtest_brief=1 --gtest_filter="${t#*:}"
  done
fi
echo "soak passed"
