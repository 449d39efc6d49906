#!/usr/bin/env python3
"""Kovra through a script beside SQLite through PHP's PDO and Python's sqlite3.

Runs workload.tavik, workload.php and workload.py on the same rows, each in a fresh directory,
pinned to one core; the three alternate within each round (who goes first rotates), every
phase's answer must be the same in all three, and each round gives a ratio per phase (tavik's
time over PHP's, over Python's). Prints the medians of those ratios per row count, the files'
sizes after each program closed its database, and the machine's load before and after.

  python3 bench/kovra/script/compare.py --tavik build-bench/tavik --rows 100000,1000000

Modes: `full` runs every phase on rows inserted in a scrambled order; `in_order` and `scrambled`
only insert, for the files' sizes. Peers: PHP 8.2 with PDO SQLite and Python's sqlite3, both
SQLite 3.40 in WAL mode with synchronous=FULL and a 16 MiB page cache (Kovra's own cache is
left at its default). Needs the Debian packages php8.2-cli and php8.2-sqlite3 (not build or
test dependencies).
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = ("tavik", "php", "python")


def run(peer, args, rows, mode, work):
    os.makedirs(work)
    env = dict(os.environ, ROWS=str(rows), MODE=mode)
    if peer == "tavik":
        db = os.path.join(work, "bench.kovc")
        env["KOVRA_PASSWORD"] = "bench-" + os.urandom(8).hex()
        shutil.copy(os.path.join(HERE, "workload.tavik"), work)
        cmd = [args.tavik, "serve", "workload.tavik"]
    else:
        db = os.path.join(work, "bench.sqlite")
        cmd = ["php", os.path.join(HERE, "workload.php")] if peer == "php" else \
              [sys.executable, os.path.join(HERE, "workload.py")]
    env["DB"] = db
    cmd = ["taskset", "-c", args.cpu] + cmd
    p = subprocess.run(cmd, cwd=work, env=env, capture_output=True, text=True)
    phases = {}
    for line in p.stdout.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1].isdigit():
            phases[parts[0]] = (int(parts[1]), parts[2])
    if p.returncode != 0 or "insert" not in phases:
        raise RuntimeError("%s failed (%d): %s %s" % (peer, p.returncode, p.stdout[-500:],
                                                      p.stderr[-2000:]))
    files = {}
    if os.path.isdir(db):
        for root, _, names in os.walk(db):
            for name in names:
                path = os.path.join(root, name)
                files[os.path.relpath(path, db)] = os.path.getsize(path)
    else:
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(db + suffix):
                files[os.path.basename(db) + suffix] = os.path.getsize(db + suffix)
    shutil.rmtree(work)
    return phases, files


def uptime():
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tavik", required=True)
    ap.add_argument("--rows", default="100000")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--cpu", default="2")
    ap.add_argument("--modes", default="full,in_order,scrambled")
    args = ap.parse_args()
    args.tavik = os.path.abspath(args.tavik)
    base = tempfile.mkdtemp(prefix="kovra-script-", dir=os.environ.get("TMPDIR"))
    print("load before:", uptime())
    errors = 0
    for rows in [int(r) for r in args.rows.split(",")]:
        for mode in args.modes.split(","):
            ratios = {}   # (phase, peer) -> per-round ratios
            times = {}    # (phase, peer) -> ms
            sizes = {}    # peer -> per-round total bytes
            last_files = {}
            for rnd in range(args.rounds):
                order = PEERS[rnd % 3:] + PEERS[:rnd % 3]
                got = {}
                try:
                    for peer in order:
                        work = os.path.join(base, "%s-%d-%s-%d" % (mode, rows, peer, rnd))
                        got[peer] = run(peer, args, rows, mode, work)
                except RuntimeError as e:
                    errors += 1
                    print("round %d: %s" % (rnd, e), file=sys.stderr)
                    continue
                for phase, (ms, answer) in got["tavik"][0].items():
                    for peer in PEERS:
                        other = got[peer][0].get(phase)
                        if other is None or other[1] != answer:
                            errors += 1
                            print("round %d %s: %s answered %s, tavik %s" %
                                  (rnd, phase, peer, other and other[1], answer), file=sys.stderr)
                        times.setdefault((phase, peer), []).append(other[0] if other else 0)
                    for peer in PEERS[1:]:
                        ms_peer = max(got[peer][0][phase][0], 1)
                        ratios.setdefault((phase, peer), []).append(max(ms, 1) / ms_peer)
                for peer in PEERS:
                    sizes.setdefault(peer, []).append(sum(got[peer][1].values()))
                    last_files[peer] = got[peer][1]
            print("\n%d rows, %s (%d rounds): median ms tavik / php / python; median ratios" %
                  (rows, mode, len(sizes.get("tavik", []))))
            print("%-11s %9s %9s %9s %10s %10s" %
                  ("phase", "tavik", "php", "python", "t/php", "t/python"))
            for phase in [p for p, peer in ratios if peer == "php"]:
                print("%-11s %9d %9d %9d %10.2f %10.2f" % (
                    phase, *(statistics.median(times[(phase, peer)]) for peer in PEERS),
                    statistics.median(ratios[(phase, "php")]),
                    statistics.median(ratios[(phase, "python")])))
            if sizes:
                t, s = statistics.median(sizes["tavik"]), statistics.median(sizes["php"])
                print("files after close: tavik %d, sqlite %d (php) %d (python), ratio %.2f" %
                      (t, s, statistics.median(sizes["python"]), t / s))
                print("  kovra:", ", ".join("%s %d" % kv for kv in sorted(last_files["tavik"].items())))
    shutil.rmtree(base, ignore_errors=True)
    print("\nload after:", uptime())
    print("errors:", errors)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
