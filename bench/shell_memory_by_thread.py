#!/usr/bin/env python3
"""Where the runner's memory for more idle shells goes, thread by thread.

Starts the built runner as bench/terminal_runner_vs_tmux.py does, opens
one shell, waits, opens N more (30 by default), waits again, and prints
for the runner and then its shell holder each allocator segment (mimalloc's 32 MiB-aligned
spans, each owned by one thread) its proportional set before and after,
with the thread that owns it, then the other anonymous mappings (thread
stacks among them) that changed. A segment that shows up with a thread
that had none before is that thread's first allocation: its segment's
own bookkeeping and the pages its work touched. A segment whose owner
reads "?" belongs to a thread that has ended (or could not be told).

The owner is found from the segment's header, which holds the owning
thread's id (its pthread address); the kernel thread id is looked up in
that thread's descriptor. That reads /proc/<pid>/mem of the runner,
which this script started, and of the holder the runner started.

    python3 bench/shell_memory_by_thread.py
    LIST=1 python3 bench/shell_memory_by_thread.py   # the shells listed before each look
    N=10 CPUS=12,13 RUNNER=build/dev/bin/qvl-runner python3 bench/shell_memory_by_thread.py
"""
import collections
import importlib.util
import os
import struct
import time

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("terminal_bench", os.path.join(HERE, "terminal_runner_vs_tmux.py"))
bench = importlib.util.module_from_spec(spec)
spec.loader.exec_module(bench)

SEGMENT = 32 << 20
N = int(os.environ.get("N", "30"))
LIST = os.environ.get("LIST", "") not in ("", "0")


def anon_maps(pid):
    """(start, end, pss KiB) of each anonymous mapping."""
    out, cur = [], None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            p = line.split()
            if "-" in p[0] and not p[0].endswith(":"):
                lo, hi = (int(x, 16) for x in p[0].split("-"))
                cur = [lo, hi, len(p) <= 5, 0]
                out.append(cur)
            elif p[0] == "Pss:" and cur is not None:
                cur[3] += int(p[1])
    return [(lo, hi, pss) for lo, hi, anon, pss in out if anon]


def thread_names(pid):
    names = {}
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{t}/comm") as f:
                names[int(t)] = f.read().strip()
        except OSError:
            pass  # ended meanwhile
    return names


def owner(mem, base, names):
    def read(at, n):
        try:
            mem.seek(at)
            return mem.read(n)
        except (OSError, ValueError, OverflowError):
            return b""

    head = read(base, 512)
    for i in range(0, len(head) - 8, 8):
        v = struct.unpack_from("<Q", head, i)[0]
        if not (0x7f0000000000 < v < 0x800000000000 and v % 64 == 0):
            continue
        # The kernel thread id sits near the start of glibc's descriptor.
        desc = read(v + 0x2c0, 0x40)
        for j in range(0, len(desc) - 4, 4):
            tid = struct.unpack_from("<i", desc, j)[0]
            if tid in names:
                return f"{tid}:{names[tid]}"
    return "?"


def look(pid):
    names = thread_names(pid)
    segments, other = collections.defaultdict(int), {}
    for lo, hi, pss in anon_maps(pid):
        if lo < 0x7f0000000000 and hi - lo <= SEGMENT:
            segments[lo - lo % SEGMENT] += pss
        else:
            other[(lo, hi)] = pss
    with open(f"/proc/{pid}/mem", "rb", buffering=0) as mem:
        return {s: (pss, owner(mem, s, names)) for s, pss in segments.items()}, other


def main():
    side = bench.Runner()
    try:
        side.open_shell()
        if LIST:
            # As the comparison lists once before its first look too.
            side.call("GET", "/workspaces/w1/terms")
        time.sleep(2)
        pids = {"runner": side.proc.pid, "shell holder": side.holder_pid()}
        before = {who: look(pid) for who, pid in pids.items() if pid}
        for _ in range(N):
            side.open_shell()
        if LIST:
            # As the comparison checks the shells it opened.
            side.call("GET", "/workspaces/w1/terms")
        time.sleep(2)
        for who, (seg0, other0) in before.items():
            show(who, seg0, other0, *look(pids[who]))
    finally:
        side.close()


def show(who, seg0, other0, seg1, other1):
    total = 0
    print(f"allocator segments of the {who}, PSS in KiB, before and after {N} more shells:")
    for s in sorted(set(seg0) | set(seg1)):
        (a, who0), (b, who1) = seg0.get(s, (0, "-")), seg1.get(s, (0, "-"))
        total += b - a
        if a != b:
            print(f"  {s:#x} {who0:>24} -> {who1:<24} {a:6d} -> {b:6d}  {b - a:+d}")
    print(f"  all segments: {total:+d} KiB, {total / N:.2f} per shell")
    rest = 0
    for k in sorted(set(other0) | set(other1)):
        d = other1.get(k, 0) - other0.get(k, 0)
        rest += d
        if d:
            print(f"  other {k[0]:#x}-{k[1]:#x}: {other0.get(k, 0)} -> {other1.get(k, 0)}  {d:+d}")
    print(f"  other anonymous mappings: {rest:+d} KiB")


if __name__ == "__main__":
    main()
