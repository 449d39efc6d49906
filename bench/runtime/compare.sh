#!/usr/bin/env bash
# Runs the same programs in tavik, PHP 8.2, Python 3 and Lua 5.4 side by side (programs.sh) and
# checks that every language prints the same output. Times are whole processes, start included,
# taken in paired rounds: each round runs every language once, the order rotating from round to
# round, and a ratio is the median over rounds of tavik's time / the peer's time in that round.
# Installs php8.2-cli, php8.2-opcache, python3 and lua5.4 with apt-get when they are missing; CI
# does not run this.
# PHP runs twice: as installed (its command line leaves opcache off), and as a user comparing
# speed on the command line would tune it, with opcache on and its tracing JIT
# (opcache.enable_cli=1, opcache.jit=tracing, opcache.jit_buffer_size=64M: column php-jit). PHP at
# its best is the faster of the two; on this suite's short programs the JIT's set-up often costs
# more than it wins.
#
# Usage: bench/runtime/compare.sh [build-dir]   (default: build-bench, built here when needed)
#        bench/runtime/compare.sh build-dir baseline-build-dir [pairs]
# With a baseline, compares the two builds of tavik instead: paired runs, alternating which goes
# first, and the median of the per-pair ratios (this build / baseline) for each program.
#
# Environment: PAIRS rounds per program (default 5; the third argument wins), CAP seconds before a
# single run is stopped and shown as "timeout" (default 60), BUDGET seconds after which a program
# takes no further rounds (default 120), METRIC cpu (user+system, steadier on a busy machine; the
# default) or wall, ONLY a blank-separated subset of the programs, GROWTH=0 to skip the growth
# table.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build-bench}
BASELINE=${2:-}
PAIRS=${3:-${PAIRS:-5}}
CAP=${CAP:-60}
BUDGET=${BUDGET:-120}
METRIC=${METRIC:-cpu}
GROWTH=${GROWTH:-1}

# shellcheck source=programs.sh
source "$ROOT/bench/runtime/programs.sh"
if [ -n "${ONLY:-}" ]; then read -r -a PROGRAMS <<<"$ONLY"; fi

need=()
command -v php >/dev/null || need+=(php8.2-cli)
if ! command -v php >/dev/null || ! php -m | grep -q 'Zend OPcache'; then need+=(php8.2-opcache); fi
command -v lua5.4 >/dev/null || need+=(lua5.4)
command -v python3 >/dev/null || need+=(python3)
if [ -z "$BASELINE" ] && [ ${#need[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

if [ ! -x "$BUILD/tavik" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$BUILD" --target tavik -j4 >/dev/null
fi
BUILD=$(cd "$BUILD" && pwd)
# The system interpreter: a version-manager shim in front of it costs hundreds of milliseconds.
PYTHON=python3
if [ -x /usr/bin/python3 ]; then PYTHON=/usr/bin/python3; fi
PHP_JIT="-d opcache.enable_cli=1 -d opcache.jit=tracing -d opcache.jit_buffer_size=64M"

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
write_programs "$WORK"

# The command that runs program $2 in language $1.
command_for() {
  case $1 in
    tavik) echo "$BUILD/tavik serve $2.tavik" ;;
    base) echo "$BASELINE/tavik serve $2.tavik" ;;
    php) echo "php $2.php" ;;
    phpjit) echo "php $PHP_JIT $2.php" ;;
    python) echo "$PYTHON $2.py" ;;
    lua) echo "lua5.4 $2.lua" ;;
  esac
}
# shellcheck source=timing.sh
source "$ROOT/bench/runtime/timing.sh"

if [ -n "$BASELINE" ]; then
  BASELINE=$(cd "$BASELINE" && pwd)
  printf '%-9s %10s %10s %8s %7s   (%s time, medians)\n' program baseline this ratio rounds "$METRIC"
  for p in "${PROGRAMS[@]}"; do
    # base is the reference the ratio divides by: this build / baseline.
    read -r -a r <<<"$(paired "$p" tavik base)"
    printf '%-9s %10s %10s %8s %7s\n' "$p" "${r[1]}" "${r[0]}" "${r[2]}" "${r[3]}"
  done
  exit $STATUS
fi

# shellcheck disable=SC2086 # the flags are separate words
jit=$(php $PHP_JIT -r 'echo (opcache_get_status(false)["jit"]["on"] ?? false) ? "on" : "OFF";')
echo "tavik: $BUILD/tavik; $(php -r 'echo "PHP ", PHP_VERSION;') (php-jit: JIT $jit);" \
  "$($PYTHON --version); $(lua5.4 -v)"
printf '%-9s %9s %9s %9s %9s %9s  %9s %9s %9s %9s %7s\n' program tavik php php-jit python lua \
  tavik/php tavik/jit tavik/py tavik/lua rounds
for p in "${PROGRAMS[@]}"; do
  read -r -a r <<<"$(paired "$p" tavik php phpjit python lua)"
  printf '%-9s %9s %9s %9s %9s %9s  %9s %9s %9s %9s %7s\n' "$p" "${r[@]}"
done
echo "($METRIC time, medians over rounds; ratios are medians of per-round ratios, below 1: tavik faster)"

if [ "$GROWTH" = 1 ]; then
  # Median of up to three runs; one run when it is slow or does not finish.
  settled() {
    local t runs=()
    for _ in 1 2 3; do
      t=$(run_once "$1" "$2" "$WORK/out/$2.$1")
      if ! is_number "$t"; then echo "$t"; return; fi
      runs+=("$t")
      if ((t > 5000)); then break; fi
    done
    median "${runs[@]}"
  }
  # Growth net of process start (the start program's time), so a fixed cost does not hide it;
  # "small" when the smaller net time is within the noise of a start (under 30 ms).
  net_growth() {
    if is_number "$1" && is_number "$2" && is_number "$3"; then
      awk -v a="$1" -v b="$2" -v s="$3" \
        'BEGIN { a -= s; b -= s; if (a < 30) print "small"; else printf "%.2f", b / a }'
    else
      echo -
    fi
  }
  echo
  echo "chained append (\$s = \$s + \"x\" + \$i plus an array append): $METRIC time by turns, medians;"
  echo "growth net of the start time, ~5 and ~10 when linear"
  printf '%-7s %10s' lang start
  for n in "${CONCAT_TURNS[@]}"; do printf ' %10s' "$n"; done
  printf ' %8s %8s\n' "x5" "x10"
  declare -A grown=()
  for l in tavik php python lua; do
    base=$(settled "$l" start)
    row=()
    for n in "${CONCAT_TURNS[@]}"; do
      grown[$l$n]=$(settled "$l" "concat$n")
      row+=("${grown[$l$n]}")
    done
    printf '%-7s' "$l"
    for t in "$base" "${row[@]}"; do
      if is_number "$t"; then printf ' %8sms' "$t"; else printf ' %10s' "$t"; fi
    done
    printf ' %8s %8s\n' "$(net_growth "${row[0]}" "${row[1]}" "$base")" \
      "$(net_growth "${row[1]}" "${row[2]}" "$base")"
  done
  for n in "${CONCAT_TURNS[@]}"; do
    for l in php python lua; do
      if is_number "${grown[tavik$n]}" && is_number "${grown[$l$n]}"; then
        same_output "concat$n" tavik "$l"
      fi
    done
  done
fi
exit $STATUS
