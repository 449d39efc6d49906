#!/usr/bin/env python3
"""Prints which package includes which, from the #include lines of the sources, and the cycles.

A package is a folder under src/ or kovra/. An edge A -> B means a non-test file of A includes a
header of B. A cycle means some package reaches up into one that depends on it; the script exits
1 when it finds one, so it can guard the layering.

Usage: scripts/package-graph.py [--tests] [--dot]
  --tests  count test files (*_test.cpp, *_testing.h) too
  --dot    print the graph in Graphviz dot instead of text
"""
import argparse
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def packages():
    found = {}
    for top in ("src", "kovra"):
        base = os.path.join(ROOT, top)
        for name in sorted(os.listdir(base)):
            if os.path.isdir(os.path.join(base, name)):
                found[f"{top}/{name}"] = os.path.join(base, name)
    return found


def package_of_include(path, known):
    """Maps an include path to the package it names, or None for a third-party header."""
    parts = path.split("/")
    if parts[0] == "kovra" and len(parts) > 2 and f"kovra/{parts[1]}" in known:
        return f"kovra/{parts[1]}"
    if len(parts) > 1 and f"src/{parts[0]}" in known:
        return f"src/{parts[0]}"
    return None


def is_test(name):
    return name.endswith("_test.cpp") or name.endswith("_testing.h") or "_testing" in name


def edges(known, with_tests):
    graph = {p: {} for p in known}
    for pkg, folder in known.items():
        for dirpath, _, files in os.walk(folder):
            for f in files:
                if not f.endswith((".h", ".cpp")) or (not with_tests and is_test(f)):
                    continue
                with open(os.path.join(dirpath, f), encoding="utf-8", errors="replace") as fh:
                    for inc in INCLUDE.findall(fh.read()):
                        dep = package_of_include(inc, known)
                        if dep and dep != pkg:
                            where = os.path.relpath(os.path.join(dirpath, f), ROOT)
                            graph[pkg].setdefault(dep, where)
    return graph


def cycles(graph):
    """Strongly connected components of more than one package (Tarjan)."""
    index, low, stack, on, out, n = {}, {}, [], set(), [], [0]

    def visit(v):
        index[v] = low[v] = n[0]
        n[0] += 1
        stack.append(v)
        on.add(v)
        for w in graph[v]:
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                out.append(sorted(comp))

    sys.setrecursionlimit(10000)
    for v in graph:
        if v not in index:
            visit(v)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tests", action="store_true")
    ap.add_argument("--dot", action="store_true")
    args = ap.parse_args()
    known = packages()
    graph = edges(known, args.tests)
    if args.dot:
        print("digraph packages {")
        for a in graph:
            for b in sorted(graph[a]):
                print(f'  "{a}" -> "{b}";')
        print("}")
    else:
        for a in graph:
            print(f"{a}: {' '.join(sorted(graph[a])) or '-'}")
    found = cycles(graph)
    for comp in found:
        print("cycle: " + " <-> ".join(comp), file=sys.stderr)
        for a in comp:
            for b in comp:
                if b in graph[a]:
                    print(f"  {a} -> {b} (e.g. {graph[a][b]})", file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
