#!/usr/bin/env bash
# Remote Kovra against PostgreSQL, both reached from one tavik app over loopback: a primary-key
# lookup, a 100-row ordered page and a one-row insert, one per request. Latency with one
# connection (median of per-request latency, wrk's 50%) and throughput with CONNECTIONS
# connections, for each kind; the two databases alternate within each round (the first one
# rotates), and each round prints its ratios. Same durability: PostgreSQL with fsync=on and
# synchronous_commit=on, kovra serve flushing every commit's log before it answers.
#
#   bash bench/kovra/remote.sh                       # ROUNDS=3 DURATION=5s ROWS=100000
#   ROWS=1000 bash bench/kovra/remote.sh             # the small end of the curve
#   TAVIK=build/tavik KOVRA=build/bin/kovra bash bench/kovra/remote.sh   # already built
#
# Tuning: PostgreSQL shared_buffers=256MB (all rows cached, as for Kovra's cache), the rest
# default, reached through pgbouncer in session mode (a `postgres` object connects per request,
# so its users keep server connections in a pooler: without one every request pays a server
# process's start); tavik and the servers on SERVER_CPUS, wrk on CLIENT_CPUS. Needs wrk,
# PostgreSQL and pgbouncer (Debian packages of those names); it installs them when missing.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-5s}
ROWS=${ROWS:-100000}
CONNECTIONS=${CONNECTIONS:-64}
SERVER_CPUS=${SERVER_CPUS:-0-3}
CLIENT_CPUS=${CLIENT_CPUS:-4-7}
BUILD_DIR=${BUILD_DIR:-build-bench}
DIR=$ROOT/bench/kovra/remote
source "$ROOT/bench/web/serve_lib.sh"

command -v wrk >/dev/null || apt-get install -y --no-install-recommends wrk >/dev/null
PGBIN=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
[[ -n $PGBIN ]] || apt-get install -y --no-install-recommends postgresql >/dev/null
PGBIN=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
command -v pgbouncer >/dev/null || apt-get install -y --no-install-recommends pgbouncer >/dev/null

if [[ -z ${TAVIK:-} || -z ${KOVRA:-} ]]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$BUILD_DIR" --target tavik kovra >/dev/null
  TAVIK=$BUILD_DIR/tavik
  KOVRA=$BUILD_DIR/bin/kovra
fi
TAVIK=$(realpath "$TAVIK")
KOVRA=$(realpath "$KOVRA")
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

# PostgreSQL, as its users run it for this.
PG_PORT=$(free_port)
chown -R postgres "$WORK" 2>/dev/null || true
as_pg() { if [[ $(id -u) -eq 0 ]]; then runuser -u postgres -- "$@"; else "$@"; fi; }
as_pg "$PGBIN/initdb" -D "$WORK/pg" -U bench --auth=trust >/dev/null
as_pg taskset -c "$SERVER_CPUS" "$PGBIN/postgres" -D "$WORK/pg" -p "$PG_PORT" -k "$WORK" \
  -c listen_addresses=127.0.0.1 -c fsync=on -c synchronous_commit=on \
  -c shared_buffers=256MB -c max_connections=200 >"$WORK/pg.log" 2>&1 &
pids+=("$!")
for _ in $(seq 100); do "$PGBIN/pg_isready" -q -h 127.0.0.1 -p "$PG_PORT" && break; sleep 0.1; done
psql() { "$PGBIN/psql" -q -h 127.0.0.1 -p "$PG_PORT" -U bench "$@"; }
psql -d postgres -c "CREATE DATABASE bench"
psql -d bench -c "CREATE TABLE items (id bigint PRIMARY KEY, grp int NOT NULL, name varchar(40) NOT NULL);
  CREATE INDEX ON items (grp);
  INSERT INTO items SELECT i, i % 1000, 'item ' || i FROM generate_series(1, $ROWS) i;
  CREATE TABLE log (id bigserial PRIMARY KEY, note varchar(40));
  ANALYZE;"

# pgbouncer keeps the server connections that the app's per-request connections borrow; the
# class's DateStyle=ISO option is dropped there, ISO being the server's own default (answers are
# compared byte for byte below).
PGB_PORT=$(free_port)
printf '"bench" "unused"\n' >"$WORK/pgb_users.txt"
cat >"$WORK/pgbouncer.ini" <<EOF
[databases]
bench = host=127.0.0.1 port=$PG_PORT dbname=bench user=bench
[pgbouncer]
listen_addr = 127.0.0.1
listen_port = $PGB_PORT
unix_socket_dir =
auth_type = trust
auth_file = $WORK/pgb_users.txt
pool_mode = session
default_pool_size = 80
max_client_conn = 1000
ignore_startup_parameters = extra_float_digits,options
logfile = $WORK/pgbouncer.log
EOF
chown postgres "$WORK/pgbouncer.ini" "$WORK/pgb_users.txt" 2>/dev/null || true
as_pg taskset -c "$SERVER_CPUS" pgbouncer "$WORK/pgbouncer.ini" >"$WORK/pgb.out" 2>&1 &
pids+=("$!")
for _ in $(seq 100); do "$PGBIN/pg_isready" -q -h 127.0.0.1 -p "$PGB_PORT" -d bench && break; sleep 0.1; done
PG_PORT=$PGB_PORT

# The app.
APP_PORT=$(free_port)
mkdir -p "$WORK/app" && cp "$DIR/main.tavik" "$WORK/app/"
(cd "$WORK/app" && KOVRA_HOME=$WORK/khome exec taskset -c "$SERVER_CPUS" "$TAVIK" serve main.tavik \
  --port "$APP_PORT" >"$WORK/app.out" 2>"$WORK/app.err") &
pids+=("$!")
wait_up "$APP_PORT" "/p/get?id=1"

# Byte-identical answers before anything is timed.
for q in "get?id=1" "get?id=$ROWS" "page?id=$((ROWS / 2))"; do
  if ! cmp -s <(curl -s "http://127.0.0.1:$APP_PORT/k/$q") <(curl -s "http://127.0.0.1:$APP_PORT/p/$q"); then
    echo "answers differ for $q:"; curl -s "http://127.0.0.1:$APP_PORT/k/$q" | head -c 300; echo
    curl -s "http://127.0.0.1:$APP_PORT/p/$q" | head -c 300; echo; exit 1
  fi
done

# wrk: "rps p50_ms errors"
run_wrk() {  # prefix kind connections
  PREFIX=$1 KIND=$2 taskset -c "$CLIENT_CPUS" wrk -t"$(($3 < 4 ? 1 : 4))" -c"$3" -d"$DURATION" \
    --latency -s "$DIR/random.lua" "http://127.0.0.1:$APP_PORT/" |
    awk '/Requests\/sec/ {r=$2} / 50%/ {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v*=1000}; p=v}
         /Non-2xx|Socket errors/ {e+=$NF} END {print r, p, e+0}'
}
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2 ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2)}'; }

echo "rows $ROWS, $ROUNDS rounds of $DURATION; servers on $SERVER_CPUS, wrk on $CLIENT_CPUS"
echo "round kind connections kovra_rps kovra_p50_ms kovra_errors pg_rps pg_p50_ms pg_errors"
declare -A lat tput
for round in $(seq "$ROUNDS"); do
  for kind in get page insert; do
    for conns in 1 "$CONNECTIONS"; do
      if ((round % 2)); then
        read -r kr kp ke < <(run_wrk /k "$kind" "$conns"); read -r pr pp pe < <(run_wrk /p "$kind" "$conns")
      else
        read -r pr pp pe < <(run_wrk /p "$kind" "$conns"); read -r kr kp ke < <(run_wrk /k "$kind" "$conns")
      fi
      echo "$round $kind $conns $kr $kp $ke $pr $pp $pe"
      if [[ $conns == 1 ]]; then
        lat[$kind]+="$(awk -v a="$kp" -v b="$pp" 'BEGIN {printf "%.3f", a/b}') "
      else
        tput[$kind]+="$(awk -v a="$kr" -v b="$pr" 'BEGIN {printf "%.3f", a/b}') "
      fi
    done
  done
done
echo
for kind in get page insert; do
  echo "$kind: latency kovra/pg per round: ${lat[$kind]}(median $(tr ' ' '\n' <<<"${lat[$kind]}" | grep . | median); below 1 is faster)"
  echo "$kind: throughput kovra/pg at $CONNECTIONS connections: ${tput[$kind]}(median $(tr ' ' '\n' <<<"${tput[$kind]}" | grep . | median); above 1 is faster)"
done
echo "load after: $(uptime)"
