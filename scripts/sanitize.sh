#!/usr/bin/env bash
# Builds the project under a sanitizer and runs its tests, then the tests that run scripts once
# more with the fast paths off. Hours on two cores, so not part of CI: run it before landing
# threaded or memory-juggling code.
#   scripts/sanitize.sh address [REGEX]   ASan+UBSan, in build-asan
#   scripts/sanitize.sh thread [REGEX]    ThreadSanitizer, in build-tsan
# REGEX picks the tests, as ctest -R does. Environment: JOBS (default 3) for the build and the
# tests; TARGETS builds only those targets (they must hold the picked tests); SANITIZE_BUILD_DIR
# for another build directory. ThreadSanitizer reads scripts/tsan.supp: races inside uninstrumented
# system libraries, each shown not to be the project's.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:?address or thread}
regex=${2:-}
case $kind in
  address) dir=build-asan ;;
  thread) dir=build-tsan ;;
  *) echo "usage: scripts/sanitize.sh address|thread [ctest-regex]" >&2; exit 2 ;;
esac
BUILD_DIR=${SANITIZE_BUILD_DIR:-$dir}
JOBS=${JOBS:-3}
bash scripts/install-deps.sh
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIK_SANITIZE="$kind" \
  >/dev/null
# shellcheck disable=SC2086
nice cmake --build "$BUILD_DIR" -j "$JOBS" ${TARGETS:+--target $TARGETS}

# No detect_stack_use_after_return: its locals live off the thread's stack, which the evaluator's
# stack-room probe (src/interp/stack.h) then reads as a stack overflow.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
tsan_options=second_deadlock_stack=1
if [[ -f scripts/tsan.supp ]]; then tsan_options+=:suppressions=$PWD/scripts/tsan.supp; fi
export TSAN_OPTIONS=${TSAN_OPTIONS:-$tsan_options}
ctest_args=(--test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" --timeout 1500)
ctest "${ctest_args[@]}" ${regex:+-R "$regex"}

# The picked tests that run scripts, again on the plain path.
source scripts/script-tests.sh
picked=()
while read -r num name; do
  if [[ $name =~ $SCRIPT_TESTS && ! $name =~ $SCRIPT_MEMORY_TESTS ]]; then picked+=("$num"); fi
done < <(ctest --test-dir "$BUILD_DIR" -N ${regex:+-R "$regex"} |
         sed -n 's/^ *Test *#\([0-9]*\): \(.*\)$/\1 \2/p')
if [[ ${#picked[@]} -eq 0 ]]; then
  echo "no picked test runs scripts"
  exit 0
fi
TAVIK_FAST_PATHS=off ctest "${ctest_args[@]}" -I "0,0,0,$(IFS=,; echo "${picked[*]}")"
