#!/usr/bin/env bash
# Database page benchmark: the 20 rows of one group, read through an index of a 100,000-row
# table and escaped into a page, from tavik with its embedded Kovra database, and from PHP 8.2
# under php-fpm behind nginx reading SQLite through PDO (opcache on, pm=static, one worker per
# server core). Every request asks for a random group. Servers run on SERVER_CPUS, wrk on
# CLIENT_CPUS; the two targets alternate within each round and each round prints its ratio.
#
#   bash bench/kovra/page.sh                    # ROUNDS=5 DURATION=10s
#   TAVIK=build-x/tavik ROUNDS=3 bash bench/kovra/page.sh   # an already built program
#
# Needs the Debian packages wrk, nginx-light, php8.2-fpm, php8.2-opcache and php8.2-sqlite3;
# it installs them when they are missing (they are not build or test dependencies).
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
ROUNDS=${ROUNDS:-5}
DURATION=${DURATION:-10s}
SERVER_CPUS=${SERVER_CPUS:-0-3}
CLIENT_CPUS=${CLIENT_CPUS:-4-7}
WORKERS=${WORKERS:-4}
CONNECTIONS=${CONNECTIONS:-64}
BUILD_DIR=${BUILD_DIR:-build-bench}
PAGE=$ROOT/bench/kovra/page
source "$ROOT/bench/web/serve_lib.sh"

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || need+=(nginx-light)
command -v php-fpm8.2 >/dev/null || need+=(php8.2-fpm php8.2-opcache)
php -m 2>/dev/null | grep -qx pdo_sqlite || need+=(php8.2-sqlite3)
if ((${#need[@]})); then
  sudo=""; [[ $(id -u) -ne 0 ]] && sudo=sudo
  $sudo apt-get install -y --no-install-recommends "${need[@]}" >/dev/null
fi

if [[ -z ${TAVIK:-} ]]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$BUILD_DIR" --target tavik >/dev/null
  TAVIK=$BUILD_DIR/tavik
fi
TAVIK=$(realpath "$TAVIK")

bench_workdir


# The two databases, filled with the same rows. The password is made for this run only.
export KOVRA_PASSWORD
KOVRA_PASSWORD=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
mkdir -p "$WORK/app"
cp "$PAGE/main.tavik" "$PAGE/seed.tavik" "$WORK/app/"
(cd "$WORK/app" && "$TAVIK" serve seed.tavik) | sed 's/^/  kovra: /'
php "$PAGE/seed.php" "$WORK/items.sqlite" | sed 's/^/  sqlite: /'

# tavik
TAVIK_PORT=$(free_port)
(cd "$WORK/app" && exec taskset -c "$SERVER_CPUS" "$TAVIK" serve main.tavik --port "$TAVIK_PORT" \
  >"$WORK/tavik.out" 2>"$WORK/tavik.err") &
pids+=("$!")

# php-fpm behind nginx
PHP_PORT=$(free_port)
sed "s|__DB__|$WORK/items.sqlite|" "$PAGE/page.php" >"$WORK/index.php"
chmod 644 "$WORK/items.sqlite"
PHP_FPM_ARGS=(-d extension=pdo -d extension=pdo_sqlite)
start_php_fpm taskset -c "$SERVER_CPUS"

for p in $TAVIK_PORT $PHP_PORT; do wait_up "$p" "/?g=1"; done
# Both answer the same page for the same group.
if ! diff <(curl -s "http://127.0.0.1:$TAVIK_PORT/?g=77") <(curl -s "http://127.0.0.1:$PHP_PORT/?g=77") >"$WORK/diff"; then
  echo "the two pages differ:"; cat "$WORK/diff"; exit 1
fi

names=(tavik php-fpm)
ports=($TAVIK_PORT $PHP_PORT)
declare -A rps p99
run_wrk() {  # port -> "rps p99_ms"
  taskset -c "$CLIENT_CPUS" wrk -t4 -c"$CONNECTIONS" -d"$DURATION" --latency \
    -s "$PAGE/random_group.lua" "http://127.0.0.1:$1/" |
    awk '/Requests\/sec/ {r=$2} / 99%/ {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v*=1000}; p=v} END {print r, p}'
}
echo "round target rps p99_ms"
for round in $(seq "$ROUNDS"); do
  order=("${!names[@]}")
  ((round % 2 == 0)) && order=(1 0)  # alternate which one goes first
  for i in "${order[@]}"; do
    read -r r p < <(run_wrk "${ports[$i]}")
    echo "$round ${names[$i]} $r $p"
    rps[$round,${names[$i]}]=$r; p99[$round,${names[$i]}]=$p
  done
done
echo
line="paired ratios tavik/php-fpm per round:"
for round in $(seq "$ROUNDS"); do
  line+=" $(awk -v a="${rps[$round,tavik]}" -v b="${rps[$round,php-fpm]}" 'BEGIN {printf "%.2f", a/b}')"
done
echo "$line"
