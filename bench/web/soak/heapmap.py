#!/usr/bin/env python3
"""Which of a process's resident malloc pages hold what, from its glibc heaps (x86-64 glibc 2.36).

    python3 bench/web/soak/heapmap.py PID > now.txt     # stops the process for a moment
    python3 bench/web/soak/heapmap.py --diff then.txt now.txt
    python3 bench/web/soak/heapmap.py PID --holders 4112   # also: what holds chunks of 4112 bytes

Walks the chunks of the main heap and of every thread arena (read from /proc/PID/mem, resident
pages only), and prints per heap its resident and in-use bytes; the resident pages by how full
of in-use chunks they are; the resident bytes by chunk size (a page shared among its chunks by
their bytes on it); and the in-use chunks by size and count. "In use" is malloc's view: blocks
kept in the threads' own free lists (src/alloc_cache.cpp) and glibc's tcache count as in use.
--diff sets two such reports side by side: what grew in use between them, size by size. A
growth in use is held memory (a cache filling, a table growing); resident growth beyond it is
scatter. Memory.sh takes reports with HEAPMAP_AT.
--holders follows the pointers between chunks in use back from the chunks of the given sizes to
the first large chunk that holds them (an array, a table), named by its class where its first
word is a vtable (a shared pointer's control block names what it holds): which structure keeps
the page buffers (4112 bytes) alive, say. A word that merely looks like a pointer counts too, so
small counts are hints; large ones are not chance.
"""
import bisect
import collections
import os
import re
import shutil
import signal
import subprocess
import struct
import sys

PAGE = 4096
HEAP_MAX = 64 << 20  # a thread arena's heap is aligned to its maximum size
HEAP_INFO = 48  # sizeof(heap_info)
MALLOC_STATE = 2200  # sizeof(struct malloc_state), after the first heap_info of an arena


def report(pid):
    maps = []
    exe = os.readlink(f"/proc/{pid}/exe")
    loaded = None  # the executable's path and load address
    for line in open(f"/proc/{pid}/maps"):
        f = line.split()
        lo, hi = (int(x, 16) for x in f[0].split("-"))
        maps.append((lo, hi, f[1], f[5] if len(f) > 5 else ""))
        if len(f) > 5 and f[5] == exe and int(f[2], 16) == 0 and loaded is None:
            loaded = (exe, lo)
    mem = open(f"/proc/{pid}/mem", "rb", buffering=0)
    pagemap = open(f"/proc/{pid}/pagemap", "rb", buffering=0)
    try:  # root only: without it, a page read but never written counts as resident
        kflags = open("/proc/kpageflags", "rb", buffering=0)
    except OSError:
        kflags = None

    def read(addr, n):
        mem.seek(addr)
        return mem.read(n)

    def resident(lo, hi):
        pagemap.seek(lo // PAGE * 8)
        out = []
        for (v,) in struct.iter_unpack("<Q", pagemap.read((hi - lo) // PAGE * 8)):
            r = v >> 63
            if r and kflags:  # the shared zero page: read, never written
                kflags.seek((v & ((1 << 55) - 1)) * 8)
                r = not (struct.unpack("<Q", kflags.read(8))[0] >> 24) & 1
            out.append(bool(r))
        return out

    heaps = []
    for lo, hi, perm, path in maps:
        if path == "[heap]":
            heaps.append((lo, hi, lo, "main heap"))
        elif perm.startswith("rw") and path == "" and lo % HEAP_MAX == 0:
            arena, _, size = struct.unpack("<QQQ", read(lo, 24))
            if 0 < size <= HEAP_MAX:
                first = lo + HEAP_INFO + (MALLOC_STATE if arena == lo + HEAP_INFO else 0)
                first += -(first + 16) % 16
                heaps.append((lo, lo + size, first, f"arena heap {lo:#x}"))
    fill = collections.Counter()
    by_class = collections.Counter()
    counts = collections.Counter()
    total = collections.Counter()
    inuse = []  # (address, size, the heap's bytes, the heap's start) of every chunk in use
    for lo, hi, first, name in heaps:
        res = resident(lo, hi)
        data = bytearray(hi - lo)
        i = 0
        while i < len(res):  # reading a page never written would map the zero page in
            if not res[i]:
                i += 1
                continue
            j = i
            while j < len(res) and res[j]:
                j += 1
            data[i * PAGE:j * PAGE] = read(lo + i * PAGE, (j - i) * PAGE)
            i = j
        chunks, p = [], first
        while p + 16 <= hi:
            size = struct.unpack_from("<Q", data, p - lo + 8)[0] & ~7
            if size < 32 or p + size > hi:
                break
            chunks.append((p, size))
            p += size
        on_page = collections.defaultdict(list)
        used = 0
        for k, (p, size) in enumerate(chunks[:-1]):  # the last is the top
            if not struct.unpack_from("<Q", data, chunks[k + 1][0] - lo + 8)[0] & 1:
                continue  # the next chunk's PREV_INUSE bit
            used += size
            counts[size] += 1
            inuse.append((p, size, data, lo))
            for pg in range(p // PAGE, (p + size - 1) // PAGE + 1):
                on_page[pg].append((min(p + size, pg * PAGE + PAGE) - max(p, pg * PAGE), size))
        top_res = 0
        if chunks:
            tp, tsize = chunks[-1]
            top_res = sum(res[(q - lo) // PAGE] for q in range(-(-tp // PAGE) * PAGE, tp + tsize, PAGE))
        for i, r in enumerate(res):
            if not r:
                continue
            held = on_page.get(lo // PAGE + i, [])
            live = sum(n for n, _ in held)
            fill[min(4 * live // PAGE, 3)] += 1
            for n, size in held:
                by_class[1 << (size - 1).bit_length()] += PAGE * n / live
            if not held:
                by_class[0] += PAGE
        walked = chunks and chunks[-1][0] + chunks[-1][1] == hi
        print(f"{name:28s} span {(hi - lo) >> 10:7d} KiB, resident {sum(res) * 4:6d} KiB, in use "
              f"{used >> 10:6d} KiB, top resident {top_res * 4:5d} KiB{'' if walked else ', WALK STOPPED'}")
        total["resident"] += sum(res) * 4
        total["in use"] += used >> 10
        total["top resident"] += top_res * 4
    print("total KiB: " + ", ".join(f"{k} {v}" for k, v in total.items()))
    print("resident pages by fill: " + ", ".join(
        f"{label} {fill[i]}" for i, label in enumerate(["<25%", "<50%", "<75%", ">=75%"])))
    print("resident KiB by chunk size (up to):")
    for c in sorted(by_class):
        print(f"  {'no chunk in use' if c == 0 else c:>15}: {by_class[c] / 1024:8.1f}")
    print("chunks in use (size x count):")
    for size, n in sorted(counts.items(), key=lambda kv: -kv[0] * kv[1])[:40]:
        print(f"  {size:9d} x {n:6d} = {size * n / 1024:8.1f} KiB")
    return inuse, loaded


def holders(inuse, sizes, exe, depth=4, container=512):
    """For the chunks of each size in `sizes`: which chunks hold them, through small chunks (a
    shared pointer's control block, a wrapper) up to the first chunk of `container` bytes or
    more (an array, a table). Prints the held chunks by the containers' sizes: "327696" alone is
    one container of that size; "-" is held from outside the heap only (a stack, a global)."""
    inuse.sort()
    starts = [c[0] for c in inuse]
    by_start = {c[0]: c for c in inuse}
    held_by = collections.defaultdict(set)  # chunk -> chunks holding a pointer into it
    for p, size, data, lo in inuse:
        base = p + 16 - lo
        for (v,) in struct.iter_unpack("<Q", data[base:base + (size - 16) // 8 * 8]):
            if v < starts[0] or v > starts[-1] + (1 << 26):
                continue
            k = bisect.bisect_right(starts, v) - 1
            if k >= 0 and starts[k] + 16 <= v < starts[k] + inuse[k][1] and starts[k] != p:
                held_by[starts[k]].add(p)

    # A chunk whose first word is a vtable's address holds an object of that class (a shared
    # pointer's control block names what it holds): named so where the executable has symbols.
    vtables = []
    if exe and shutil.which("nm"):  # binutils; without it chunks go by their sizes only
        nm = subprocess.run(["nm", "-C", "--defined-only", exe[0]], capture_output=True, text=True)
        for line in nm.stdout.splitlines():
            f = line.split(" ", 2)
            if len(f) == 3 and f[2].startswith("vtable for "):
                vtables.append((int(f[0], 16) + 16 + exe[1], f[2][11:]))
    vtables.sort()
    vaddr = [v[0] for v in vtables]

    def name(c):
        p, size, data, lo = by_start[c]
        (v,) = struct.unpack_from("<Q", data, p + 16 - lo)
        k = bisect.bisect_left(vaddr, v)
        if k < len(vaddr) and vaddr[k] == v:
            return f"{size}({vtables[k][1][:160]})"
        return str(size)

    def tops(c, level, seen):
        out = set()
        for h in held_by.get(c, ()):
            if h in seen:
                continue
            hsize = by_start[h][1]
            if hsize >= container or level == depth:
                out.add(name(h))
            else:
                out |= tops(h, level + 1, seen | {h})
        return out

    for size in sizes:
        kinds, each = collections.Counter(), collections.Counter()
        for c in (c for c in inuse if c[1] == size):
            t = sorted(tops(c[0], 1, {c[0]}))
            kinds[" + ".join(str(s) for s in t) or "-"] += 1
            each.update(t or ["-"])
        print(f"chunks of {size} bytes ({sum(kinds.values())}) by their holders' sizes:")
        for k, n in kinds.most_common(20):
            print(f"  {n:6d}  {k}")
        print(f"  reached from each size: " + ", ".join(f"{k} {n}" for k, n in each.most_common(12)))


def load(path):
    text = open(path).read()
    counts = {int(a): int(b) for a, b in re.findall(r"^\s+(\d+) x\s+(\d+) =", text, re.M)}
    return re.search(r"^total KiB: .*$", text, re.M).group(0), counts


def diff(a_path, b_path):
    (a_total, a), (b_total, b) = load(a_path), load(b_path)
    print(f"{a_path}: {a_total}\n{b_path}: {b_total}")
    print("in use, size by size (the 40 largest sizes of each report):")
    for size in sorted(set(a) | set(b), key=lambda s: -abs(b.get(s, 0) - a.get(s, 0)) * s)[:20]:
        grew = (b.get(size, 0) - a.get(size, 0)) * size / 1024
        print(f"  {size:9d}: {a.get(size, 0):6d} -> {b.get(size, 0):6d} ({grew:+8.1f} KiB)")


def main():
    if sys.argv[1] == "--diff":
        diff(sys.argv[2], sys.argv[3])
        return
    pid = int(sys.argv[1])
    holders_of = [int(x) for x in sys.argv[3].split(",")] if sys.argv[2:3] == ["--holders"] else []
    os.kill(pid, signal.SIGSTOP)  # a still picture
    try:
        inuse, exe = report(pid)
    finally:
        os.kill(pid, signal.SIGCONT)
    if holders_of:
        holders(inuse, holders_of, exe)


if __name__ == "__main__":
    main()
