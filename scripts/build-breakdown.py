#!/usr/bin/env python3
"""Print where a build folder's last build and test run spent their time.

Reads the folder's .ninja_log (each step of the last build, the last entry
of an output when it was built more than once) and sums the steps' times by
kind: library and program objects, test objects, fuzz-target objects,
precompiled headers, third-party objects, and the links of shared
libraries, archives and programs; then prints the slowest steps. With ctest
run in the folder, it also prints the slowest tests from ctest's own
record of their times (Testing/Temporary/CTestCostData.txt).

A step's time is the wall time of its job. In a cold build whose jobs are
no more than the cores it may use, a compile's wall time is close to its
CPU time; on a loaded machine it is not, and only the shares compare.
scripts/build-cost.sh gives the CPU seconds of the whole build.

  scripts/build-breakdown.py build/ci           # sums and the 25 slowest steps
  scripts/build-breakdown.py build/ci -n 50     # the 50 slowest
"""
import argparse
import collections
import os
import re
import sys

TARGET_DIR = re.compile(r'CMakeFiles/([^/]+)\.dir/')


def kind_of(out):
    """The kind of one build output, by the rules of cmake/qvl.cmake's names."""
    if out.startswith('third_party/'):
        return 'third-party objects' if out.endswith('.o') else 'third-party links'
    if out.endswith('.pch'):
        return 'precompiled headers'
    if out.endswith(('.cpp', '.cxx', '.hpp', '.h', 'cmake.verify_globs')):
        return 'generated files and checks'
    if out.endswith('.o'):
        m = TARGET_DIR.search(out)
        target = m.group(1) if m else ''
        if target.startswith('fuzz_'):
            return 'fuzz objects'
        if target.endswith('_test') or target.startswith('qvl_pch_test'):
            return 'test objects'
        return 'library and program objects'
    if out.endswith('.so'):
        return 'shared library links'
    if out.endswith('.a'):
        return 'archive links'
    return 'program links'


def read_ninja_log(path):
    """{output: seconds} of the log's entries, the last entry of each output.

    A step with several outputs is logged once for each; it is counted once,
    under the first of them.
    """
    last = {}
    with open(path, encoding='utf-8', errors='replace') as f:
        for line in f:
            if line.startswith('#'):
                continue
            parts = line.rstrip('\n').split('\t')
            if len(parts) != 5:
                continue
            start, end, _, out, command = parts
            try:
                last[out] = (int(start), int(end), command)
            except ValueError:
                continue
    steps, seen = {}, set()
    for out, (start, end, command) in last.items():
        if (start, end, command) in seen:
            continue
        seen.add((start, end, command))
        steps[out] = (end - start) / 1000.0
    return steps


def read_ctest_costs(path):
    """[(seconds, test)] from ctest's cost file: "name runs average" lines."""
    costs = []
    with open(path, encoding='utf-8', errors='replace') as f:
        for line in f:
            if line.startswith('---'):
                break  # the failed tests' list follows
            parts = line.split()
            if len(parts) != 3:
                continue
            try:
                costs.append((float(parts[2]), parts[0]))
            except ValueError:
                continue
    return sorted(costs, reverse=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('build', help='a build folder (build/ci, build/cost-ci, ...)')
    ap.add_argument('-n', type=int, default=25, help='how many of the slowest steps and tests to print')
    args = ap.parse_args()

    log = os.path.join(args.build, '.ninja_log')
    if not os.path.isfile(log):
        sys.exit(f'build-breakdown: no {log}: build the folder first')
    steps = read_ninja_log(log)
    total = sum(steps.values())
    sums = collections.Counter()
    counts = collections.Counter()
    for out, secs in steps.items():
        k = kind_of(out)
        sums[k] += secs
        counts[k] += 1
    print(f'{len(steps)} steps, {total:.0f} s of job time')
    for k, secs in sums.most_common():
        share = 100 * secs / total if total else 0
        print(f'  {secs:8.0f} s {share:5.1f}%  {counts[k]:5d}  {k}')
    print(f'slowest {args.n} steps:')
    for out, secs in sorted(steps.items(), key=lambda kv: -kv[1])[:args.n]:
        print(f'  {secs:8.1f} s  {out}')

    costs = os.path.join(args.build, 'Testing', 'Temporary', 'CTestCostData.txt')
    if os.path.isfile(costs):
        tests = read_ctest_costs(costs)
        print(f'{len(tests)} tests, {sum(t for t, _ in tests):.0f} s in all; slowest {args.n}:')
        for secs, name in tests[:args.n]:
            print(f'  {secs:8.1f} s  {name}')


if __name__ == '__main__':
    main()
