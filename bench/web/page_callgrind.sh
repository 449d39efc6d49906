#!/usr/bin/env bash
# Instructions and allocations per request of the 20-item page (bench/web/page; PAGE=route for
# bench/web/route, URL_PATH=/const for its constant route), for each tavik binary given: the server runs under callgrind, serves WARM requests, then the counters are
# zeroed, REQS requests of / are sent one after another and the counters dumped. Prints
# instructions, calls of malloc and of operator new per request, and keeps the dumps in OUT
# (default: a temporary directory that is removed) for callgrind_annotate. Counts, not timings:
# a loaded machine changes them little.
#
#   bash bench/web/page_callgrind.sh build/tavik /tmp/tavik-old   # REQS=200 WARM=20 OUT=dir
#   PAGE=route URL_PATH=/const bash bench/web/page_callgrind.sh build/tavik
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
REQS=${REQS:-200}
WARM=${WARM:-20}
BENCH=$ROOT/bench/web
source "$BENCH/serve_lib.sh"
bench_workdir
callgrind_bins page_callgrind.sh "$@"

callgrind_header "$REQS requests"
for i in "${!bins[@]}"; do
  bin=${bins[$i]}
  dir=$WORK/run-$i
  cp -r "$BENCH/${PAGE:-page}" "$dir"
  callgrind_per_request "$i" "$bin" "$dir"
done
