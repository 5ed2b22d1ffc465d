#!/usr/bin/env python3
"""Where the time of a large `cat` through the runner goes: one cat per
round through a held shell to one WebSocket viewer, as in
bench/terminal_runner_vs_tmux.py, with the CPU time of each thread of the
runner and the shell holder, of cat itself, and (when perf can count
system calls here) how many reads, sends and waits each process made and
how many bytes the holder took from the terminal per read.

    python3 bench/terminal_cat_profile.py
    RUNNER=build/ci/bin/qvl-runner CPUS=12,13 ROUNDS=3 python3 bench/terminal_cat_profile.py
    PERF=0 python3 bench/terminal_cat_profile.py     # without the system call counts

The runner and the holder run on CPUS ("2-5" by default); cat is the
shell's child and runs there too. A terminal hands its reader at most a
few KiB a read, so the holder's read count says how eagerly it keeps the
terminal drained: a reader that lets the terminal fill makes every line
the program writes wake the kernel's worker for nothing, which shows as
more CPU time of cat.
"""
import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import terminal_runner_vs_tmux as bench  # noqa: E402

ROUNDS = int(os.environ.get("ROUNDS", "3"))
PERF = os.environ.get("PERF", "1") not in ("", "0") and shutil.which("perf") is not None
CALLS = ["read", "recvfrom", "sendto", "sendmsg", "write", "epoll_wait", "epoll_ctl", "futex", "splice"]


def thread_times(pids):
    # The CPU seconds of every thread of the processes, by (role, thread name).
    out = {}
    for role, pid in pids.items():
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                name, fields = bench.stat_fields(f"{pid}/task/{tid}")
            except OSError:
                continue
            key = (role, name)
            out[key] = out.get(key, 0.0) + bench.clock_seconds(fields, 11)
    return out


def count_calls(pid, path):
    # perf stat of the system calls of `pid`, until it is stopped.
    events = ",".join(f"syscalls:sys_enter_{c}" for c in CALLS)
    return subprocess.Popen(["perf", "stat", "-x", ",", "-e", events, "-p", str(pid), "-o", path],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def read_counts(path):
    counts = {}
    try:
        with open(path) as f:
            for line in f:
                parts = line.strip().split(",")
                if len(parts) > 2 and parts[2].startswith("syscalls:sys_enter_") and parts[0].isdigit():
                    counts[parts[2][len("syscalls:sys_enter_"):]] = int(parts[0])
    except OSError:
        pass
    return counts


def one_round(runner, r, size, lines):
    sid = runner.open_shell()
    viewer = bench.Viewer(runner.port, sid)
    viewer.send(json.dumps({"cols": 80, "rows": 24}).encode(), op=1)
    viewer.quiet()
    pids = {"runner": runner.proc.pid, "holder": runner.holder_pid()}
    if not pids["holder"]:
        sys.exit("bench: the shell is not held (no shell holder is running)")
    shells = bench.children_of(pids["holder"])
    counters = []
    if PERF:
        counters = [(role, count_calls(pid, os.path.join(runner.home, f"{role}.calls"))) for role, pid in pids.items()]
        # perf attaches before the round starts.
        time.sleep(0.5)
    before = thread_times(pids)
    prog0 = sum(bench.children_cpu_seconds(p) for p in shells)
    mark = f"DONE{r}"
    t0 = time.perf_counter()
    viewer.send(f"cat '{bench.CAT_FILE}'; echo {mark[:2]}''{mark[2:]}\r".encode())
    if not viewer.until(mark.encode()):
        sys.exit("bench: the end of the file never reached the viewer")
    took = time.perf_counter() - t0
    after = thread_times(pids)
    prog = sum(bench.children_cpu_seconds(p) for p in shells) - prog0
    for _, c in counters:
        c.send_signal(2)
        c.wait()
    if viewer.output < size + lines:
        sys.exit(f"bench: the viewer got {viewer.output} bytes, fewer than the {size + lines} of the file")
    print(f"round {r + 1}: {took * 1000:.0f} ms ({size / took / 1048576:.0f} MiB/s); CPU seconds: cat {prog:.2f}", end="")
    for key in sorted(after):
        spent = after[key] - before.get(key, 0.0)
        if spent >= 0.01:
            print(f", {key[0]} {key[1]} {spent:.2f}", end="")
    print()
    for role, _ in counters:
        counts = read_counts(os.path.join(runner.home, f"{role}.calls"))
        shown = ", ".join(f"{c} {n}" for c, n in counts.items() if n)
        per_read = f"; {size / counts['read'] / 1024:.1f} KiB of output a read" if role == "holder" and counts.get(
            "read") else ""
        print(f"  {role} system calls: {shown}{per_read}")
    viewer.s.close()
    runner.call("DELETE", f"/workspaces/w1/terms/{sid}")


def main():
    if not os.access(bench.RUNNER, os.X_OK):
        sys.exit(f"bench: {bench.RUNNER} is missing; build first")
    if not os.path.exists(bench.CAT_FILE):
        sys.exit(f"bench: {bench.CAT_FILE} is missing; bench/terminal_runner_vs_tmux.py PARTS=cat makes it")
    size = os.path.getsize(bench.CAT_FILE)
    with open(bench.CAT_FILE, "rb") as f:
        lines = sum(chunk.count(b"\n") for chunk in iter(lambda: f.read(1 << 20), b""))
    runner = bench.Runner()
    try:
        for r in range(ROUNDS):
            one_round(runner, r, size, lines)
    finally:
        runner.close()


if __name__ == "__main__":
    main()
