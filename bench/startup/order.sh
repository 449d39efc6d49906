#!/usr/bin/env bash
# Writes cmake/startup-order.ld: the functions a start of the program runs, placed side by side at
# the head of its code by the linker, so that a start reads a few neighbouring pages of code
# instead of one or two pages in each of fifty places over 8 MB (each a page fault, dear in a
# virtual machine). The functions are those that callgrind sees run in the commands below and in
# a one-route app from its start to its first answer, in every build directory given (their optimisation levels inline differently); a name no longer in
# the program is simply matched by nothing, so the list only needs renewing when start-up code
# has moved much. Installs valgrind with apt-get when it is missing; CI does not run this.
#
# Usage: bench/startup/order.sh build-dir [build-dir...]   (each built with the program's own
#        compile flags, which give every function a section of its own)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
[ $# -ge 1 ] || { echo "usage: $0 build-dir [build-dir...]" >&2; exit 2; }

if ! command -v valgrind >/dev/null; then
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get install -y -qq --no-install-recommends valgrind >/dev/null
fi

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
printf 'package e\n' >"$WORK/empty.tavik"
printf 'package e\nuse out\nout("x", 1 + 2)\n' >"$WORK/hello.tavik"
# The one-route app both start-up scripts run.
cp "$ROOT/bench/startup/route.tavik" "$WORK/route.tavik"
PORT=${PORT:-$((20000 + $$ % 20000))}

# names TAVIK: the functions each run of TAVIK ran, added to $WORK/ran.1 (version), .2 (serve of
# an empty script), .3 (of a one-line one), .4 (the one-route app) and .5 (help).
names() {
  local tavik=$1 n=0
  for args in "version" "serve $WORK/empty.tavik" "serve $WORK/hello.tavik"; do
    n=$((n + 1))
    # shellcheck disable=SC2086
    (cd "$WORK" && valgrind --tool=callgrind --demangle=no --compress-strings=no \
      --callgrind-out-file="$WORK/cg.$n" "$tavik" $args >/dev/null 2>&1) || true
    sed -n 's/^fn=//p' "$WORK/cg.$n" >>"$WORK/ran.$n"
  done
  (cd "$WORK" && valgrind --tool=callgrind --demangle=no --compress-strings=no \
    --callgrind-out-file="$WORK/cg.5" "$tavik" help >/dev/null 2>&1) || true
  sed -n 's/^fn=//p' "$WORK/cg.5" >>"$WORK/ran.5"
  # The app's start, its first answer and its stop, one request through bash's own network
  # redirection.
  (cd "$WORK" && exec valgrind --tool=callgrind --demangle=no --compress-strings=no \
    --callgrind-out-file="$WORK/cg.route" "$tavik" serve --port "$PORT" route.tavik \
    >/dev/null 2>&1) &
  local pid=$! tries=0
  until exec 3<>"/dev/tcp/127.0.0.1/$PORT"; do
    tries=$((tries + 1))
    if ((tries > 600)) || ! kill -0 "$pid"; then
      echo "the one-route app did not listen on port $PORT" >&2
      exit 1
    fi
    sleep 0.1
  done 2>/dev/null
  printf 'GET / HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n' >&3
  local answer=""
  IFS= read -r -d '' answer <&3 || true
  exec 3<&-
  kill -TERM "$pid"
  wait "$pid" || true
  case $answer in
    *$'\r\n\r\nok\n') ;;
    *) echo "the one-route app answered: $answer" >&2 && exit 1 ;;
  esac
  sed -n 's/^fn=//p' "$WORK/cg.route" >>"$WORK/ran.4"
}

for dir in "$@"; do
  tavik=$(cd "$dir" && pwd)/tavik
  names "$tavik"
  # The program's own functions only (the C library's are not linked in).
  nm --defined-only "$tavik" | awk '$2 ~ /^[tTwW]$/ {print $3}' >>"$WORK/defined"
done
sort -u "$WORK/defined" >"$WORK/defined.sorted"
# The functions of the commonest start first, then what each further run adds: every run then
# reads one run of code, the shorter ones a shorter run. A constructor's or destructor's complete
# and base forms are often one function under two names, and its section bears only one of them:
# keep both.
: >"$WORK/order"
for n in 1 2 3 4 5; do
  sort -u "$WORK/order" >"$WORK/placed"
  sed -E 'p; s/([CD])1E/\12E/; t; s/([CD])2E/\11E/' "$WORK/ran.$n" | sort -u |
    comm -12 - "$WORK/defined.sorted" | comm -23 - "$WORK/placed" >>"$WORK/order"
done

OUT="$ROOT/cmake/startup-order.ld"
{
  echo "/* The functions a start of the program runs, first in its code: written by"
  echo "   bench/startup/order.sh, which says why. $(wc -l <"$WORK/order") functions. */"
  echo "SECTIONS"
  echo "{"
  echo "  .text.start :"
  echo "  {"
  sed 's/.*/    *(.text.&)/' "$WORK/order"
  echo "  }"
  echo "}"
  echo "INSERT BEFORE .text;"
} >"$OUT"
echo "$OUT: $(wc -l <"$WORK/order") functions"
