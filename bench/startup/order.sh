#!/usr/bin/env bash
# Writes cmake/startup-order.ld: the functions a start of the program runs, placed side by side at
# the head of its code by the linker, so that a start reads a few neighbouring pages of code
# instead of one or two pages in each of fifty places over 8 MB (each a page fault, dear in a
# virtual machine). The functions are those that callgrind sees run in the commands below, in
# every build directory given (their optimisation levels inline differently); a name no longer in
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

names() {
  local tavik=$1 n=0
  shift
  for args in "version" "serve $WORK/empty.tavik" "serve $WORK/hello.tavik" "help"; do
    n=$((n + 1))
    # shellcheck disable=SC2086
    (cd "$WORK" && valgrind --tool=callgrind --demangle=no --compress-strings=no \
      --callgrind-out-file="$WORK/cg.$n" "$tavik" $args >/dev/null 2>&1) || true
    sed -n 's/^fn=//p' "$WORK/cg.$n"
  done
}

for dir in "$@"; do
  tavik=$(cd "$dir" && pwd)/tavik
  names "$tavik" >>"$WORK/ran"
  # The program's own functions only (the C library's are not linked in).
  nm --defined-only "$tavik" | awk '$2 ~ /^[tTwW]$/ {print $3}' >>"$WORK/defined"
done
sort -u "$WORK/defined" >"$WORK/defined.sorted"
# A constructor's or destructor's complete and base forms are often one function under two names,
# and its section bears only one of them: keep both.
sed -E 'p; s/([CD])1E/\12E/; t; s/([CD])2E/\11E/' "$WORK/ran" | sort -u |
  comm -12 - "$WORK/defined.sorted" >"$WORK/order"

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
