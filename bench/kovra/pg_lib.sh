# Sourced by the remote Kovra benchmarks (after bench/web/serve_lib.sh): the binaries under test
# (tavik_and_kovra, at the end), and PostgreSQL as its users run it for these pages, behind
# pgbouncer (start_postgres, after bench_workdir).
#
# start_postgres CPUS: installs PostgreSQL and pgbouncer when missing (the Debian packages of
# those names); starts PostgreSQL on 127.0.0.1 under `taskset -c CPUS` with fsync=on,
# synchronous_commit=on, shared_buffers=256MB (the rows cached, as Kovra's cache holds them) and
# the rest default, owner of an empty database "bench" of user "bench"; then pgbouncer in front
# of it, in session mode: a `postgres` object connects once per request, so its users keep the
# server connections in a pooler (without one every request pays a server process's start).
# Sets PGBIN, PG_PORT and PG_PID (the server), PGB_PORT and PGB_PID (the pooler) and psql(), a
# client of the server as "bench"; adds the pids to the caller's array `pids`.
start_postgres() {
  local cpus=$1
  PGBIN=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
  [[ -n $PGBIN ]] || apt-get install -y --no-install-recommends postgresql >/dev/null
  PGBIN=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
  command -v pgbouncer >/dev/null || apt-get install -y --no-install-recommends pgbouncer >/dev/null

  PG_PORT=$(free_port)
  chown -R postgres "$WORK" 2>/dev/null || true
  as_pg "$PGBIN/initdb" -D "$WORK/pg" -U bench --auth=trust >/dev/null
  as_pg taskset -c "$cpus" "$PGBIN/postgres" -D "$WORK/pg" -p "$PG_PORT" -k "$WORK" \
    -c listen_addresses=127.0.0.1 -c fsync=on -c synchronous_commit=on \
    -c shared_buffers=256MB -c max_connections=200 >"$WORK/pg.log" 2>&1 &
  pids+=("$!")
  PG_PID=$!
  local _
  for _ in $(seq 100); do "$PGBIN/pg_isready" -q -h 127.0.0.1 -p "$PG_PORT" && break; sleep 0.1; done
  psql -d postgres -c "CREATE DATABASE bench"

  # The class's DateStyle=ISO option is dropped at the pooler, ISO being the server's own default
  # (the benchmarks compare answers byte for byte).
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
pidfile = $WORK/pgbouncer.pid
EOF
  chown postgres "$WORK/pgbouncer.ini" "$WORK/pgb_users.txt" 2>/dev/null || true
  as_pg taskset -c "$cpus" pgbouncer "$WORK/pgbouncer.ini" >"$WORK/pgb.out" 2>&1 &
  pids+=("$!")
  PGB_PID=$!
  for _ in $(seq 100); do "$PGBIN/pg_isready" -q -h 127.0.0.1 -p "$PGB_PORT" -d bench && break; sleep 0.1; done
  # runuser does not pass the end on to the servers it started: they are stopped by their own pids.
  pids+=("$(cat "$WORK/pgbouncer.pid")" "$(head -1 "$WORK/pg/postmaster.pid")")
}

as_pg() { if [[ $(id -u) -eq 0 ]]; then runuser -u postgres -- "$@"; else "$@"; fi; }
psql() { "$PGBIN/psql" -q -h 127.0.0.1 -p "$PG_PORT" -U bench "$@"; }

# tavik_and_kovra: TAVIK and KOVRA as given, else both built (Release) in BUILD_DIR; made absolute.
tavik_and_kovra() {
  if [[ -z ${TAVIK:-} || -z ${KOVRA:-} ]]; then
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$BUILD_DIR" --target tavik kovra >/dev/null
    TAVIK=$BUILD_DIR/tavik
    KOVRA=$BUILD_DIR/bin/kovra
  fi
  TAVIK=$(realpath "$TAVIK")
  KOVRA=$(realpath "$KOVRA")
}
