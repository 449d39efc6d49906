#!/usr/bin/env bash
# Counts the instructions each language runs for the programs of programs.sh, whole process,
# under valgrind's callgrind: steadier than time on a busy machine whose speed moves from run to
# run. Checks the outputs agree, as compare.sh does. With a baseline build, compares the two
# builds of tavik instead. Installs valgrind with apt-get when it is missing; CI does not run this.
#
# Usage: bench/runtime/instructions.sh build-dir [baseline-build-dir]
# Environment: ONLY a blank-separated subset of the programs (default: every program but the
# chained append, which callgrind would run for minutes).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:?build dir}" && pwd)
BASELINE=${2:-}
if [ -n "$BASELINE" ]; then BASELINE=$(cd "$BASELINE" && pwd); fi

# shellcheck source=programs.sh
source "$ROOT/bench/runtime/programs.sh"
if [ -n "${ONLY:-}" ]; then
  read -r -a PROGRAMS <<<"$ONLY"
else
  PROGRAMS=("${PROGRAMS[@]/concat}")
fi

if ! command -v valgrind >/dev/null; then
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get install -y -qq --no-install-recommends valgrind >/dev/null
fi

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
write_programs "$WORK"

# Instructions of one run of the command in $@ (in the work directory), its output in $WORK/out.
count() {
  (cd "$WORK" && valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" \
    >"$WORK/out" 2>"$WORK/err") || { echo failed; return; }
  grep -o 'Collected : [0-9]*' "$WORK/err" | awk '{ print $3 }'
}
per() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
STATUS=0

if [ -n "$BASELINE" ]; then
  printf '%-9s %14s %14s %8s\n' program baseline this ratio
  for p in "${PROGRAMS[@]}"; do
    [ -n "$p" ] || continue
    b=$(count "$BASELINE/tavik" serve "$p.tavik"); cp "$WORK/out" "$WORK/base.out"
    t=$(count "$BUILD/tavik" serve "$p.tavik")
    if ! cmp -s "$WORK/out" "$WORK/base.out"; then echo "$p: outputs differ" >&2; STATUS=1; fi
    printf '%-9s %14s %14s %8s\n' "$p" "$b" "$t" "$(per "$t" "$b")"
  done
  exit $STATUS
fi

printf '%-9s %14s %14s %14s %9s %9s\n' program tavik php lua tavik/php tavik/lua
for p in "${PROGRAMS[@]}"; do
  [ -n "$p" ] || continue
  t=$(count "$BUILD/tavik" serve "$p.tavik"); cp "$WORK/out" "$WORK/tavik.out"
  ph=$(count php "$p.php"); cp "$WORK/out" "$WORK/php.out"
  l=$(count lua5.4 "$p.lua")
  for o in php; do
    if ! cmp -s "$WORK/tavik.out" "$WORK/$o.out"; then echo "$p: tavik and $o differ" >&2; STATUS=1; fi
  done
  if ! cmp -s "$WORK/tavik.out" "$WORK/out"; then echo "$p: tavik and lua differ" >&2; STATUS=1; fi
  printf '%-9s %14s %14s %14s %9s %9s\n' "$p" "$t" "$ph" "$l" "$(per "$t" "$ph")" "$(per "$t" "$l")"
done
exit $STATUS
