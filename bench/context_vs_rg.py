#!/usr/bin/env python3
"""Warm `qvl context find` beside `rg`, as a person runs them.

Usage: python3 bench/context_vs_rg.py QVL TREE NAME... [-- WORD...]

NAMEs are names of symbols the tree defines (find answers from the symbol
tier); WORDs are words no symbol is named by (find answers by search). For
each, in every round:

  rg     `rg -n -w -F Q .` in the tree, a new process;
  qvl    `qvl context find Q --no-wait` in the tree, a new process;
  mcp    one `context_find` call to a `qvl mcp serve` started once in the
         tree (the time from the request line written to the answer read).

All three run under `taskset -c $CPUS` (default 0-3), the order of rg and
qvl alternating from round to round. Each answer is checked against rg's:
the first file qvl names must be one rg names, and when rg names exactly
one file, that one. Every round prints its figures and ratios; the last
line says whether every ratio of every round is within $GOAL (default 1.5).

Before the rounds each query is asked once with --wait, so the rounds are
warm. The home folder is a temporary one unless $QVL_BENCH_HOME is set.

Environment: ROUNDS (default 5), CPUS, GOAL.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HIT = re.compile(r"^ {2,4}(\S[^:\n]*):(\d+)$", re.M)


def first_path(text):
    m = HIT.search(text)
    return m.group(1) if m else None


def timed(argv, cwd, env):
    start = time.perf_counter_ns()
    p = subprocess.run(argv, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return (time.perf_counter_ns() - start) / 1e6, p.stdout


class Door:
    """`qvl mcp serve`, spoken to one JSON line at a time."""

    def __init__(self, argv, cwd, env):
        self.p = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self.id = 0
        self.ask("initialize", {"protocolVersion": "2025-03-26"})

    def ask(self, method, params):
        self.id += 1
        self.p.stdin.write(json.dumps({"jsonrpc": "2.0", "id": self.id, "method": method, "params": params}) + "\n")
        self.p.stdin.flush()
        while True:
            line = self.p.stdout.readline()
            if not line:
                raise RuntimeError("the door closed")
            msg = json.loads(line)
            if msg.get("id") == self.id:
                return msg

    def find(self, name):
        start = time.perf_counter_ns()
        r = self.ask("tools/call", {"name": "context_find", "arguments": {"name": name}})
        ms = (time.perf_counter_ns() - start) / 1e6
        return ms, r["result"]["content"][0]["text"]

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=30)


def main():
    args = sys.argv[1:]
    if len(args) < 3:
        sys.exit(__doc__)
    qvl = os.path.abspath(args[0])
    tree = os.path.abspath(args[1])
    rest = args[2:]
    names, words = (rest[: rest.index("--")], rest[rest.index("--") + 1:]) if "--" in rest else (rest, [])
    rounds = int(os.environ.get("ROUNDS", "5"))
    cpus = os.environ.get("CPUS", "0-3")
    goal = float(os.environ.get("GOAL", "1.5"))
    home = os.environ.get("QVL_BENCH_HOME") or tempfile.mkdtemp(prefix="qvl-bench-home-")
    env = dict(os.environ, HOME=home)
    pin = ["taskset", "-c", cpus]
    count = 0
    for dirpath, dirnames, files in os.walk(tree):
        dirnames[:] = [d for d in dirnames if d not in (".git", ".quorvel")]
        count += len(files)
    print(f"tree: {tree}: {count} files; cores {cpus}; qvl {qvl}")
    queries = [(q, "find") for q in names] + [(q, "search") for q in words]
    for q, _ in queries:
        subprocess.run([qvl, "context", "find", q, "--wait"], cwd=tree, env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    rg_files = {}
    for q, _ in queries:
        out = subprocess.run(["rg", "-l", "-w", "-F", q, "."], cwd=tree, stdout=subprocess.PIPE, text=True).stdout
        rg_files[q] = {line[2:] if line.startswith("./") else line for line in out.split()}
    door = Door(pin + [qvl, "mcp", "serve"], tree, env)
    for q, _ in queries:
        door.find(q)  # the door's own first call reads the index into memory
    worst = {"qvl": 0.0, "mcp": 0.0}
    failures = []
    for r in range(1, rounds + 1):
        for q, kind in queries:
            rg_argv = pin + ["rg", "-n", "-w", "-F", q, "."]
            qvl_argv = pin + [qvl, "context", "find", q, "--no-wait"]
            if r % 2:
                rg_ms, _ = timed(rg_argv, tree, env)
                qvl_ms, text = timed(qvl_argv, tree, env)
            else:
                qvl_ms, text = timed(qvl_argv, tree, env)
                rg_ms, _ = timed(rg_argv, tree, env)
            mcp_ms, mcp_text = door.find(q)
            verdicts = []
            for who, t in (("qvl", text), ("mcp", mcp_text)):
                got = first_path(t)
                want = rg_files[q]
                ok = got in want and (len(want) != 1 or {got} == want)
                if not ok:
                    failures.append(f"round {r} {kind} {q}: {who} names {got}, rg {sorted(want)[:3]}")
                verdicts.append("same file" if ok else f"{who} DIFFERENT ({got})")
            ratio_q, ratio_m = qvl_ms / rg_ms, mcp_ms / rg_ms
            worst["qvl"] = max(worst["qvl"], ratio_q)
            worst["mcp"] = max(worst["mcp"], ratio_m)
            print(f"round {r}  {kind:6} {q}: rg {rg_ms:.0f} ms, qvl {qvl_ms:.0f} ms ({ratio_q:.2f}x), "
                  f"mcp {mcp_ms:.0f} ms ({ratio_m:.2f}x); {', '.join(sorted(set(verdicts)))}")
    door.close()
    if not os.environ.get("QVL_BENCH_HOME"):
        shutil.rmtree(home, ignore_errors=True)
    for f in failures:
        print("answer differs:", f)
    met = worst["qvl"] <= goal and worst["mcp"] <= goal and not failures
    print(f"worst ratio: qvl {worst['qvl']:.2f}x, mcp {worst['mcp']:.2f}x; goal {goal}x in every round: "
          f"{'met' if met else 'NOT met'}")
    sys.exit(0 if met else 1)


if __name__ == "__main__":
    main()
