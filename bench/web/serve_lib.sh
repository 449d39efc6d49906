# Sourced by the serving benchmarks: a work directory with the servers they start, free ports,
# waiting for a server, and PHP 8.2 under php-fpm behind nginx.

# Makes $WORK and the array `pids`; on exit every pid in it is killed and $WORK removed.
bench_workdir() {
  WORK=$(mktemp -d)
  pids=()
  trap bench_cleanup EXIT
}
bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}

# The processor ticks (user + system) used so far by a process and all its descendants.
tree_ticks() {
  local total=0 p
  for p in "$@"; do
    [[ -r /proc/$p/stat ]] && total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat")))
    local kids
    kids=$(pgrep -P "$p" | tr '\n' ' ')
    [[ -n $kids ]] && total=$((total + $(tree_ticks $kids)))
  done
  echo "$total"
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# wait_up PORT [PATH]: until the server answers PATH (default /), at most 10 s.
wait_up() { for _ in $(seq 100); do curl -sf "http://127.0.0.1:$1${2:-/}" >/dev/null && return 0; sleep 0.1; done; echo "no answer on :$1"; exit 1; }

# Starts PHP 8.2 under php-fpm behind nginx on 127.0.0.1:$PHP_PORT, tuned as its users tune it:
# pm=static with PHP_CHILDREN children (default 12: a child waits on nginx and the socket for much
# of a request, so one child per core leaves cores idle), opcache on without timestamp checks,
# JIT off (the default: these pages build text), nginx with $WORKERS workers and keep-alive to
# the client. Serves
# $WORK/index.php, each process under
# the command prefix given as arguments (e.g. taskset -c 0-3). Extra php-fpm options come from
# the array PHP_FPM_ARGS, environment variables for the scripts ("NAME=value") from PHP_ENV. The
# started pids are added to the caller's array `pids` and kept in FPM_PID and NGINX_PID.
start_php_fpm() {
  cat >"$WORK/fpm.conf" <<CONF
[global]
pid = $WORK/fpm.pid
error_log = $WORK/fpm.log
daemonize = no
[bench]
listen = $WORK/fpm.sock
pm = static
pm.max_children = ${PHP_CHILDREN:-12}
php_admin_value[opcache.enable] = 1
php_admin_value[opcache.validate_timestamps] = 0
php_admin_value[realpath_cache_ttl] = 600
CONF
  if [[ $(id -u) -eq 0 ]]; then
    printf 'user = nobody\ngroup = nogroup\nlisten.owner = nobody\n' >>"$WORK/fpm.conf"
  fi
  local kv
  for kv in ${PHP_ENV[@]+"${PHP_ENV[@]}"}; do printf 'env[%s] = %s\n' "${kv%%=*}" "${kv#*=}" >>"$WORK/fpm.conf"; done
  "$@" php-fpm8.2 -n -d zend_extension=opcache -d opcache.enable=1 ${PHP_FPM_ARGS[@]+"${PHP_FPM_ARGS[@]}"} \
    -y "$WORK/fpm.conf" -R &
  FPM_PID=$!
  pids+=("$FPM_PID")
  chmod 755 "$WORK"; chmod 644 "$WORK/index.php"
  cat >"$WORK/nginx.conf" <<CONF
worker_processes $WORKERS;
daemon off;
pid $WORK/nginx.pid;
error_log $WORK/nginx.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $WORK; proxy_temp_path $WORK; fastcgi_temp_path $WORK;
  uwsgi_temp_path $WORK; scgi_temp_path $WORK;
  server {
    listen 127.0.0.1:$PHP_PORT;
    location / {
      include /etc/nginx/fastcgi_params;
      fastcgi_param SCRIPT_FILENAME $WORK/index.php;
      fastcgi_pass unix:$WORK/fpm.sock;
    }
  }
}
CONF
  "$@" nginx -c "$WORK/nginx.conf" &
  NGINX_PID=$!
  pids+=("$NGINX_PID")
}

# Sets TAVIK to the binary to measure: the one given in TAVIK, else tavik built in Release in
# $BUILD_DIR (default build-bench).
bench_tavik() {
  if [[ -n ${TAVIK:-} ]]; then
    TAVIK=$(realpath "$TAVIK")
  else
    local dir=${BUILD_DIR:-build-bench}
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$dir" -j4 --target tavik >/dev/null
    TAVIK=$PWD/$dir/tavik
  fi
}

# seed_notes DIR COUNT TAVIK: a copy of the notes example in DIR, with a fresh password and
# COUNT notes put in by TAVIK.
seed_notes() {
  mkdir -p "$1"
  cp "$BENCH"/notes/app/*.tavik "$1/"
  printf 'KOVRA_PASSWORD=%s\n' "$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')" >"$1/.env"
  sed "s/note_count/$2/" "$BENCH/notes/seed.tavik" >"$1/seed.tavik"
  (cd "$1" && "$3" serve seed.tavik >/dev/null 2>"$1/seed.err") || { cat "$1/seed.err"; exit 1; }
}

# calls of the functions named on the command line, summed over every caller in a dump
count_calls() {
  python3 - "$@" <<'PY'
import re, sys
path, names = sys.argv[1], set(sys.argv[2:])
ids, total, current = {}, {n: 0 for n in names}, None
for line in open(path, errors="replace"):
    if line.startswith(("fn=", "cfn=")):
        m = re.match(r"c?fn=\((\d+)\)(?: (.*))?", line.rstrip("\n"))
        if m.group(2) is not None:
            ids[m.group(1)] = m.group(2)
        # a name is given once, on whichever line comes first; only calls count
        current = ids.get(m.group(1)) if line.startswith("cfn=") else None
    elif line.startswith("calls=") and current in names:
        total[current] += int(line.split("=")[1].split()[0])
        current = None
print(" ".join(str(total[n]) for n in sorted(names)))
PY
}

# callgrind_bins USAGE TAVIK...: the binaries' absolute paths in `bins`, and OUT made (default:
# the work directory, removed at exit); with no binary, prints USAGE and exits.
callgrind_bins() {
  local usage=$1
  shift
  OUT=${OUT:-$WORK}
  mkdir -p "$OUT"
  bins=()
  for b in "$@"; do bins+=("$(realpath "$b")"); done
  ((${#bins[@]})) || { echo "usage: $usage TAVIK..."; exit 1; }
}

# callgrind_header TEXT: the load, what is measured, and the columns' heads.
callgrind_header() {
  echo "load average $(cut -d' ' -f1-3 /proc/loadavg); $1"
  printf '%-40s %12s %10s %10s\n' binary Ir/req malloc/req new/req
}

# One line of callgrind counts per request: serves `dir` (its main.tavik) with `bin` under
# callgrind, WARM requests of URL_PATH (default /) first, then counts REQS of them, one after another, into
# $OUT/callgrind.<i>.out.*; prints instructions, malloc and operator new per request.
callgrind_per_request() {
  local i=$1 bin=$2 dir=$3 port out vpid dump ir nmalloc nnew
  port=$(free_port)
  out=$OUT/callgrind.$i.out
  (cd "$dir" && exec valgrind -q --tool=callgrind --callgrind-out-file="$out" \
    "$bin" serve main.tavik --port "$port" >/dev/null 2>"$dir/err") &
  vpid=$!
  pids+=("$vpid")
  for _ in $(seq 300); do curl -sf "http://127.0.0.1:$port/" >/dev/null && break; sleep 0.2; done
  for _ in $(seq "$WARM"); do curl -sf "http://127.0.0.1:$port${URL_PATH:-/}" >/dev/null; done
  callgrind_control -z "$vpid" >/dev/null
  for _ in $(seq "$REQS"); do curl -sf "http://127.0.0.1:$port${URL_PATH:-/}" >/dev/null; done
  callgrind_control -d "$vpid" >/dev/null
  sleep 1
  dump=$(ls -t "$out".* 2>/dev/null | head -1)
  kill "$vpid"; wait "$vpid" 2>/dev/null || true
  ir=$(awk '/^totals:|^summary:/ {print $2; exit}' "$dump")
  read -r nmalloc nnew < <(count_calls "$dump" malloc "operator new(unsigned long)")
  printf '%-40s %12.0f %10.1f %10.1f\n' "$bin" "$(bc -l <<<"$ir / $REQS")" \
    "$(bc -l <<<"$nmalloc / $REQS")" "$(bc -l <<<"$nnew / $REQS")"
  echo "  dump: $dump"
}
