#!/usr/bin/env bash
# The notes example (examples/notes) over remote Kovra against the same app over PostgreSQL: its
# home page (the latest 50 notes, after the app's check that its table exists) and a topic's page
# (one topic's notes through its index), with NOTES notes in each database. Both apps are the
# example's own file with the database lines changed (below), served by one tavik at a time on
# SERVER_CPUS beside its database; wrk on CLIENT_CPUS. Latency with one connection (wrk's 50%)
# and throughput with CONNECTIONS connections; the two alternate within each round (the first
# one rotates); each run reports the processor time per request of the database's processes and
# of the app. Same durability as bench/kovra/remote.sh (PostgreSQL fsync=on,
# synchronous_commit=on; kovra serve flushes every commit's log before it answers), same tuning
# (bench/kovra/pg_lib.sh: PostgreSQL shared_buffers=256MB behind pgbouncer in session mode, since
# a `postgres` object connects once per request).
#
#   bash bench/kovra/notes_remote.sh                 # ROUNDS=3 DURATION=5s NOTES=1000
#   NOTES=100000 bash bench/kovra/notes_remote.sh
#   TAVIK=build/tavik KOVRA=build/bin/kovra bash bench/kovra/notes_remote.sh   # already built
#
# The PostgreSQL app: `kovra.connect(...)` becomes `new postgres({...})`; the check that the
# notes schema exists becomes a query of pg_tables; each read of the notes is the same SQL read
# (SELECT ... ORDER BY id DESC LIMIT 50, and WHERE topic = $1 ORDER BY id DESC); the pages are
# compared byte for byte before anything is timed. Needs wrk, PostgreSQL and pgbouncer (Debian
# packages of those names); it installs them when missing.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-5s}
NOTES=${NOTES:-1000}
CONNECTIONS=${CONNECTIONS:-64}
SERVER_CPUS=${SERVER_CPUS:-0-3}
CLIENT_CPUS=${CLIENT_CPUS:-4-7}
BUILD_DIR=${BUILD_DIR:-build-bench}
source "$ROOT/bench/web/serve_lib.sh"
source "$ROOT/bench/kovra/pg_lib.sh"

command -v wrk >/dev/null || apt-get install -y --no-install-recommends wrk >/dev/null

tavik_and_kovra
bench_workdir
echo "load before: $(uptime)"
PASSWORD=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')

# Kovra: the example's container filled embedded (as bench/web does), then served as "app".
mkdir -p "$WORK/seed"
cp "$ROOT"/examples/notes/*.tavik "$WORK/seed/"
printf 'KOVRA_PASSWORD=%s\n' "$PASSWORD" >"$WORK/seed/.env"
sed "s/note_count/$NOTES/" "$ROOT/bench/web/notes/seed.tavik" >"$WORK/seed/seed.tavik"
(cd "$WORK/seed" && "$TAVIK" serve seed.tavik >/dev/null 2>"$WORK/seed.err") || { cat "$WORK/seed.err"; exit 1; }
mv "$WORK/seed/data" "$WORK/kdata"
chmod 0700 "$WORK/kdata" "$WORK/kdata/app.kovc"
KOVRA_PORT=$(free_port)
KOVRA_HOME=$WORK/khome taskset -c "$SERVER_CPUS" "$KOVRA" serve --data "$WORK/kdata" \
  --listen "127.0.0.1:$KOVRA_PORT" >"$WORK/kovra.out" 2>"$WORK/kovra.err" &
pids+=("$!")
KOVRA_PID=$!

# PostgreSQL behind pgbouncer (pg_lib.sh) with the same notes (the seed's topics and bodies).
start_postgres "$SERVER_CPUS"
psql -d bench -c "CREATE TABLE notes (id bigserial PRIMARY KEY, topic varchar(40) NOT NULL,
    body varchar(2000) NOT NULL, created timestamptz NOT NULL DEFAULT now());
  CREATE INDEX ON notes (topic);
  INSERT INTO notes (topic, body) SELECT 'konu' || (i % 20), 'not ' || i || ': <b>kalin</b> & \"tirnak\"'
    FROM generate_series(1, $NOTES) i;
  ANALYZE;"

# The two apps: the example with its database lines changed.
EXAMPLE=$ROOT/examples/notes
for side in k p; do
  mkdir -p "$WORK/app-$side"
  cp -r "$EXAMPLE"/*.tavik "$EXAMPLE/public" "$WORK/app-$side/"
  printf 'KOVRA_PASSWORD=%s\n' "$PASSWORD" >"$WORK/app-$side/.env"
done
connect='$db = kovra.connect({user: "root", pass: setting("KOVRA_PASSWORD", "")})'
grep -qF "$connect" "$EXAMPLE/main.tavik" || { echo "the example's connect line changed"; exit 1; }
python3 - "$EXAMPLE/main.tavik" "$WORK" "$KOVRA_PORT" "$PGB_PORT" <<'PY'
import sys
src, work, kport, pport = sys.argv[1:]
text = open(src).read()
def put(side, pairs):
    out = text
    for old, new in pairs:
        if old not in out:
            sys.exit("the example changed: " + old)
        out = out.replace(old, new)
    open(f"{work}/app-{side}/main.tavik", "w").write(out)
connect = '$db = kovra.connect({user: "root", pass: setting("KOVRA_PASSWORD", "")})'
put("k", [(connect, '$db = kovra.connect({host: "127.0.0.1", port: ' + kport +
           ', db: "app", user: "root", pass: setting("KOVRA_PASSWORD", "")})')])
put("p", [
    ("use http_server, html_document, kovra,", "use http_server, html_document, postgres,"),
    (connect, '$db = new postgres({host: "127.0.0.1", port: ' + pport +
     ', user: "bench", database: "bench", password: setting("KOVRA_PASSWORD", ""), sslmode: "disable"})'),
    ('if not $db.schemas().contains("notes") then',
     """if $db.query("SELECT tablename FROM pg_tables WHERE tablename = 'notes'").rows.to_array().length == 0 then"""),
    ('list_notes($doc, $db.from("notes").order({id: "desc"}).limit(50).to_array())',
     'list_notes($doc, $db.query("SELECT id, topic, body, created FROM notes ORDER BY id DESC LIMIT 50").rows.to_array())'),
    ('list_notes($doc, $db.from("notes").where({topic: $name}).order({id: "desc"}).to_array())',
     'list_notes($doc, $db.query("SELECT id, topic, body, created FROM notes WHERE topic = $1 ORDER BY id DESC", $name).rows.to_array())'),
    ('$db.from("notes").insert_one({topic: $topic, body: $body})',
     '$db.query("INSERT INTO notes (topic, body) VALUES ($1, $2)", $topic, $body)'),
])
PY

# One app at a time on the server cores, as a user runs one or the other.
APP_PORT=$(free_port)
APP_PID=
start_app() {  # side
  [[ -n $APP_PID ]] && { kill "$APP_PID"; wait "$APP_PID" 2>/dev/null || true; }
  (cd "$WORK/app-$1" && KOVRA_HOME=$WORK/khome exec taskset -c "$SERVER_CPUS" "$TAVIK" serve main.tavik \
    --port "$APP_PORT" >>"$WORK/app-$1.out" 2>>"$WORK/app-$1.err") &
  APP_PID=$!
  pids+=("$APP_PID")
  wait_up "$APP_PORT" "/"
}

PAGES=("/" "/topics/konu7")
for page in "${PAGES[@]}"; do
  start_app k; curl -s "http://127.0.0.1:$APP_PORT$page" >"$WORK/k.html"
  start_app p; curl -s "http://127.0.0.1:$APP_PORT$page" >"$WORK/p.html"
  if ! cmp -s "$WORK/k.html" "$WORK/p.html" || ! grep -q "kalin" "$WORK/k.html"; then
    echo "pages differ for $page:"; diff "$WORK/k.html" "$WORK/p.html" | head -20; exit 1
  fi
done

TICK_MS=$((1000 / $(getconf CLK_TCK)))
# "rps p50_ms errors db_ms app_ms" for one side, page and connection count.
run_wrk() {  # side page connections
  local db_pids=$KOVRA_PID
  [[ $1 == p ]] && db_pids="$PG_PID $PGB_PID"
  local db0 app0 out
  db0=$(tree_ticks $db_pids); app0=$(tree_ticks "$APP_PID")
  out=$(taskset -c "$CLIENT_CPUS" wrk -t"$(($3 < 4 ? 1 : 4))" -c"$3" -d"$DURATION" --latency \
    "http://127.0.0.1:$APP_PORT$2" |
    awk '/Requests\/sec/ {r=$2} / 50%/ {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v*=1000}; p=v}
         /requests in/ {n=$1} /Non-2xx|Socket errors/ {e+=$NF} END {print r, p, e+0, n+0}')
  awk -v o="$out" -v d="$(($(tree_ticks $db_pids) - db0))" -v a="$(($(tree_ticks "$APP_PID") - app0))" \
    -v t="$TICK_MS" 'BEGIN {split(o, f, " "); n = f[4] > 0 ? f[4] : 1
      printf "%s %s %s %.3f %.3f\n", f[1], f[2], f[3], d * t / n, a * t / n}'
}
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2 ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2)}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", (b > 0 ? a / b : 0)}'; }

echo "notes $NOTES, $ROUNDS rounds of $DURATION; servers on $SERVER_CPUS, wrk on $CLIENT_CPUS"
echo "round page connections kovra_rps kovra_p50_ms kovra_errors kovra_db_ms kovra_app_ms pg_rps pg_p50_ms pg_errors pg_db_ms pg_app_ms"
declare -A lat tput dbcpu appcpu
for round in $(seq "$ROUNDS"); do
  if ((round % 2)); then order=(k p); else order=(p k); fi
  declare -A got=()
  for side in "${order[@]}"; do
    start_app "$side"
    for page in "${PAGES[@]}"; do
      for conns in 1 "$CONNECTIONS"; do got[$side$page$conns]=$(run_wrk "$side" "$page" "$conns"); done
    done
  done
  for page in "${PAGES[@]}"; do
    for conns in 1 "$CONNECTIONS"; do
      read -r kr kp ke kd ka <<<"${got[k$page$conns]}"
      read -r pr pp pe pd pa <<<"${got[p$page$conns]}"
      echo "$round $page $conns $kr $kp $ke $kd $ka $pr $pp $pe $pd $pa"
      if [[ $conns == 1 ]]; then
        lat[$page]+="$(ratio "$kp" "$pp") "
      else
        tput[$page]+="$(ratio "$kr" "$pr") "
        dbcpu[$page]+="$(ratio "$kd" "$pd") "
        appcpu[$page]+="$(ratio "$ka" "$pa") "
      fi
    done
  done
done
echo
for page in "${PAGES[@]}"; do
  med() { tr ' ' '\n' <<<"$1" | grep . | median; }
  echo "$page: latency kovra/pg per round: ${lat[$page]}(median $(med "${lat[$page]}"); below 1 is faster)"
  echo "$page: throughput kovra/pg at $CONNECTIONS connections: ${tput[$page]}(median $(med "${tput[$page]}"); above 1 is faster)"
  echo "$page: database processor time per request kovra/pg: ${dbcpu[$page]}(median $(med "${dbcpu[$page]}"))"
  echo "$page: app processor time per request kovra/pg: ${appcpu[$page]}(median $(med "${appcpu[$page]}"))"
done
echo "load after: $(uptime)"
