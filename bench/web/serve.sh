#!/usr/bin/env bash
# Serving benchmark: the same ~1.5 KB page (20 escaped items in a layout) from tavik, from PHP 8.2
# under php-fpm behind nginx (opcache on, pm=static, one worker per server core), and from Node
# (one process, and a cluster of one worker per server core). Servers run on SERVER_CPUS, wrk on
# CLIENT_CPUS; the targets alternate within each round, so every round compares them side by
# side. Afterwards tavik is soaked at full load for SOAK seconds while its RSS is sampled.
#
#   bash bench/web/serve.sh            # ROUNDS=3 DURATION=10s SOAK=600
#   ROUNDS=1 SOAK=60 bash bench/web/serve.sh
#   TAVIK=build-x/tavik NICE=-10 bash bench/web/serve.sh   # a built binary; every server and
#                                                         # wrk at a raised priority on a busy box
#   BASELINE=/tmp/tavik-old bash bench/web/serve.sh        # another tavik binary as one more
#                                                         # target in every round (tavik-base)
#
# Needs the Debian packages wrk, nginx-light, php8.2-fpm (with opcache) and nodejs; it installs
# the first three when they are missing (they are not build or test dependencies).
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-10s}
SOAK=${SOAK:-600}
SERVER_CPUS=${SERVER_CPUS:-0-3}
CLIENT_CPUS=${CLIENT_CPUS:-4-7}
WORKERS=${WORKERS:-4}
BUILD_DIR=${BUILD_DIR:-build-bench}
PAGE=$ROOT/bench/web/page
source "$ROOT/bench/web/serve_lib.sh"

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || need+=(nginx-light)
command -v php-fpm8.2 >/dev/null || need+=(php8.2-fpm php8.2-opcache)
if ((${#need[@]})); then
  sudo=""; [[ $(id -u) -ne 0 ]] && sudo=sudo
  $sudo apt-get install -y --no-install-recommends "${need[@]}" >/dev/null
fi
command -v node >/dev/null || { echo "node is missing (Debian package nodejs)"; exit 1; }

NICE=${NICE:-0}
if [[ -n ${TAVIK:-} ]]; then
  TAVIK=$(realpath "$TAVIK")
else
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$BUILD_DIR" --target tavik >/dev/null
  TAVIK=$ROOT/$BUILD_DIR/tavik
fi
# Servers and client alike: the same priority for every target. A command prefix, not a
# function, so that $! is the server itself (nice and taskset exec it) for RSS and clean-up.
pin=(nice -n "$NICE" taskset -c)
echo "tavik: $TAVIK ($(git log -1 --format=%h)), load average: $(cut -d' ' -f1-3 /proc/loadavg), nice $NICE"

bench_workdir


# tavik
TAVIK_PORT=$(free_port)
"${pin[@]}" "$SERVER_CPUS" "$TAVIK" serve "$PAGE/main.tavik" --port "$TAVIK_PORT" \
  >"$WORK/tavik.out" 2>"$WORK/tavik.err" &
TAVIK_PID=$!; pids+=("$TAVIK_PID")

# php-fpm behind nginx
PHP_PORT=$(free_port)
cp "$PAGE/page.php" "$WORK/index.php"
start_php_fpm "${pin[@]}" "$SERVER_CPUS"

# node, one process and a cluster
NODE_PORT=$(free_port)
PORT=$NODE_PORT "${pin[@]}" "$SERVER_CPUS" node "$PAGE/page.js" & pids+=("$!")
CLUSTER_PORT=$(free_port)
PORT=$CLUSTER_PORT CLUSTER=1 WORKERS=$WORKERS "${pin[@]}" "$SERVER_CPUS" node "$PAGE/page.js" & pids+=("$!")

names=(tavik php-fpm node node-cluster)
ports=($TAVIK_PORT $PHP_PORT $NODE_PORT $CLUSTER_PORT)
if [[ -n ${BASELINE:-} ]]; then
  BASE_PORT=$(free_port)
  "${pin[@]}" "$SERVER_CPUS" "$(realpath "$BASELINE")" serve "$PAGE/main.tavik" --port "$BASE_PORT" \
    >"$WORK/base.out" 2>"$WORK/base.err" &
  pids+=("$!")
  names+=(tavik-base); ports+=("$BASE_PORT")
fi
for p in "${ports[@]}"; do wait_up "$p"; done

declare -A rps p99
run_wrk() {  # port -> "rps p99_ms"
  "${pin[@]}" "$CLIENT_CPUS" wrk -t4 -c64 -d"$DURATION" --latency "http://127.0.0.1:$1/" |
    awk '/Requests\/sec/ {r=$2} / 99%/ {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v*=1000}; p=v} END {print r, p}'
}
echo "round target rps p99_ms"
for round in $(seq "$ROUNDS"); do
  for i in "${!names[@]}"; do
    read -r r p < <(run_wrk "${ports[$i]}")
    echo "$round ${names[$i]} $r $p (load $(cut -d' ' -f1 /proc/loadavg))"
    rps[$round,${names[$i]}]=$r; p99[$round,${names[$i]}]=$p
  done
done
echo
echo "paired ratios (tavik / other, per round):"
others=(php-fpm node node-cluster)
[[ -n ${BASELINE:-} ]] && others+=(tavik-base)
for other in "${others[@]}"; do
  line="  tavik/$other:"
  for round in $(seq "$ROUNDS"); do
    line+=" $(awk -v a="${rps[$round,tavik]}" -v b="${rps[$round,$other]}" 'BEGIN {printf "%.2f", a/b}')"
  done
  echo "$line"
done

if ((SOAK > 0)); then
  echo
  echo "soak: tavik at full load for ${SOAK}s, RSS in KiB every 10 s"
  "${pin[@]}" "$CLIENT_CPUS" wrk -t4 -c64 -d"${SOAK}s" "http://127.0.0.1:$TAVIK_PORT/" >"$WORK/soak.txt" &
  soak_pid=$!
  samples=()
  threads=()
  for _ in $(seq $((SOAK / 10))); do
    sleep 10
    samples+=("$(awk '/VmRSS/ {print $2}' "/proc/$TAVIK_PID/status")")
    threads+=("$(awk '/^Threads/ {print $2}' "/proc/$TAVIK_PID/status")")
  done
  wait "$soak_pid" || true
  echo "  ${samples[*]}"
  echo "  threads: ${threads[*]}"
  # Flat: after the first minute's warm-up, every sample within 5% of the first one after it.
  printf '%s\n' "${samples[@]}" | awk 'NR==1 && NR>0 {} {s[NR]=$1} END {
    from = NR > 6 ? 7 : 1; base = s[from]; worst = 0
    for (i = from; i <= NR; i++) { d = (s[i] - base) / base * 100; if (d < 0) d = -d; if (d > worst) worst = d }
    printf "  largest drift after warm-up: %.1f%% of %d KiB\n", worst, base }'
  grep "Requests/sec" "$WORK/soak.txt" | sed 's/^/  /'
fi
