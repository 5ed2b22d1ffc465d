#!/usr/bin/env python3
"""Python's json.loads over the inputs of bench_json and bench_journal.

The benchmarks write the exact bytes they decode when QVL_BENCH_INPUTS names
a folder; bench/json_vs_python.sh does that and then runs this script on the
folder. Two figures, each the best and the median of several runs:

  - json.loads of the 1 MB document, in MB/s (MB = 2^20 bytes, as Google
    Benchmark counts them);
  - a fold of the 100,000-line journal done the way the journal store does
    it: every line decoded, the last version of each id kept in order of
    first appearance, the open ones filtered, the last 500 returned.

Usage: python3 bench/json_loads.py DIR [RUNS]
"""
import json
import os
import statistics
import sys
import time


def timed(fn, runs):
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times), statistics.median(times)


def fold(lines):
    folded = {}  # dicts keep insertion order: order of first appearance
    for line in lines:
        if not line:
            continue
        try:
            ev = json.loads(line)
        except ValueError:
            continue
        if not isinstance(ev, dict):
            continue
        folded[ev.get("id", "")] = ev
    picked = [ev for ev in folded.values() if ev.get("status") == "open"]
    return picked[-500:]


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    folder = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5

    doc_path = os.path.join(folder, "json-1mb.json")
    if os.path.exists(doc_path):
        with open(doc_path, "rb") as f:
            doc = f.read()
        best, median = timed(lambda: json.loads(doc), runs * 4)
        mb = len(doc) / (1 << 20)
        print(f"json.loads 1 MB document ({len(doc)} bytes): best {mb / best:.0f} MB/s, "
              f"median {mb / median:.0f} MB/s")

    journal_path = os.path.join(folder, "journal-100k.jsonl")
    if os.path.exists(journal_path):
        last = []

        def run():
            # Read the file afresh each time, as the store does.
            with open(journal_path, "rb") as f:
                last[:] = [fold(f.read().split(b"\n"))]
        best, median = timed(run, runs)
        print(f"json.loads fold of {journal_path.rsplit('/', 1)[-1]} "
              f"({len(last[0])} open events kept): best {best * 1e3:.0f} ms, median {median * 1e3:.0f} ms")


if __name__ == "__main__":
    main()
