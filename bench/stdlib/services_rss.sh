#!/usr/bin/env bash
# Memory of shared services over time: the resident size of tavik while it stores and drops
# services again and again must stay flat.
#  - In one run: rounds of 10,000 services.set/delete of an instance, a closure and an object
#    that holds itself; the script prints its own VmRSS after each round.
#  - Across requests: a served route that does the same, plus services.once of a closure kept in
#    the object it closes over, asked REQUESTS times over one keep-alive connection; the
#    server's VmRSS is read every STEP requests.
# The first rounds warm the allocator; compare the later samples. The machine's load is printed
# beside the figures. Not run by CI.
#
# Usage: bench/stdlib/services_rss.sh build-dir
# Environment: ROUNDS (default 10), REQUESTS (default 20000), STEP (default 2000).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
source "$ROOT/bench/web/serve_lib.sh"
BUILD=$(cd "${1:?usage: services_rss.sh build-dir}" && pwd)
ROUNDS=${ROUNDS:-10}
REQUESTS=${REQUESTS:-20000}
STEP=${STEP:-2000}
bench_workdir

echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"

cat >"$WORK/loop.tavik" <<TAVIK
package main
use out, fs, http_server
dynamic class Box
    \$items = null
end class
func rss()
    for \$line in fs.read("/proc/self/status").split("\n")
        if \$line.starts_with("VmRSS:") then
            return \$line.replace("VmRSS:", "").trim()
        end if
    end for
    return "?"
end func
\$app = new http_server()
\$s = \$app.services
# One object that holds itself: each set stores a copy of the cycle.
\$o = {n: 1}
\$o.me = \$o
\$round = 0
while \$round < $ROUNDS
    \$i = 0
    while \$i < 10000
        \$b = new Box()
        \$b.items = [\$i]
        \$s.set("box", \$b)
        \$s.set("fn", func() return \$i end func)
        \$s.set("cycle", \$o)
        \$s.delete("box")
        \$s.del("fn")
        \$s.delete("cycle")
        \$i = \$i + 1
    end while
    \$round = \$round + 1
    out("one run, after", \$round * 10000, "set/delete:", rss())
end while
TAVIK
(cd "$WORK" && "$BUILD/tavik" serve loop.tavik)

PORT=$(free_port)
cat >"$WORK/app.tavik" <<TAVIK
package main
use http_server
dynamic class Box
    \$items = null
end class
\$app = new http_server({port: $PORT})
func churn(\$req, \$res)
    \$s = \$app.services
    \$b = new Box()
    \$b.items = [1, 2, 3]
    \$s.set("box", \$b)
    \$s.set("fn", func() return \$b end func)
    \$s.delete("box")
    \$s.del("fn")
    \$o = \$s.once("kept", func()
        \$box = {n: 1}
        \$box.f = func() return \$box.n end func
        return \$box
    end func)
    \$res.send("ok " + \$o.f())
end func
\$app.routes.add({"/": churn})
\$app.listen()
TAVIK
(cd "$WORK" && exec "$BUILD/tavik" serve app.tavik >"$WORK/serve.log" 2>&1) &
SERVER=$!
pids+=("$SERVER")
wait_up "$PORT"
python3 - "$PORT" "$REQUESTS" "$STEP" "$SERVER" <<'PY'
import http.client, sys
port, total, step, pid = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
def rss():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return line.split(":", 1)[1].strip()
conn = http.client.HTTPConnection("127.0.0.1", port)
errors = 0
for n in range(1, total + 1):
    conn.request("GET", "/")
    r = conn.getresponse()
    body = r.read()
    if r.status != 200 or body != b"ok 1":
        errors += 1
    if n % step == 0:
        print(f"served, after {n} requests: {rss()} (errors {errors})", flush=True)
PY
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
