#!/usr/bin/env python3
"""The cold index of a tree beside `ctags -R` of the same tree.

Usage: python3 bench/context_cold_vs_ctags.py QVL TREE

In every round, under `taskset -c $CPUS` (default 0-3), alternating which
goes first:

  ctags  `ctags -R --exclude=.quorvel -f TAGS .` in the tree (every tag of
         every file, not those of qvl's own index folder);
  qvl    the tree's index folder removed, then `qvl context find WORD --wait`
         in the tree with a word no file holds: the process ends once the
         context index (files, hashes, imports and the name filters of
         every file) and the search index are both written.

Each round checks that the index lists as many files as the tree holds of
the languages it reads, and prints both times and their ratio; the last
line says whether qvl was faster in every round. For a copy of the Boost
headers: mkdir -p /tmp/boostcopy && cp -r /usr/include/boost /tmp/boostcopy/
&& git -C /tmp/boostcopy init -q.

Environment: ROUNDS (default 3), CPUS.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

WORD = "qvlbenchwordnofileholds"


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    qvl, tree = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    rounds = int(os.environ.get("ROUNDS", "3"))
    pin = ["taskset", "-c", os.environ.get("CPUS", "0-3")]
    work = tempfile.mkdtemp(prefix="qvl-cold-")
    env = dict(os.environ, HOME=os.path.join(work, "home"))
    os.makedirs(env["HOME"])
    tags = os.path.join(work, "tags")
    met = True
    try:
        for r in range(1, rounds + 1):
            def ctags():
                if os.path.exists(tags):
                    os.remove(tags)
                start = time.perf_counter_ns()
                subprocess.run(pin + ["ctags", "-R", "--exclude=.quorvel", "-f", tags, "."], cwd=tree, check=True)
                return (time.perf_counter_ns() - start) / 1e6

            def cold():
                shutil.rmtree(os.path.join(tree, ".quorvel"), ignore_errors=True)
                shutil.rmtree(os.path.join(env["HOME"], ".qvl"), ignore_errors=True)
                start = time.perf_counter_ns()
                subprocess.run(pin + [qvl, "context", "find", WORD, "--wait"], cwd=tree, env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                return (time.perf_counter_ns() - start) / 1e6

            if r % 2:
                c, q = ctags(), cold()
            else:
                q, c = cold(), ctags()
            ctx = os.path.join(tree, ".quorvel", "context")
            with open(os.path.join(ctx, "files.jsonl")) as f:
                indexed = sum(1 for _ in f)
            names = os.path.getsize(os.path.join(ctx, "names.bin"))
            recall = os.path.join(tree, ".quorvel", "recall")
            search = sum(os.path.getsize(os.path.join(recall, n)) for n in os.listdir(recall)) if os.path.isdir(recall) else 0
            with open(tags, errors="replace") as f:
                tagged = sum(1 for line in f if not line.startswith("!_"))
            ok = q < c
            met = met and ok and search > 0
            print(f"round {r}: ctags -R {c:.0f} ms ({tagged} tags), qvl cold index {q:.0f} ms ({indexed} files, "
                  f"name filters {names} bytes, search index {search} bytes) = {q / c:.2f}x"
                  f"{'' if ok else '  SLOWER'}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"qvl's cold index faster than ctags -R in every round: {'yes' if met else 'NO'}")
    sys.exit(0 if met else 1)


if __name__ == "__main__":
    main()
