#!/usr/bin/env bash
# Counts per served request of the 20-item page (bench/web/page): calls of operator new, calls of
# malloc and system calls, for each tavik binary given, with perf (uprobes and the raw_syscalls
# tracepoint; needs root). Counts, not timings, so a busy machine changes them little.
#
#   bash bench/web/per_request.sh build/tavik /tmp/tavik-old      # DURATION=5s CONNS=64
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
BENCH=$ROOT/bench/web
DURATION=${DURATION:-5s}
CONNS=${CONNS:-64}
source "$BENCH/serve_lib.sh"
bench_workdir
libc=$(ldd "$(realpath "$1")" | awk '/libc.so/ {print $3}')
perf probe -q -x "$libc" --add 'perreq_malloc=malloc' 2>/dev/null || true
printf '%-40s %9s %9s %9s %9s %9s\n' binary requests new/req malloc/req requests syscalls/req
for bin in "$@"; do
  bin=$(realpath "$bin")
  event="perreq_new_$(sha1sum <<<"$bin" | cut -c1-8)"
  perf probe -q -x "$bin" --no-demangle --add "probe_tavik:$event=_Znwm" 2>/dev/null || true
  port=$(free_port)
  (cd "$BENCH/page" && exec taskset -c 0-3 "$bin" serve main.tavik --port "$port" \
    >"$WORK/out" 2>"$WORK/err") &
  pid=$!; pids+=("$pid")
  wait_up "$port"
  taskset -c 4-6 wrk -t4 -c"$CONNS" -d2s "http://127.0.0.1:$port/" >/dev/null  # warm-up
  # count EVENTS: perf stat over one wrk run; "requests" then the events' counts, in order.
  # Uprobes slow every allocation down, so system calls are counted in a run of their own.
  count() {
    perf stat -x, -o "$WORK/stat" -e "$1" -p "$pid" &
    local perf_pid=$! reqs
    sleep 0.5
    reqs=$(taskset -c 4-6 wrk -t4 -c"$CONNS" -d"$DURATION" "http://127.0.0.1:$port/" |
      awk '/requests in/ {print $1}')
    sleep 0.5
    kill -INT "$perf_pid"; wait "$perf_pid" || true
    echo "$reqs $(awk -F, '$3 != "" {printf "%s ", $1}' "$WORK/stat")"
  }
  read -r areqs news mallocs < <(count "probe_tavik:$event,probe_libc:perreq_malloc")
  read -r sreqs calls < <(count raw_syscalls:sys_enter)
  printf '%-40s %9s %9.1f %9.1f %9s %9.1f\n' "$bin" "$areqs" "$(bc -l <<<"$news / $areqs")" \
    "$(bc -l <<<"$mallocs / $areqs")" "$sreqs" "$(bc -l <<<"$calls / $sreqs")"
  kill "$pid"; wait "$pid" 2>/dev/null || true
  perf probe -q -d "probe_tavik:$event" 2>/dev/null || true
done
perf probe -q -d probe_libc:perreq_malloc 2>/dev/null || true
