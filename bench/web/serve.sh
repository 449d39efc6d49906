#!/usr/bin/env bash
# Serving benchmark: the same pages from tavik, from PHP 8.2 under php-fpm behind nginx, from one
# Node process and from a Node cluster, each tuned as its users tune it (below). Every server runs
# on SERVER_CPUS (3 cores), wrk on CLIENT_CPUS (3 others), all at the same priority (NICE). Every
# server runs in a session of its own, as a daemon does: with the kernel's autogroups on, a server
# in wrk's session shares one scheduling group with wrk, and on a busy machine that group's
# share, not the server, sets the figures.
#
# Tuning of the peers (what a user comparing stacks would set):
#   php-fpm    pm=static, PHP_CHILDREN children (default 12; see serve_lib.sh), opcache on without
#              timestamp checks, nginx with WORKERS workers, no upstream keep-alive (it stalls
#              php-fpm's children)
#   PHP+SQLite the same, PDO with a persistent connection, the database in WAL mode and
#              synchronous=FULL (the durability Kovra gives a commit)
#   Node       one process, and a cluster of WORKERS workers (default: one per server core)
#   tavik      as shipped: one thread per server core
#
# Pages (PAGES, in this order by default):
#   items      the 20-item page: a page document in a layout (bench/web/page)
#   route      the 20-item page built by a route by hand: a loop of `+` and an escaping function
#              of five chained replaces (bench/web/route)
#   const      a route answering a constant body (bench/web/route, /const): the fixed cost of a
#              request
#   doc        a page document that a route builds and sends, laid out (bench/web/doc)
#   notes1k    the notes app's list page over Kovra with 1,000 notes, against the same page
#   notes100k  in PHP over PDO SQLite with the same notes (no Node twin: Node 20 has no SQLite)
#   notes1k-post  notes1k with one request in 10 a posted note (bench/web/notes/write.lua); run
#              with notes1k, tavik's throughput and processor time per request in the mix are
#              also given over its own read-only figures, round by round
#   session    the session counter page (bench/web/session): one GET and one EVAL per request
#              against one redis-server on REDIS_CPU, each request with a new session
#
# Before the rounds, every target's answer to the page is compared byte for byte with tavik's;
# a difference stops the benchmark. Each round runs every target of the page once, rotating who
# goes first (wrk -t3 -c64 -d$DURATION --latency); each run reports requests per second, p50,
# p99, errors (socket errors and answers outside 2xx/3xx), the processor time per request of the
# server's whole process tree (from /proc) and the load average. Then the paired ratios of each
# round (tavik over each other target, requests per second and processor time per request) and
# their medians.
#
# SOAK>0: afterwards tavik serves the notes page (1,000 notes to start) for SOAK seconds at full
# load with one request in WRITE_EVERY (default 10, 0: none) a posted note; RSS and threads are
# sampled every 10 s. Kovra's page cache stays at its start meanwhile: the notes are appended.
#
#   bash bench/web/serve.sh                      # ROUNDS=3 DURATION=10s SOAK=0
#   PAGES="items session" ROUNDS=5 bash bench/web/serve.sh
#   SOAK=600 PAGES= bash bench/web/serve.sh      # the soak alone
#   TAVIK=build-x/tavik NICE=-10 bash ...        # a built binary; everything at a raised
#                                                # priority on a busy machine
#   BASELINE=/tmp/tavik-old bash ...             # another tavik as one more target (tavik-base)
#
# Needs wrk, nginx-light, php8.2-fpm with opcache and php8.2-sqlite3, nodejs and redis-server;
# it installs the PHP, nginx and wrk packages when they are missing (they are not build or test
# dependencies).
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-10s}
SOAK=${SOAK:-0}
PAGES=${PAGES-items route const doc notes1k notes100k notes1k-post session}
SERVER_CPUS=${SERVER_CPUS:-0-2}
CLIENT_CPUS=${CLIENT_CPUS:-3-5}
REDIS_CPU=${REDIS_CPU:-6}
WORKERS=${WORKERS:-3}
BUILD_DIR=${BUILD_DIR:-build-bench}
BENCH=$ROOT/bench/web
source "$BENCH/serve_lib.sh"

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || need+=(nginx-light)
command -v php-fpm8.2 >/dev/null || need+=(php8.2-fpm php8.2-opcache)
php -n -d extension=pdo -d extension=pdo_sqlite -r 'exit(extension_loaded("pdo_sqlite") ? 0 : 1);' 2>/dev/null ||
  need+=(php8.2-sqlite3)
if ((${#need[@]})); then
  sudo=""; [[ $(id -u) -ne 0 ]] && sudo=sudo
  $sudo apt-get install -y --no-install-recommends "${need[@]}" >/dev/null
fi
command -v node >/dev/null || { echo "node is missing (Debian package nodejs)"; exit 1; }
command -v redis-server >/dev/null || { echo "redis-server is missing"; exit 1; }

NICE=${NICE:-0}
bench_tavik
[[ -n ${BASELINE:-} ]] && BASELINE=$(realpath "$BASELINE")
# Servers and client alike: the same priority for every target. A command prefix, not a
# function, so that $! is the server itself (nice and taskset exec it).
pin=(nice -n "$NICE" taskset -c)
serve_pin=(setsid "${pin[@]}")  # servers: a session of their own (setsid execs, so $! stays)
echo "tavik: $TAVIK ($(git log -1 --format=%h))${BASELINE:+, baseline $BASELINE}," \
  "load average: $(cut -d' ' -f1-3 /proc/loadavg), nice $NICE"

bench_workdir
PHP_SQLITE=(-d extension=pdo -d extension=pdo_sqlite)

# The targets of the page being measured: name, port, path, root pids of the process tree.
names=(); ports=(); roots=()
add_target() { names+=("$1"); ports+=("$2"); roots+=("$3"); }

# serve_tavik NAME BINARY DIR: tavik serving DIR/main.tavik from DIR.
serve_tavik() {
  local port; port=$(free_port)
  (cd "$3" && exec "${serve_pin[@]}" "$SERVER_CPUS" "$2" serve main.tavik --port "$port" \
    >"$WORK/$1.out" 2>"$WORK/$1.err") &
  pids+=("$!")
  add_target "$1" "$port" "$!"
}
# serve_node FILE [VAR=value...]: one Node process and a cluster.
serve_node() {
  local file=$1 port; shift
  port=$(free_port)
  env "$@" PORT="$port" "${serve_pin[@]}" "$SERVER_CPUS" node "$file" & pids+=("$!")
  add_target node "$port" "$!"
  port=$(free_port)
  env "$@" PORT="$port" CLUSTER=1 WORKERS="$WORKERS" "${serve_pin[@]}" "$SERVER_CPUS" node "$file" &
  pids+=("$!")
  add_target node-cluster "$port" "$!"
}
# serve_php FILE: php-fpm behind nginx on a new port (PHP_FPM_ARGS and PHP_ENV as set).
serve_php() {
  PHP_PORT=$(free_port)
  cp "$1" "$WORK/index.php"
  start_php_fpm "${serve_pin[@]}" "$SERVER_CPUS"
  add_target php-fpm "$PHP_PORT" "$FPM_PID $NGINX_PID"
}
stop_targets() {
  local r p
  for r in "${roots[@]}"; do
    for p in $r; do kill "$p" 2>/dev/null || true; done
  done
  for r in "${roots[@]}"; do
    for p in $r; do while kill -0 "$p" 2>/dev/null; do sleep 0.05; done; done
  done
  names=(); ports=(); roots=()
}

# A copy of the notes example with COUNT notes, and a SQLite twin with the same ones.
notes_app() {  # dir count
  seed_notes "$1" "$2" "$TAVIK"
  php -n "${PHP_SQLITE[@]}" "$BENCH/notes/seed.php" "$1/notes.sqlite" "$2" >/dev/null
  # php-fpm's children write the database and its WAL files beside it
  chmod 755 "$1"; chmod 644 "$1/notes.sqlite"
  [[ $(id -u) -eq 0 ]] && chown nobody:nogroup "$1" "$1"/notes.sqlite*
  return 0
}

# Starts the targets of page $1 and sets PATH_OF_PAGE, WRK_SCRIPT.
start_page() {
  PHP_FPM_ARGS=(); PHP_ENV=(); WRK_SCRIPT=""; PAGE_PATH=/
  case $1 in
    items | doc | route | const)
      local dir=$BENCH/page
      [[ $1 == doc ]] && dir=$BENCH/doc
      [[ $1 == route || $1 == const ]] && dir=$BENCH/route
      [[ $1 == const ]] && PAGE_PATH=/const
      serve_tavik tavik "$TAVIK" "$dir"
      [[ -n ${BASELINE:-} ]] && serve_tavik tavik-base "$BASELINE" "$dir"
      serve_php "$dir/page.php"
      serve_node "$dir/page.js"
      ;;
    notes1k | notes100k | notes1k-post)
      local count=1000; [[ $1 == notes100k ]] && count=100000
      [[ $1 == notes1k-post ]] && WRK_SCRIPT=$BENCH/notes/write.lua
      local dir=$WORK/$1
      notes_app "$dir" "$count"
      # The baseline's own database (one store, one process), copied before either opens it:
      # a copy taken while tavik opens its store may catch its log mid-way.
      [[ -n ${BASELINE:-} ]] && cp -r "$dir" "$dir-base"
      serve_tavik tavik "$TAVIK" "$dir"
      [[ -n ${BASELINE:-} ]] && serve_tavik tavik-base "$BASELINE" "$dir-base"
      PHP_FPM_ARGS=("${PHP_SQLITE[@]}"); PHP_ENV=("NOTES_DB=$dir/notes.sqlite")
      serve_php "$BENCH/notes/notes.php"
      ;;
    session)
      REDIS_PORT=$(free_port)
      "${serve_pin[@]}" "$REDIS_CPU" redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --save "" \
        --appendonly no --dir "$WORK" --daemonize no >"$WORK/redis.log" 2>&1 &
      pids+=("$!"); REDIS_PID=$!
      for _ in $(seq 100); do redis-cli -p "$REDIS_PORT" ping >/dev/null 2>&1 && break; sleep 0.05; done
      mkdir -p "$WORK/session"
      sed "s/redis_port/$REDIS_PORT/" "$BENCH/session/counter.tavik" >"$WORK/session/main.tavik"
      serve_tavik tavik "$TAVIK" "$WORK/session"
      [[ -n ${BASELINE:-} ]] && serve_tavik tavik-base "$BASELINE" "$WORK/session"
      PHP_ENV=("REDIS_PORT=$REDIS_PORT")
      serve_php "$BENCH/session/session.php"
      serve_node "$BENCH/session/session.js" REDIS_PORT="$REDIS_PORT"
      WRK_SCRIPT=$BENCH/session/cookie.lua
      ;;
    *) echo "unknown page $1"; exit 1 ;;
  esac
  local p; for p in "${ports[@]}"; do wait_up "$p" "$PAGE_PATH"; done
}

# Every target's body must be tavik's, byte for byte (session pages: each from a new session).
check_same() {
  local i want got url=$PAGE_PATH
  want=$(curl -sf "http://127.0.0.1:${ports[0]}$url" | sha256sum)
  for i in "${!names[@]}"; do
    got=$(curl -sf "http://127.0.0.1:${ports[$i]}$url" | sha256sum)
    if [[ $got != "$want" ]]; then
      echo "${names[$i]} answers differently from ${names[0]}:"
      diff <(curl -s "http://127.0.0.1:${ports[0]}$url") <(curl -s "http://127.0.0.1:${ports[$i]}$url") | grep '^>' | head -10
      exit 1
    fi
  done
  echo "  answers byte-identical across: ${names[*]} ($(curl -s "http://127.0.0.1:${ports[0]}$url" | wc -c) bytes)"
}

# run_wrk port roots -> "rps p50_ms p99_ms errors cpu_us_per_request"
to_ms() { awk -v v="$1" 'BEGIN { if (v ~ /us$/) { sub(/us/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms/, "", v) } else if (v ~ /s$/) { sub(/s/, "", v); v *= 1000 } printf "%.2f", v }'; }
run_wrk() {
  local script=() t0 t1 out
  [[ -n $WRK_SCRIPT ]] && script=(-s "$WRK_SCRIPT")
  t0=$(tree_ticks $2)
  out=$("${pin[@]}" "$CLIENT_CPUS" wrk -t3 -c64 -d"$DURATION" --latency ${script[@]+"${script[@]}"} \
    "http://127.0.0.1:$1$PAGE_PATH")
  t1=$(tree_ticks $2)
  local rps reqs p50 p99 errs
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  reqs=$(awk '/requests in/ {print $1}' <<<"$out")
  p50=$(to_ms "$(awk '/ 50%/ {print $2}' <<<"$out")")
  p99=$(to_ms "$(awk '/ 99%/ {print $2}' <<<"$out")")
  errs=$(awk '/Socket errors/ {gsub(",", ""); e += $4 + $6 + $8 + $10} /Non-2xx/ {e += $5} END {print e + 0}' <<<"$out")
  echo "$rps $p50 $p99 $errs $(awk -v t="$((t1 - t0))" -v n="$reqs" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.1f", t / hz * 1e6 / n}')"
}

median() { sort -n | awk '{a[NR] = $1} END {if (NR == 0) print "-"; else if (NR % 2) print a[(NR + 1) / 2]; else printf "%.2f\n", (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

declare -A notes_rps=() notes_cpu=()  # tavik's, by page and round, for the notes mix below
for page in $PAGES; do
  echo
  echo "== $page"
  start_page "$page"
  check_same
  declare -A rps=() cpu=()
  printf '  %-5s %-13s %9s %8s %8s %6s %9s %5s\n' round target req/s p50_ms p99_ms errors cpu_us/req load
  for round in $(seq "$ROUNDS"); do
    n=${#names[@]}
    for k in $(seq 0 $((n - 1))); do
      i=$(((k + round - 1) % n))  # who goes first rotates
      read -r r p50 p99 errs c < <(run_wrk "${ports[$i]}" "${roots[$i]}")
      printf '  %-5s %-13s %9s %8s %8s %6s %9s %5s\n' "$round" "${names[$i]}" "$r" "$p50" "$p99" \
        "$errs" "$c" "$(cut -d' ' -f1 /proc/loadavg)"
      rps[$round,${names[$i]}]=$r; cpu[$round,${names[$i]}]=$c
      if [[ ${names[$i]} == tavik ]]; then notes_rps[$page,$round]=$r; notes_cpu[$page,$round]=$c; fi
    done
  done
  echo "  paired ratios per round, then their median: tavik's req/s over the other's; the other's cpu/req over tavik's"
  for other in "${names[@]:1}"; do
    speed=(); thrift=()
    for round in $(seq "$ROUNDS"); do
      speed+=("$(awk -v a="${rps[$round,tavik]}" -v b="${rps[$round,$other]}" 'BEGIN {printf "%.2f", a / b}')")
      thrift+=("$(awk -v a="${cpu[$round,$other]}" -v b="${cpu[$round,tavik]}" 'BEGIN {printf "%.2f", a / b}')")
    done
    printf '  %-13s req/s %s (median %s)   cpu %s (median %s)\n' "$other" "${speed[*]}" \
      "$(printf '%s\n' "${speed[@]}" | median)" "${thrift[*]}" "$(printf '%s\n' "${thrift[@]}" | median)"
  done
  stop_targets
  [[ $page == session ]] && { kill "$REDIS_PID" 2>/dev/null || true; }
done

# The notes mix against the read-only notes page, when both ran: round by round (the pages run
# one after the other, so a round's two figures are minutes apart; load is reported with each).
if [[ " $PAGES " == *" notes1k "* && " $PAGES " == *" notes1k-post "* ]]; then
  echo
  echo "== notes mix: tavik's notes1k-post over its notes1k, per round, then the median"
  mix=(); cost=()
  for round in $(seq "$ROUNDS"); do
    mix+=("$(awk -v a="${notes_rps[notes1k-post,$round]}" -v b="${notes_rps[notes1k,$round]}" 'BEGIN {printf "%.2f", a / b}')")
    cost+=("$(awk -v a="${notes_cpu[notes1k-post,$round]}" -v b="${notes_cpu[notes1k,$round]}" 'BEGIN {printf "%.2f", a / b}')")
  done
  printf '  req/s %s (median %s)   cpu/req %s (median %s)\n' "${mix[*]}" \
    "$(printf '%s\n' "${mix[@]}" | median)" "${cost[*]}" "$(printf '%s\n' "${cost[@]}" | median)"
fi

if ((SOAK > 0)); then
  echo
  echo "== soak: tavik serves the notes page for ${SOAK}s at full load, one request in ${WRITE_EVERY:-10} a post"
  notes_app "$WORK/soak" 1000
  WRK_SCRIPT=""
  serve_tavik tavik "$TAVIK" "$WORK/soak"
  wait_up "${ports[0]}"
  pid=${roots[0]}
  "${pin[@]}" "$CLIENT_CPUS" wrk -t3 -c64 -d"${SOAK}s" -s "$BENCH/notes/write.lua" \
    "http://127.0.0.1:${ports[0]}/" >"$WORK/soak.txt" &
  soak_pid=$!
  samples=(); threads=()
  for _ in $(seq $((SOAK / 10))); do
    sleep 10
    samples+=("$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")")
    threads+=("$(awk '/^Threads/ {print $2}' "/proc/$pid/status")")
  done
  wait "$soak_pid" || true
  echo "  RSS (KiB) every 10 s: ${samples[*]}"
  echo "  threads: ${threads[*]}"
  # After the first minute's warm-up, every sample against the first one after it.
  printf '%s\n' "${samples[@]}" | awk '{s[NR] = $1} END {
    from = NR > 6 ? 7 : 1; base = s[from]; worst = 0
    for (i = from; i <= NR; i++) { d = (s[i] - base) / base * 100; if (d < 0) d = -d; if (d > worst) worst = d }
    printf "  largest drift after the first minute: %.1f%% of %d KiB\n", worst, base }'
  grep -E "requests in|Requests/sec" "$WORK/soak.txt" | sed 's/^ */  /'
  # Errors by kind: a timeout is wrk's 2 s without an answer, apart from answers outside 2xx/3xx.
  echo "  errors: $(awk '/Socket errors/ {gsub(",", ""); c = $4; r = $6; w = $8; t = $10}
    /Non-2xx/ {n = $5} END {printf "%d (connect %d, read %d, write %d, timeout %d, non-2xx/3xx %d)",
    c + r + w + t + n, c, r, w, t, n}' "$WORK/soak.txt"), load average: $(cut -d' ' -f1-3 /proc/loadavg)"
fi
