#!/usr/bin/env bash
# The fixed cost of a request as processor time: each tavik binary given serves one page (PAGE:
# const, a route answering a constant body, by default; route; items) on one pinned core while
# wrk loads it from CLIENT_CPUS, in alternating rounds (who goes first rotates). Per round and
# binary: requests, µs of user and of system time per request (the server's /proc figures), then
# the system calls per request of each kind (perf stat on the raw_syscalls and syscalls
# tracepoints, a run of its own; needs root). Last, the median over rounds of each binary's user+
# system µs per request over the first binary's, and the load.
#
# The target `node` is one Node process serving the same page (the directory's page.js) on the
# same core, as Node's users run it (its http module; keep-alive, no delay on the socket, one
# writev per answer): the kernel's share of a request set beside a peer's. Every target's body
# is compared byte for byte with the first's before the rounds; a difference stops the run.
#
#   bash bench/web/fixed_cost.sh /tmp/tavik-old build/tavik   # ROUNDS=4 DURATION=4s PAGE=const
#   bash bench/web/fixed_cost.sh build/tavik node
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
BENCH=$ROOT/bench/web
ROUNDS=${ROUNDS:-4}
DURATION=${DURATION:-4s}
CONNS=${CONNS:-16}
PAGE=${PAGE:-const}
SERVER_CPU=${SERVER_CPU:-6}
CLIENT_CPUS=${CLIENT_CPUS:-4-5}
source "$BENCH/serve_lib.sh"
bench_workdir
case $PAGE in
  const) dir=$BENCH/route; path=/const ;;
  route) dir=$BENCH/route; path=/ ;;
  items) dir=$BENCH/page; path=/ ;;
  *) echo "PAGE is const, route or items"; exit 2 ;;
esac
bins=()
for b in "$@"; do
  if [[ $b == node ]]; then bins+=(node); else bins+=("$(realpath "$b")"); fi
done
stat_field() { awk -v f="$2" '{print $f}' "/proc/$1/stat"; }

# serve BIN: starts it on the server core, warms it up; sets `pid` and `port`.
serve() {
  port=$(free_port)
  if [[ $1 == node ]]; then
    (cd "$dir" && PORT=$port exec taskset -c "$SERVER_CPU" node page.js >"$WORK/out" 2>"$WORK/err") &
  else
    (cd "$dir" && exec taskset -c "$SERVER_CPU" "$1" serve main.tavik --port "$port" \
      >"$WORK/out" 2>"$WORK/err") &
  fi
  pid=$!; pids+=("$pid")
  wait_up "$port" "$path"
  taskset -c "$CLIENT_CPUS" wrk -t2 -c"$CONNS" -d1s "http://127.0.0.1:$port$path" >/dev/null
}
load() { taskset -c "$CLIENT_CPUS" wrk -t2 -c"$CONNS" -d"$DURATION" "http://127.0.0.1:$port$path" |
  awk '/requests in/ {print $1}'; }
stop() { kill "$pid"; wait "$pid" 2>/dev/null || true; }

for ((i = 0; i < ${#bins[@]}; i++)); do
  serve "${bins[$i]}"
  curl -s "http://127.0.0.1:$port$path" >"$WORK/body.$i"
  stop
  if ! cmp -s "$WORK/body.0" "$WORK/body.$i"; then
    echo "${bins[$i]} answers $path with other bytes than ${bins[0]}"; exit 1
  fi
done

tick_us=$((1000000 / $(getconf CLK_TCK)))
printf '%-5s %-34s %9s %8s %8s %8s\n' round binary requests user_us sys_us cpu_us
for ((r = 0; r < ROUNDS; r++)); do
  for ((k = 0; k < ${#bins[@]}; k++)); do
    i=$(((k + r) % ${#bins[@]})); b=${bins[$i]}
    serve "$b"
    u0=$(stat_field "$pid" 14); s0=$(stat_field "$pid" 15)
    reqs=$(load)
    u1=$(stat_field "$pid" 14); s1=$(stat_field "$pid" 15)
    stop
    user=$(bc -l <<<"($u1 - $u0) * $tick_us / $reqs")
    sys=$(bc -l <<<"($s1 - $s0) * $tick_us / $reqs")
    printf '%-5d %-34s %9d %8.2f %8.2f %8.2f\n' "$r" "$b" "$reqs" "$user" "$sys" "$(bc -l <<<"$user + $sys")"
    echo "$r $i $(bc -l <<<"$user + $sys")" >>"$WORK/cpu"
  done
done

echo "system calls per request (one run each, counted by the kernel's tracepoints)"
calls="read write writev recvfrom sendmsg sendto epoll_wait epoll_pwait epoll_ctl futex madvise mmap munmap"
events=raw_syscalls:sys_enter
for c in $calls; do events+=",syscalls:sys_enter_$c"; done
printf '%-34s %8s' binary all; for c in $calls; do printf ' %10s' "$c"; done; echo
for b in "${bins[@]}"; do
  serve "$b"
  perf stat -x, -o "$WORK/stat" -e "$events" -p "$pid" &
  perf_pid=$!
  sleep 0.5
  reqs=$(load)
  sleep 0.3
  kill -INT "$perf_pid"; wait "$perf_pid" || true
  stop
  printf '%-34s' "$b"
  awk -F, -v r="$reqs" '$3 != "" {printf " %8.3f", $1 / r}' "$WORK/stat"; echo
done

echo "median over rounds of user+system µs per request over the first binary's"
for ((i = 1; i < ${#bins[@]}; i++)); do
  ratios=$(awk -v i="$i" '{c[$1 " " $2] = $3} END {for (r = 0; (r " 0") in c; r++) print c[r " " i] / c[r " 0"]}' "$WORK/cpu" | sort -n)
  printf '%-34s %s (median %s)\n' "${bins[$i]}" "$(echo $ratios)" \
    "$(awk '{a[NR] = $1} END {print (NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2)}' <<<"$ratios")"
done
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
