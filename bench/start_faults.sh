#!/usr/bin/env bash
# Where a program's start faults pages in: one start recorded with
# `perf record -e page-faults`, each fault counted under the file or
# mapping it hit and, inside the program's own file, under the ELF
# section that holds the address.
#
#   bash bench/start_faults.sh build/dev/bin/qvl-runner version
#   CPU=5 bash bench/start_faults.sh build/dev/bin/qvl help
#   LIST=1 bash bench/start_faults.sh build/dev/bin/qvl --version  # and every fault of the program's file
#
# A start's time beside git's follows its page faults closely (a copy-on-
# write fault of relocated data or a first touch of the heap costs far
# more than the instructions around it), so this says which part of the
# image a change of the start must shrink: .data.rel.ro and .got are the
# pages the loader writes relocations into, .text and .rodata the pages
# the start reads, .bss and the anonymous mappings the pages it first
# writes. Like bench/start_vs_git.sh, the figures depend on how the
# program's pages sit in the page cache.
set -euo pipefail
[[ $# -ge 1 ]] || { echo "usage: bash bench/start_faults.sh PROGRAM [ARG...]" >&2; exit 2; }
prog=$(readlink -f "$1")
shift
[[ -x "$prog" ]] || { echo "bench: $prog is not a program" >&2; exit 1; }
cpu=${CPU:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"  # the program never sees the real home
mkdir -p "$HOME"

taskset -c "$cpu" perf record -q -o "$work/faults.data" -e page-faults -c 1 -d -- "$prog" "$@" >/dev/null 2>"$work/err" || {
  echo "bench: the recorded start failed:" >&2
  cat "$work/err" >&2
  exit 1
}
perf script -i "$work/faults.data" -F addr,ip,sym --show-mmap-events >"$work/script" 2>/dev/null
readelf -S -W "$prog" >"$work/sections"
python3 - "$prog" "$work/script" "$work/sections" "${LIST:-}" <<'EOF'
import collections
import re
import sys

prog, script, sections, listing = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
maps = []    # (start, length, file offset, name)
faults = []  # (address, instruction pointer, symbol at the address)
for line in open(script, errors="replace"):
    m = re.search(r"PERF_RECORD_MMAP2? .*\[(0x[0-9a-f]+)\((0x[0-9a-f]+)\) @ (0x[0-9a-f]+|0)[^\]]*\]: \S+ (.*)$", line)
    if m:
        maps.append((int(m[1], 16), int(m[2], 16), int(m[3], 16), m[4].strip()))
        continue
    f = line.split()
    if len(f) >= 2 and re.fullmatch(r"[0-9a-f]+", f[0]):
        faults.append((int(f[0], 16), f[1], " ".join(f[2:])))

secs = []  # (name, address, size) of the sections that are loaded
for line in open(sections):
    m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+\S+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)\s+\S+\s+(\S*)", line)
    # Thread-local sections are templates copied per thread, not where
    # the program's own accesses land.
    if m and "A" in m[4] and "T" not in m[4]:
        secs.append((m[1], int(m[2], 16), int(m[3], 16)))

# The program's load address: where its first page (file offset 0) went.
base = next((s for s, n, off, name in maps if name == prog and off == 0), None)
counts = collections.Counter()
own = []
for addr, ip, sym in faults:
    where = "unmapped"
    for start, length, off, name in maps:
        if start <= addr < start + length:
            where = name or "anonymous"
            break
    if where == prog and base is not None:
        va = addr - base
        sec = next((n for n, a, size in secs if a <= va < a + max(size, 1)), "(between sections)")
        where = "program " + sec
        own.append((va, sec, sym))
    elif where.startswith("//anon") or where == "anonymous":
        where = "anonymous memory"
    counts[where] += 1

for where, n in counts.most_common():
    print(f"{n:6d}  {where}")
print(f"{sum(counts.values()):6d}  in all ({sum(n for k, n in counts.items() if k.startswith('program '))} in the program's own file)")
if listing:
    print("--- the program's faults, by address: section, then the function that faulted")
    for va, sec, sym in sorted(own):
        print(f"{va:#12x}  {sec:16s} {sym[:120]}")
EOF
