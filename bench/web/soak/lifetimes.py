#!/usr/bin/env python3
"""How long the blocks of each allocation site live, from a heaptrack recording.

    python3 bench/web/soak/lifetimes.py OUT/attach.zst [frames]

For each call site (its innermost `frames` tavik:: and kovra:: functions, 4 by default): the
mean bytes live, the allocations per second and their mean lifetime, by Little's law (mean
count live over allocation rate). A render's own blocks live about as long as a render; blocks
that outlive renders by far, yet are made again and again, are the ones that scatter the heap.
heaptrack slows the server down, so lifetimes read longer than they are; compare them with each
other. Record with HEAPTRACK_FROM=N bash bench/web/soak/memory.sh.
"""
import collections
import subprocess
import sys


def main():
    path = sys.argv[1]
    depth = int(sys.argv[2]) if len(sys.argv) > 2 else 4
    strings, ips, traces, infos = [""], [None], [None], [None]
    live = collections.Counter()  # allocation info -> blocks live now
    area = collections.Counter()  # allocation info -> blocks live times milliseconds
    since = {}  # allocation info -> time of its last change
    made = collections.Counter()
    now, first = 0, None
    stream = subprocess.Popen(["zstd", "-dc", path], stdout=subprocess.PIPE, text=True).stdout
    for line in stream:
        kind, rest = line[0], line[2:].rstrip("\n")
        if kind in "+-":
            k = int(rest, 16)
            area[k] += live[k] * (now - since.get(k, now))
            since[k] = now
            if kind == "+":
                live[k] += 1
                made[k] += 1
            else:
                live[k] -= 1
        elif kind == "c":
            now = int(rest, 16)
            first = now if first is None else first
        elif kind == "s":
            strings.append(rest.split(" ", 1)[1] if " " in rest else "")
        elif kind == "i":
            ips.append(rest.split())
        elif kind == "t":
            ip, parent = rest.split()[:2]
            traces.append((int(ip, 16), int(parent, 16)))
        elif kind == "a":
            size, trace = rest.split()[:2]
            infos.append((int(size, 16), int(trace, 16)))
    for k in live:
        area[k] += live[k] * (now - since.get(k, now))
    seconds = max(now - (first or 0), 1) / 1000

    def site(trace):
        names = []
        while trace and len(names) < 60:
            ip, trace = traces[trace]
            fields = ips[ip]
            # "addr module function file line ...": the function's string index, when resolved
            if len(fields) > 2 and int(fields[2], 16) < len(strings):
                names.append(strings[int(fields[2], 16)])
        ours = [n.split("(")[0] for n in names
                if ("tavik::" in n or "kovra::" in n) and "operator new" not in n]
        return " < ".join(ours[:depth])

    sites = collections.defaultdict(lambda: [0, 0.0, 0.0])  # made, block-seconds, byte-seconds
    for k in range(1, len(infos)):
        if made[k]:
            size, trace = infos[k]
            s = sites[site(trace)]
            s[0] += made[k]
            s[1] += area[k] / 1000
            s[2] += area[k] / 1000 * size
    print(f"{seconds:.0f} s recorded")
    print(f"{'live KiB':>9} {'made/s':>9} {'lifetime ms':>12}  site")
    for name, (n, blocks, byts) in sorted(sites.items(), key=lambda kv: -kv[1][2])[:40]:
        print(f"{byts / seconds / 1024:9.1f} {n / seconds:9.0f} {blocks / n * 1000:12.1f}  {name[:200]}")


if __name__ == "__main__":
    main()
