#!/usr/bin/env bash
# Instructions and allocations per request of the notes list page, for each tavik binary given:
# the server runs under callgrind over its own copy of one seeded database (NOTES notes), serves
# WARM requests, then the counters are zeroed, REQS requests of / are sent one after another and
# the counters dumped. Prints instructions, calls of malloc and of operator new per request, and
# keeps the dumps in OUT (default: a temporary directory that is removed) for callgrind_annotate.
# Counts, not timings: a loaded machine changes them little.
#
#   bash bench/web/notes/callgrind.sh build/tavik /work/main/build/tavik   # NOTES=1000 REQS=200
set -euo pipefail
cd "$(dirname "$0")/../../.."
ROOT=$PWD
NOTES=${NOTES:-1000}
REQS=${REQS:-200}
WARM=${WARM:-20}
BENCH=$ROOT/bench/web
source "$BENCH/serve_lib.sh"
bench_workdir
callgrind_bins callgrind.sh "$@"

seed=$WORK/seed
seed_notes "$seed" "$NOTES" "${bins[0]}"

callgrind_header "$NOTES notes, $REQS requests"
for i in "${!bins[@]}"; do
  bin=${bins[$i]}
  dir=$WORK/run-$i
  cp -r "$seed" "$dir"
  callgrind_per_request "$i" "$bin" "$dir"
done
