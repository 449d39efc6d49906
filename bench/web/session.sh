#!/usr/bin/env bash
# Session benchmark: a session counter page (one GET and one EVAL against one local Redis per
# request) beside the plain dynamic page, both from tavik, in alternating wrk runs within each
# round; prints the requests per second of both and their ratio per round. With BASELINE_BIN
# (another tavik binary) the same two pages of that binary run in the same rounds as well, so a
# change is measured side by side.
#
# Both pages of every binary are served from the same processors (SERVER_CPUS); redis-server runs
# on a processor of its own (REDIS_CPU) and wrk on the rest (CLIENT_CPUS), so the Redis that the
# session page waits for never takes a processor from the pages' server or from the load. Each
# session run also prints the share of one processor that redis-server used (redis_cpu). Before
# the rounds, redis-benchmark (when installed) measures what redis-server itself answers on this
# machine with one command per round trip from 64 connections, for the page's GET and for its
# compare-and-set EVAL: one of each per page bounds the session pages per second from above.
# Then each binary (alternating, ROUNDS times) runs 50,000 GETs one after another on one
# connection from one processor: the processor time and the wall time of one command, the
# client's own cost without the load's noise.
#
#   bash bench/web/session.sh            # ROUNDS=3 DURATION=10s
#   BASELINE_BIN=/tmp/tavik-old bash bench/web/session.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
source "$ROOT/bench/web/serve_lib.sh"
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-10s}
SERVER_CPUS=${SERVER_CPUS:-0-3}
REDIS_CPU=${REDIS_CPU:-7}
CLIENT_CPUS=${CLIENT_CPUS:-4-6}
BUILD_DIR=${BUILD_DIR:-build-bench}
PAGES=$ROOT/bench/web/session

command -v wrk >/dev/null || { echo "wrk is missing (Debian package wrk)"; exit 1; }
command -v redis-server >/dev/null || { echo "redis-server is missing"; exit 1; }

if [[ -z ${TAVIK_BIN:-} ]]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$BUILD_DIR" --target tavik >/dev/null || { echo "tavik does not build"; exit 1; }
  TAVIK_BIN=$BUILD_DIR/tavik
fi

bench_workdir

REDIS_PORT=$(free_port)
taskset -c "$REDIS_CPU" redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --save "" \
  --appendonly no --dir "$WORK" --daemonize no >"$WORK/redis.log" 2>&1 &
REDIS_PID=$!
pids+=("$REDIS_PID")
for _ in $(seq 100); do redis-cli -p "$REDIS_PORT" ping >/dev/null 2>&1 && break; sleep 0.05; done
# The compare-and-set script of the session layer, as the page sends it for a new record.
CAS_SCRIPT="local cur = redis.call('GET', KEYS[1]) local expected = tonumber(ARGV[1]) \
if not cur then if expected ~= 0 then return 0 end else \
local ok, rec = pcall(cjson.decode, cur) \
if not ok or type(rec) ~= 'table' or tonumber(rec['version']) ~= expected then return 0 end \
end redis.call('SET', KEYS[1], ARGV[2], 'EX', ARGV[3]) return 1"
CAS_RECORD='{"id":"0123456789abcdef0123456789abcdef","version":1,"created_at":1765760000,'\
'"last_activity":1765760000,"data":{"n":1},"flash":{}}'
redis_alone() {  # command... -> requests per second of redis-server alone
  taskset -c "$SERVER_CPUS" redis-benchmark -p "$REDIS_PORT" -c 64 -n 100000 -r 100000000 -q "$@" |
    tr '\r' '\n' | grep -oE '[0-9.]+ requests per second' | tail -1 | cut -d' ' -f1
}
if command -v redis-benchmark >/dev/null; then
  get=$(redis_alone GET "tavik:session:__rand_int__")
  eval=$(redis_alone EVAL "$CAS_SCRIPT" 1 "tavik:session:__rand_int__" 0 "$CAS_RECORD" 7200)
  redis-cli -p "$REDIS_PORT" flushall >/dev/null
  echo "redis-server alone, one command per round trip from 64 connections: GET $get/s," \
    "EVAL $eval/s; at most $(awk -v g="$get" -v e="$eval" 'BEGIN {printf "%.0f", 1 / (1 / g + 1 / e)}')" \
    "session pages/s"
fi

sed "s/redis_port/$REDIS_PORT/" "$PAGES/counter.tavik" >"$WORK/counter.tavik"
cp "$PAGES/plain.tavik" "$WORK/plain.tavik"
sed "s/redis_port/$REDIS_PORT/" "$PAGES/roundtrip.tavik" >"$WORK/roundtrip.tavik"
roundtrip() {  # binary -> "cpu_us wall_us" per command
  taskset -c "${SERVER_CPUS%%[-,]*}" /usr/bin/time -o "$WORK/time.txt" -f '%U %S %e' "$1" serve \
    "$WORK/roundtrip.tavik" >/dev/null 2>&1
  awk '{printf "%.1f %.1f", ($1 + $2) * 20, $3 * 20}' "$WORK/time.txt"
}
if [[ -x /usr/bin/time ]]; then
  echo "one GET after another (us per command): cpu wall${BASELINE_BIN:+ base_cpu base_wall}"
  for round in $(seq "$ROUNDS"); do
    if [[ -n ${BASELINE_BIN:-} && $((round % 2)) -eq 0 ]]; then
      base=$(roundtrip "$BASELINE_BIN")
      echo "$(roundtrip "$TAVIK_BIN") $base"
    else
      echo "$(roundtrip "$TAVIK_BIN")${BASELINE_BIN:+ $(roundtrip "$BASELINE_BIN")}"
    fi
  done
fi

serve() {  # binary page -> port in SERVED
  SERVED=$(free_port)
  taskset -c "$SERVER_CPUS" "$1" serve "$WORK/$2.tavik" --port "$SERVED" \
    >"$WORK/$2.$SERVED.out" 2>"$WORK/$2.$SERVED.err" &
  pids+=("$!")
  wait_up "$SERVED"
}
serve "$TAVIK_BIN" plain; PLAIN_PORT=$SERVED
serve "$TAVIK_BIN" counter; COUNTER_PORT=$SERVED
if [[ -n ${BASELINE_BIN:-} ]]; then
  serve "$BASELINE_BIN" plain; BASE_PLAIN_PORT=$SERVED
  serve "$BASELINE_BIN" counter; BASE_COUNTER_PORT=$SERVED
fi

run_wrk() {  # port [lua script] -> rps
  local script=()
  [[ $# -gt 1 ]] && script=(-s "$2")
  taskset -c "$CLIENT_CPUS" wrk -t4 -c64 -d"$DURATION" "${script[@]}" "http://127.0.0.1:$1/" |
    awk '/Requests\/sec/ {print $2} /Non-2xx/ {print "non-2xx: " $0 > "/dev/stderr"}'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
redis_ticks() { awk '{print $14 + $15}' "/proc/$REDIS_PID/stat"; }
# run_session port -> "rps redis_cpu": the session page's rate and redis-server's processor share.
run_session() {
  local t0 t1 s0 s1 rps
  t0=$(redis_ticks); s0=$(date +%s.%N)
  rps=$(run_wrk "$1" "$PAGES/cookie.lua")
  t1=$(redis_ticks); s1=$(date +%s.%N)
  echo "$rps $(awk -v t="$((t1 - t0))" -v a="$s0" -v b="$s1" -v hz="$(getconf CLK_TCK)" \
    'BEGIN {printf "%.2f", t / hz / (b - a)}')"
}
if [[ -n ${BASELINE_BIN:-} ]]; then
  echo "round plain_rps session_rps redis_cpu session/plain" \
    "base_plain_rps base_session_rps base_redis_cpu base_session/plain"
else
  echo "round plain_rps session_rps redis_cpu session/plain"
fi
for round in $(seq "$ROUNDS"); do
  line=""
  if [[ -n ${BASELINE_BIN:-} && $((round % 2)) -eq 0 ]]; then  # the baseline first every other round
    base_plain=$(run_wrk "$BASE_PLAIN_PORT")
    read -r base_counter base_cpu < <(run_session "$BASE_COUNTER_PORT")
  fi
  plain=$(run_wrk "$PLAIN_PORT")
  read -r counter cpu < <(run_session "$COUNTER_PORT")
  line="$round $plain $counter $cpu $(ratio "$counter" "$plain")"
  if [[ -n ${BASELINE_BIN:-} ]]; then
    if [[ $((round % 2)) -ne 0 ]]; then
      base_plain=$(run_wrk "$BASE_PLAIN_PORT")
      read -r base_counter base_cpu < <(run_session "$BASE_COUNTER_PORT")
    fi
    line="$line $base_plain $base_counter $base_cpu $(ratio "$base_counter" "$base_plain")"
  fi
  echo "$line"
done
echo "records stored: $(redis-cli -p "$REDIS_PORT" dbsize)"
