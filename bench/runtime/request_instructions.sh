#!/usr/bin/env bash
# Instructions per served request under valgrind's callgrind, for the 20-item page
# (bench/web/page), the same page built by a route (bench/web/route, page `route`), a route
# answering a constant body (`const`, the fixed cost of a request) and the notes list page
# (bench/web/notes, 1,000 notes): the server warms up,
# its counters are zeroed, then REQUESTS requests are sent one after another on one connection
# and the counters dumped. Counts, not timings, so a busy machine changes them little.
# KEEP=dir keeps the callgrind files (callgrind_annotate them).
#
#   bash bench/runtime/request_instructions.sh build/tavik [/tmp/tavik-old]   # REQUESTS=100
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
REQUESTS=${REQUESTS:-100}
PAGES=${PAGES:-items notes}
WORK=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null; rm -rf "$WORK"' EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
urls() { local i; for ((i = 0; i < $2; i++)); do printf 'url = "http://127.0.0.1:%s%s"\noutput = "/dev/null"\n' "$1" "$path"; done; }

# The notes app with 1,000 notes, seeded by the first binary.
notes_dir() {
  local dir=$WORK/notes-$1
  mkdir -p "$dir"
  cp bench/web/notes/app/*.tavik "$dir/"
  printf 'KOVRA_PASSWORD=%s\n' "$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')" >"$dir/.env"
  sed "s/note_count/1000/" bench/web/notes/seed.tavik >"$dir/seed.tavik"
  (cd "$dir" && "$2" serve seed.tavik >/dev/null)
  echo "$dir"
}

printf '%-8s %-40s %14s\n' page binary instr/request
for page in $PAGES; do
  for bin in "$@"; do
    bin=$(realpath "$bin")
    path=/
    case $page in
      items) dir=$ROOT/bench/web/page ;;
      route) dir=$ROOT/bench/web/route ;;
      const) dir=$ROOT/bench/web/route; path=/const ;;
      notes) dir=$(notes_dir "$(sha1sum <<<"$bin" | cut -c1-8)" "$bin") ;;
    esac
    port=$(free_port)
    out=$WORK/cg.$page.$$
    (cd "$dir" && exec valgrind --tool=callgrind --callgrind-out-file="$out.%p" \
      "$bin" serve main.tavik --port "$port" >"$WORK/out" 2>"$WORK/err") &
    pid=$!; pids+=("$pid")
    for _ in $(seq 300); do curl -sf "http://127.0.0.1:$port/" >/dev/null && break; sleep 0.2; done
    urls "$port" 20 | curl -sf -K - >/dev/null  # warm-up
    callgrind_control -z "$pid" >/dev/null
    urls "$port" "$REQUESTS" | curl -sf -K - >/dev/null
    callgrind_control -d "$page" "$pid" >/dev/null
    sleep 0.5
    total=$(for f in "$out.$pid".*; do grep -h '^summary:' "$f" 2>/dev/null; done | awk '{s += $2} END {print s}')
    printf '%-8s %-40s %14.0f\n' "$page" "$bin" "$(bc -l <<<"$total / $REQUESTS")"
    if [[ -n ${KEEP:-} ]]; then mkdir -p "$KEEP"; cp "$out.$pid".* "$KEEP/"; fi
    kill "$pid"; wait "$pid" 2>/dev/null || true
  done
done
