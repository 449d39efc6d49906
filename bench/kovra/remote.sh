#!/usr/bin/env bash
# Remote Kovra against PostgreSQL, both reached from one tavik app over loopback: a primary-key
# lookup, a 100-row ordered page and a one-row insert, one per request. Latency with one
# connection (median of per-request latency, wrk's 50%) and throughput with CONNECTIONS
# connections, for each kind; the two databases alternate within each round (the first one
# rotates), and each round prints its ratios. Each run also reports the processor time per
# request of the database's side (kovra serve; PostgreSQL and pgbouncer) and of the app, from
# /proc. Same durability: PostgreSQL with fsync=on and synchronous_commit=on, kovra serve
# flushing every commit's log before it answers.
#
#   bash bench/kovra/remote.sh                       # ROUNDS=3 DURATION=5s ROWS=100000
#   ROWS=1000 bash bench/kovra/remote.sh             # the small end of the curve
#   KINDS="get page" bash bench/kovra/remote.sh      # some of the kinds (get page insert)
#   TAVIK=build/tavik KOVRA=build/bin/kovra bash bench/kovra/remote.sh   # already built
#
# Tuning: PostgreSQL as bench/kovra/pg_lib.sh starts it (shared_buffers=256MB, all rows cached
# as in Kovra's cache, the rest default, behind pgbouncer in session mode); tavik and the servers
# on SERVER_CPUS, wrk on CLIENT_CPUS. Needs wrk, PostgreSQL and pgbouncer (Debian packages of
# those names); it installs them when missing.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-5s}
ROWS=${ROWS:-100000}
CONNECTIONS=${CONNECTIONS:-64}
KINDS=${KINDS:-get page insert}
SERVER_CPUS=${SERVER_CPUS:-0-3}
CLIENT_CPUS=${CLIENT_CPUS:-4-7}
BUILD_DIR=${BUILD_DIR:-build-bench}
DIR=$ROOT/bench/kovra/remote
source "$ROOT/bench/web/serve_lib.sh"
source "$ROOT/bench/kovra/pg_lib.sh"

command -v wrk >/dev/null || apt-get install -y --no-install-recommends wrk >/dev/null

tavik_and_kovra
bench_workdir
echo "load before: $(uptime)"

export BENCH_PASSWORD ROWS
BENCH_PASSWORD=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')

# Kovra: the container made embedded, then served.
mkdir -m 0700 "$WORK/data"
(cd "$WORK" && KOVRA_CONTAINER="$WORK/data/shop.kovc" "$TAVIK" serve "$DIR/seed.tavik")
export KOVRA_PORT PG_PORT
KOVRA_PORT=$(free_port)
KOVRA_HOME=$WORK/khome taskset -c "$SERVER_CPUS" "$KOVRA" serve --data "$WORK/data" \
  --listen "127.0.0.1:$KOVRA_PORT" >"$WORK/kovra.out" 2>"$WORK/kovra.err" &
pids+=("$!")
KOVRA_PID=$!

# PostgreSQL behind pgbouncer (pg_lib.sh), with the same rows; the app reaches the pooler.
start_postgres "$SERVER_CPUS"
psql -d bench -c "CREATE TABLE items (id bigint PRIMARY KEY, grp int NOT NULL, name varchar(40) NOT NULL);
  CREATE INDEX ON items (grp);
  INSERT INTO items SELECT i, i % 1000, 'item ' || i FROM generate_series(1, $ROWS) i;
  CREATE TABLE log (id bigserial PRIMARY KEY, note varchar(40));
  ANALYZE;"
PG_PORT=$PGB_PORT

# The app.
APP_PORT=$(free_port)
mkdir -p "$WORK/app" && cp "$DIR/main.tavik" "$WORK/app/"
(cd "$WORK/app" && KOVRA_HOME=$WORK/khome exec taskset -c "$SERVER_CPUS" "$TAVIK" serve main.tavik \
  --port "$APP_PORT" >"$WORK/app.out" 2>"$WORK/app.err") &
pids+=("$!")
APP_PID=$!
wait_up "$APP_PORT" "/p/get?id=1"

# Byte-identical answers before anything is timed.
for q in "get?id=1" "get?id=$ROWS" "page?id=$((ROWS / 2))"; do
  if ! cmp -s <(curl -s "http://127.0.0.1:$APP_PORT/k/$q") <(curl -s "http://127.0.0.1:$APP_PORT/p/$q"); then
    echo "answers differ for $q:"; curl -s "http://127.0.0.1:$APP_PORT/k/$q" | head -c 300; echo
    curl -s "http://127.0.0.1:$APP_PORT/p/$q" | head -c 300; echo; exit 1
  fi
done

# wrk, with the processor time per request of the database's side (kovra serve; PostgreSQL
# with pgbouncer, every process of each) and of the app: "rps p50_ms errors db_ms app_ms"
TICK_MS=$((1000 / $(getconf CLK_TCK)))
run_wrk() {  # prefix kind connections
  local db_pids=$KOVRA_PID
  [[ $1 == /p ]] && db_pids="$PG_PID $PGB_PID"
  local db0 app0 out
  db0=$(tree_ticks $db_pids); app0=$(tree_ticks "$APP_PID")
  out=$(PREFIX=$1 KIND=$2 taskset -c "$CLIENT_CPUS" wrk -t"$(($3 < 4 ? 1 : 4))" -c"$3" -d"$DURATION" \
    --latency -s "$DIR/random.lua" "http://127.0.0.1:$APP_PORT/" |
    awk '/Requests\/sec/ {r=$2} / 50%/ {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v*=1000}; p=v}
         /requests in/ {n=$1} /Non-2xx|Socket errors/ {e+=$NF} END {print r, p, e+0, n+0}')
  awk -v o="$out" -v d="$(($(tree_ticks $db_pids) - db0))" -v a="$(($(tree_ticks "$APP_PID") - app0))" \
    -v t="$TICK_MS" 'BEGIN {split(o, f, " "); n = f[4] > 0 ? f[4] : 1
      printf "%s %s %s %.3f %.3f\n", f[1], f[2], f[3], d * t / n, a * t / n}'
}
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2 ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2)}'; }

echo "rows $ROWS, $ROUNDS rounds of $DURATION; servers on $SERVER_CPUS, wrk on $CLIENT_CPUS"
echo "round kind connections kovra_rps kovra_p50_ms kovra_errors kovra_db_ms kovra_app_ms pg_rps pg_p50_ms pg_errors pg_db_ms pg_app_ms"
echo "(db_ms, app_ms: processor time per request of the database's processes and of the app)"
declare -A lat tput dbcpu appcpu
for round in $(seq "$ROUNDS"); do
  for kind in $KINDS; do
    for conns in 1 "$CONNECTIONS"; do
      if ((round % 2)); then
        read -r kr kp ke kd ka < <(run_wrk /k "$kind" "$conns")
        read -r pr pp pe pd pa < <(run_wrk /p "$kind" "$conns")
      else
        read -r pr pp pe pd pa < <(run_wrk /p "$kind" "$conns")
        read -r kr kp ke kd ka < <(run_wrk /k "$kind" "$conns")
      fi
      echo "$round $kind $conns $kr $kp $ke $kd $ka $pr $pp $pe $pd $pa"
      if [[ $conns == 1 ]]; then
        lat[$kind]+="$(awk -v a="$kp" -v b="$pp" 'BEGIN {printf "%.3f", a/b}') "
      else
        tput[$kind]+="$(awk -v a="$kr" -v b="$pr" 'BEGIN {printf "%.3f", a/b}') "
        dbcpu[$kind]+="$(awk -v a="$kd" -v b="$pd" 'BEGIN {printf "%.3f", (b > 0 ? a / b : 0)}') "
        appcpu[$kind]+="$(awk -v a="$ka" -v b="$pa" 'BEGIN {printf "%.3f", (b > 0 ? a / b : 0)}') "
      fi
    done
  done
done
echo
for kind in $KINDS; do
  echo "$kind: latency kovra/pg per round: ${lat[$kind]}(median $(tr ' ' '\n' <<<"${lat[$kind]}" | grep . | median); below 1 is faster)"
  echo "$kind: throughput kovra/pg at $CONNECTIONS connections: ${tput[$kind]}(median $(tr ' ' '\n' <<<"${tput[$kind]}" | grep . | median); above 1 is faster)"
  echo "$kind: database processor time per request kovra/pg at $CONNECTIONS connections: ${dbcpu[$kind]}(median $(tr ' ' '\n' <<<"${dbcpu[$kind]}" | grep . | median))"
  echo "$kind: app processor time per request kovra/pg at $CONNECTIONS connections: ${appcpu[$kind]}(median $(tr ' ' '\n' <<<"${appcpu[$kind]}" | grep . | median))"
done
echo "load after: $(uptime)"
