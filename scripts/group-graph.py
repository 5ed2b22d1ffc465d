#!/usr/bin/env python3
"""Print the include graph between the groups under runner/internal.

Reads the #include lines of the library code (tests, fuzz targets, benchmarks
and test support left out) and the DEPS of each package, then prints the
edges between groups with their counts, the strongly connected parts, and
with -v the files behind each edge that lies in a cycle.

  scripts/group-graph.py            # edges and cycles
  scripts/group-graph.py -v         # also the files behind the cycle edges
  scripts/group-graph.py -e git:core  # files behind one edge
"""
import os, re, sys, collections

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BASE = os.path.join(ROOT, 'runner', 'internal')
INC = re.compile(r'^#include "runner/internal/([^/"]+)/')

def is_test(rel):
    name = os.path.basename(rel)
    return (name.endswith('_test.cpp') or name.endswith('_test.hpp') or
            name == 'test_support.hpp' or '/fuzz/' in rel
            or name.endswith('_bench.cpp'))

def group_of(rel):
    return rel.split('/', 1)[0]

def read():
    edges = collections.defaultdict(list)  # (a,b) -> [file:line]
    for dp, dns, fns in os.walk(BASE):
        for fn in fns:
            if not fn.endswith(('.cpp', '.hpp')):
                continue
            path = os.path.join(dp, fn)
            rel = os.path.relpath(path, BASE)
            if is_test(rel):
                continue
            g = group_of(rel)
            with open(path, errors='replace') as f:
                for i, line in enumerate(f, 1):
                    m = INC.match(line)
                    if m and m.group(1) != g:
                        edges[(g, m.group(1))].append('%s:%d %s' % (rel, i, line.strip()[10:]))
    return edges

def sccs(nodes, adj):
    index = {}; low = {}; st = []; on = set(); out = []; c = [0]
    sys.setrecursionlimit(10000)
    def visit(v):
        index[v] = low[v] = c[0]; c[0] += 1; st.append(v); on.add(v)
        for w in adj[v]:
            if w not in index:
                visit(w); low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = st.pop(); on.discard(w); comp.append(w)
                if w == v: break
            out.append(comp)
    for v in sorted(nodes):
        if v not in index: visit(v)
    return out

def main():
    edges = read()
    if len(sys.argv) > 2 and sys.argv[1] == '-e':
        a, b = sys.argv[2].split(':')
        for s in edges.get((a, b), []): print(s)
        return
    nodes = set(os.listdir(BASE))
    nodes = {n for n in nodes if os.path.isdir(os.path.join(BASE, n))}
    adj = collections.defaultdict(set)
    for (a, b) in edges: adj[a].add(b)
    comps = sccs(nodes, adj)
    big = [sorted(c) for c in comps if len(c) > 1]
    where = {}
    for i, c in enumerate(big):
        for n in c: where[n] = i
    for (a, b), fs in sorted(edges.items()):
        mark = ' *' if a in where and where.get(a) == where.get(b) else ''
        print('%-12s -> %-12s %4d%s' % (a, b, len(fs), mark))
    print()
    if not big:
        # a topological order, bottom first
        order = [c[0] for c in comps]  # Tarjan gives reverse topological order
        print('acyclic; an order bottom first:', ' '.join(order))
    for c in big:
        print('cycle part (%d groups): %s' % (len(c), ' '.join(c)))
    if '-v' in sys.argv:
        for (a, b), fs in sorted(edges.items()):
            if a in where and where.get(a) == where.get(b):
                print('\n== %s -> %s' % (a, b))
                for s in fs: print('  ' + s)

main()
