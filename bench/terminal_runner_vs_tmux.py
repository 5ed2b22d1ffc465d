#!/usr/bin/env python3
"""The built runner's terminals beside tmux on this machine, in alternating
rounds: keystroke echo through a WebSocket viewer against an attached tmux
client, memory per idle shell (runner plus shell holder against the tmux
server), and `cat` of a large file to one viewer against one attached tmux
client. Shells are /bin/sh on both sides, at 80x24. Memory is the
proportional set (PSS) of the processes that keep the shells: what each
would give back if it ended, its shared pages split among their users.
That is their anonymous and shared memory; the pages of their programs
and libraries are the page cache's, which keeps them when a process ends,
and are shown apart.

Both sides are pinned alike: the runner (and the shell holder it starts)
and the tmux server run on the same cores (CPUS, "2-5" by default), each
round alternates which side goes first, and every round prints its own
figures and ratio (runner over tmux). Each side's answer is checked: the
echo of a key is the key, the shells opened are the shells listed, and
the end of the file reaches the viewer. Each round also shows what lies
under both sides (BARE=0 leaves it out): the echo of the same keys typed
straight into a shell on a terminal of its own, and the same cat read by a
plain loop of reads in C, each started on the same cores. The cat rounds
also show cat's own time: a program writing to a terminal pays, in its own
system time, for the kernel's hand-over of its output to the reader, which
costs more the less steadily the reader empties the terminal and varies
with how busy the machine's other cores are; no reader finishes before
cat does. One uncounted plain run goes before the first cat round, so the
cold first bulk write falls on neither side.

    python3 bench/terminal_runner_vs_tmux.py            # the runner in build/dev
    RUNNER=build/ci/bin/qvl-runner ROUNDS=3 python3 bench/terminal_runner_vs_tmux.py
    PARTS=echo python3 bench/terminal_runner_vs_tmux.py   # keystroke echo alone
    PARTS=mem,cat CPUS=4-7 python3 bench/terminal_runner_vs_tmux.py

The time from SIGTERM to input taken on a held shell is bench/terminal_restart.sh.
"""
import base64
import fcntl
import json
import os
import pty
import select
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RUNNER = os.environ.get("RUNNER", os.path.join(ROOT, "build/dev/bin/qvl-runner"))
ROUNDS = int(os.environ.get("ROUNDS", "5"))
KEYS = int(os.environ.get("KEYS", "100"))
SHELLS = int(os.environ.get("SHELLS", "30"))
# Seconds each side is up before its first look (see the memory part).
SETTLE = float(os.environ.get("SETTLE", "7"))
# Which comparisons to run: echo (keystroke echo), mem (memory per idle
# shell), cat (output of a large file). ECHO_ONLY=1 is PARTS=echo.
PARTS = set(os.environ.get("PARTS", "echo" if os.environ.get("ECHO_ONLY", "") not in ("", "0") else
                           "echo,mem,cat").split(","))
CAT_FILE = os.environ.get("QVL_BENCH_FILE", "/tmp/qvl-terminal-bench-200m.txt")
TOKEN = "bench-token"
CPUS = os.environ.get("CPUS", "2-5")
BARE = os.environ.get("BARE", "1") not in ("", "0")
PIN = ["taskset", "-c", CPUS] if CPUS else []


# cat of a file on a terminal of its own, its output read by a plain loop
# of blocking reads in C (wc -c; a loop in Python pays a microsecond or so
# per read of a few hundred bytes, which slows the reader and so cat):
# prints the seconds it took and the bytes read.
BARE_READER = r"""
import os, pty, subprocess, sys, time
t0 = time.perf_counter()
pid, fd = pty.fork()
if pid == 0:
    os.execvp("cat", ["cat", sys.argv[1]])
# wc ends on the input/output error of a terminal whose program's side
# closed, and still prints what it counted.
out = subprocess.run(["wc", "-c"], stdin=fd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout.split()
took = time.perf_counter() - t0
os.waitpid(pid, 0)
print(took, out[0] if out else 0)
"""


def threads_of(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


# What a process would give back if it ended: its anonymous memory and its
# share of shared memory, without the page cache's pages of its program
# and libraries ("Pss_File:").
OWN = ("Pss_Anon:", "Pss_Shmem:")


def pss_kib(pid, fields=("Pss:",)):
    # The sum of the smaps_rollup fields named, "Pss:" (the whole
    # proportional set) unless told.
    if not pid:
        return 0
    total = 0
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.split(" ", 1)[0] in fields:
                total += int(line.split()[1])
    return total


def stat_fields(pid):
    # /proc/<pid>/stat as the process's name and the fields after it: the
    # name may hold any character, ")" too, so they start after the last.
    with open(f"/proc/{pid}/stat") as f:
        name, rest = f.read().split("(", 1)[1].rsplit(")", 1)
    return name, rest.split()


def clock_seconds(fields, user):
    # The user time at fields[user] plus the system time after it.
    return (int(fields[user]) + int(fields[user + 1])) / os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    # User and system time the process has used so far.
    return clock_seconds(stat_fields(pid)[1], 11)


def children_cpu_seconds(pid):
    # User and system time of the children the process has waited for: a
    # shell's, once the command it ran has ended.
    return clock_seconds(stat_fields(pid)[1], 13)


def children_of(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(c) for c in f.read().split()]
    except OSError:
        return []


def kernel_workers():
    # The user and system time of each unbound kernel worker, machine-wide,
    # by its pid. A terminal's output is moved from the program's side to
    # the reader's by one of them, on whichever core is free, so a share of
    # each side's cost is here, mixed with whatever else the machine does
    # meanwhile.
    times = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            name, fields = stat_fields(d)
        except OSError:
            continue
        if name.startswith("kworker/u"):
            times[int(d)] = clock_seconds(fields, 11)
    return times


def kernel_worker_seconds(since):
    # The time the workers spent after `since` (kernel_workers()): a worker
    # that ended meanwhile takes its share with it, one started meanwhile
    # (its pid new, or used before by one with more time) counts whole.
    return sum(t - since.get(pid, 0.0) if t >= since.get(pid, 0.0) else t for pid, t in kernel_workers().items())


def core_count(cpus):
    # The number of cores a taskset list such as "12,13" or "2-5" names.
    n = 0
    for part in cpus.split(","):
        lo, _, hi = part.partition("-")
        n += int(hi or lo) - int(lo) + 1
    return n


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Runner:
    def __init__(self):
        self.home = tempfile.mkdtemp(prefix="qvl-bench-")
        os.makedirs(os.path.join(self.home, "ws/w1"))
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        self.port = s.getsockname()[1]
        s.close()
        env = {**{k: v for k, v in os.environ.items() if k.startswith("MIMALLOC_") or k == "QVL_PTYD"}, "HOME": self.home, "PATH": "/usr/bin:/bin", "SHELL": "/bin/sh",
               "TERMINAL_ADDR": f"127.0.0.1:{self.port}", "TERMINAL_TOKEN": TOKEN,
               "WORKSPACES_DIR": os.path.join(self.home, "ws"), "QVL_WIPGUARD": "0", "RUNNER_SELF_SWAP": "off"}
        self.proc = subprocess.Popen(PIN + [RUNNER], env=env, stderr=open(os.path.join(self.home, "runner.log"), "w"))
        for _ in range(600):
            try:
                urllib.request.urlopen(f"http://127.0.0.1:{self.port}/healthz", timeout=1)
                break
            except OSError:
                time.sleep(0.05)
        self.started = time.monotonic()

    def call(self, method, path, body=None):
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", method=method,
                                     data=None if body is None else json.dumps(body).encode(),
                                     headers={"Authorization": f"Bearer {TOKEN}", "Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.loads(r.read() or b"{}")

    def open_shell(self):
        return self.call("POST", "/workspaces/w1/terms", {"cmd": "shell"})["sid"]

    def holder_pid(self):
        try:
            with open(os.path.join(self.home, ".quorvel/ptyd.lock")) as f:
                return int(f.read().split()[0].split("=")[1])
        except (OSError, ValueError, IndexError):
            return 0

    def close(self):
        holder = self.holder_pid()
        self.proc.terminate()
        self.proc.wait()
        if holder:
            try:
                os.kill(holder, 9)
            except OSError:
                pass
        shutil.rmtree(self.home, ignore_errors=True)


class Viewer:
    """A WebSocket viewer of one tab, written by hand."""

    def __init__(self, port, sid):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=120)
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        key = base64.b64encode(os.urandom(16)).decode()
        self.s.sendall((f"GET /workspaces/w1/term?sid={sid}&attach=1&token={TOKEN} HTTP/1.1\r\n"
                        f"Host: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += self.s.recv(1)
        self.buf = bytearray()
        self.at = 0
        self.msg_op = 2
        # Read into one buffer kept for the viewer's life: a fresh 1 MiB
        # object each read costs the runner's side tens of microseconds
        # per keystroke that tmux's side (64 KiB reads) does not pay.
        self.chunk = bytearray(1 << 20)
        self.view = memoryview(self.chunk)

    def _need(self, n):
        while len(self.buf) - self.at < n:
            if self.at > (1 << 20):
                del self.buf[:self.at]
                self.at = 0
            got = self.s.recv_into(self.chunk)
            if not got:
                raise EOFError
            self.buf += self.view[:got]

    def frame(self):
        self._need(2)
        b0, b1 = self.buf[self.at], self.buf[self.at + 1]
        op, n, head = b0 & 0x0F, b1 & 0x7F, 2
        if n == 126:
            self._need(4)
            n, head = int.from_bytes(self.buf[self.at + 2:self.at + 4], "big"), 4
        elif n == 127:
            self._need(10)
            n, head = int.from_bytes(self.buf[self.at + 2:self.at + 10], "big"), 10
        self._need(head + n)
        # A continuation frame carries more of the message its first frame
        # began: of its kind for whoever reads it.
        if op in (1, 2):
            self.msg_op = op
        elif op == 0:
            op = self.msg_op
        start = self.at + head
        data = bytes(self.buf[start:start + n]) if n <= 65536 or op != 2 else self.buf[start:start + n]
        self.at = start + n
        if op == 9:
            self.send(bytes(data), op=10)
        return op, data

    def send(self, data, op=2):
        mask = os.urandom(4)
        n = len(data)
        head = bytes([0x80 | op])
        head += bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + n.to_bytes(2, "big")
        self.s.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def quiet(self, wait=0.3):
        # Reads what comes until nothing has come for `wait` seconds.
        while len(self.buf) > self.at or select.select([self.s], [], [], wait)[0]:
            self.frame()

    def until(self, want, limit=600):
        seen = b""
        end = time.time() + limit
        self.output = 0
        while want not in seen and time.time() < end:
            op, data = self.frame()
            if op == 2:
                self.output += len(data)
                seen = seen[-len(want):] + bytes(data[-4096:])
            elif op == 8:
                raise EOFError("the runner closed the viewer: " + repr(bytes(data)))
        return want in seen


def kill_tmux(sock):
    """Ends the tmux server on `sock` and removes the socket, which a killed
    server leaves behind in the temporary folder."""
    subprocess.run(["tmux", "-S", sock, "kill-server"], capture_output=True)
    try:
        os.unlink(sock)
    except FileNotFoundError:
        pass


class Tmux:
    def __init__(self):
        self.sock = tempfile.mktemp(prefix="qvl-tmux-bench-")
        # The server forks from this first client and keeps its cores.
        subprocess.run(PIN + ["tmux", "-S", self.sock, "-f", "/dev/null", "new-session", "-d", "-x", "80", "-y", "24",
                              "-s", "bench", "sh"], check=True)

    def server_pid(self):
        out = subprocess.run(["tmux", "-S", self.sock, "display-message", "-p", "#{pid}"], capture_output=True,
                             text=True)
        return int(out.stdout.strip())

    def attach(self):
        pid, fd = pty.fork()
        if pid == 0:
            os.execvp("tmux", ["tmux", "-S", self.sock, "attach", "-t", "bench"])
        fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
        return pid, fd

    def close(self):
        kill_tmux(self.sock)


def drain(fd, quiet=0.3):
    while select.select([fd], [], [], quiet)[0]:
        try:
            os.read(fd, 1 << 16)
        except OSError:
            return


def echo_runner(viewer, keys, sends):
    # sends gets the time each key's send call took: over TCP it carries
    # the loopback stack and the wake of the runner's loop, which a write to
    # a terminal hands to a kernel worker instead.
    out = []
    for i in range(keys):
        key = b"x" if i % 2 == 0 else b"\x7f"
        t0 = time.perf_counter()
        viewer.send(key)
        sends.append((time.perf_counter() - t0) * 1e6)
        while True:
            op, data = viewer.frame()
            if op == 2 and data:
                break
        out.append((time.perf_counter() - t0) * 1e6)
        viewer.quiet(0.002)
    return out


def echo_tmux(fd, keys, sends):
    out = []
    for i in range(keys):
        key = b"x" if i % 2 == 0 else b"\x7f"
        t0 = time.perf_counter()
        os.write(fd, key)
        sends.append((time.perf_counter() - t0) * 1e6)
        select.select([fd], [], [])
        os.read(fd, 1 << 16)
        out.append((time.perf_counter() - t0) * 1e6)
        drain(fd, 0.002)
    return out


def main():
    for tool in ("tmux",):
        if not shutil.which(tool):
            sys.exit(f"bench: {tool} is missing")
    if not os.access(RUNNER, os.X_OK):
        sys.exit(f"bench: {RUNNER} is missing; build first")
    # The file and its line count serve only the output comparison.
    size = lines = 0
    if "cat" in PARTS:
        if not os.path.exists(CAT_FILE) or os.path.getsize(CAT_FILE) < 200000000:
            line = b"QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAxMjM0NTY3\n"
            with open(CAT_FILE, "wb") as f:
                f.write(line * (200000016 // len(line) + 1))
        size = os.path.getsize(CAT_FILE)
        with open(CAT_FILE, "rb") as f:
            lines = sum(chunk.count(b"\n") for chunk in iter(lambda: f.read(1 << 20), b""))

    runner = Runner()
    tmux = Tmux()
    try:
        sid = runner.open_shell()
        viewer = Viewer(runner.port, sid)
        viewer.send(json.dumps({"cols": 80, "rows": 24}).encode(), op=1)
        viewer.quiet()
        tpid, tfd = tmux.attach()
        time.sleep(0.5)
        drain(tfd)
        # The same keys typed straight into a shell on a terminal of its
        # own, started on the same cores: the kernel's own echo, which both
        # sides' figures include (BARE=0 leaves it out).
        bare_pid, bare_fd = 0, -1
        if BARE and "echo" in PARTS:
            bare_pid, bare_fd = pty.fork()
            if bare_pid == 0:
                os.execvp((PIN + ["sh"])[0], PIN + ["sh"])
            time.sleep(0.5)
            drain(bare_fd)
        echo_r, echo_t, echo_b, send_r, send_t = [], [], [], [], []
        for r in range(ROUNDS if "echo" in PARTS else 0):
            if r % 2 == 0:
                echo_r += echo_runner(viewer, KEYS, send_r)
                echo_t += echo_tmux(tfd, KEYS, send_t)
            else:
                echo_t += echo_tmux(tfd, KEYS, send_t)
                echo_r += echo_runner(viewer, KEYS, send_r)
            if bare_fd >= 0:
                echo_b += echo_tmux(bare_fd, KEYS, [])
        if bare_pid:
            os.kill(bare_pid, 9)
            os.waitpid(bare_pid, 0)
        if echo_r:
            for r in range(ROUNDS):
                mr = statistics.median(echo_r[r * KEYS:(r + 1) * KEYS])
                mt = statistics.median(echo_t[r * KEYS:(r + 1) * KEYS])
                bare = f"; the terminal's own echo {statistics.median(echo_b[r * KEYS:(r + 1) * KEYS]):.0f} us" \
                    if echo_b else ""
                print(f"keystroke echo, round {r + 1}: runner+holder+viewer median {mr:.0f} us, tmux {mt:.0f} us, "
                      f"ratio {mr / mt:.2f}{bare}")
            print(f"keystroke echo, median of {len(echo_r)}: runner+viewer {statistics.median(echo_r):.0f} us "
                  f"(p90 {statistics.quantiles(echo_r, n=10)[8]:.0f}), tmux {statistics.median(echo_t):.0f} us "
                  f"(p90 {statistics.quantiles(echo_t, n=10)[8]:.0f})")
            print(f"keystroke echo, median of the send call alone: the viewer's over TCP {statistics.median(send_r):.0f} us, "
                  f"the write to tmux's client terminal {statistics.median(send_t):.0f} us")
        if "mem" not in PARTS and "cat" not in PARTS:
            os.kill(tpid, 9)
            return

        # Memory per idle shell: what SHELLS more shells add to the
        # proportional sets of a fresh runner and its shell holder, each
        # with one shell open already, beside what SHELLS more windows add
        # to a fresh tmux server's with one window; the order swaps every
        # round. Each side lists its shells once before the first look as
        # well as after the last open: what a side's first list ever costs
        # (the code it runs for the first time, the buffers it keeps for
        # the next) is paid once, not per shell, and is then left out of
        # both sides' figures alike. So is the first round of a side's own
        # background work: the runner's watch for the holder's orphaned
        # shells first runs five seconds after the start and keeps what it
        # allocated then, whatever the number of shells; each side's first
        # look waits until it has been up for SETTLE seconds.
        def runner_side():
            side = Runner()
            try:
                pids = lambda: [side.proc.pid, side.holder_pid()]
                first = side.open_shell()
                side.call("GET", "/workspaces/w1/terms")
                time.sleep(max(2, SETTLE - (time.monotonic() - side.started)))
                before = sum(pss_kib(p) for p in pids())
                before_own = sum(pss_kib(p, OWN) for p in pids())
                threads = sum(threads_of(p) for p in pids() if p)
                sids = [side.open_shell() for _ in range(SHELLS)]
                listed = side.call("GET", "/workspaces/w1/terms")
                listed = listed if isinstance(listed, list) else listed.get("sessions", [])
                have = {t.get("sid") for t in listed if isinstance(t, dict)}
                if not set(sids + [first]) <= have:
                    sys.exit(f"bench: the runner lists {len(have)} shells, not the {SHELLS + 1} opened")
                time.sleep(SETTLE)
                after = sum(pss_kib(p) for p in pids())
                own = (sum(pss_kib(p, OWN) for p in pids()) - before_own) / SHELLS
                more_threads = (sum(threads_of(p) for p in pids() if p) - threads) / SHELLS
                return own, more_threads, (after - before) / SHELLS
            finally:
                side.close()

        def tmux_side():
            side = Tmux()
            started = time.monotonic()
            try:
                subprocess.run(["tmux", "-S", side.sock, "list-windows"], capture_output=True, check=True)
                time.sleep(max(2, SETTLE - (time.monotonic() - started)))
                spid = side.server_pid()
                before = pss_kib(spid)
                before_own = pss_kib(spid, OWN)
                for _ in range(SHELLS):
                    subprocess.run(["tmux", "-S", side.sock, "new-window", "-d", "sh"], check=True)
                windows = subprocess.run(["tmux", "-S", side.sock, "list-windows"], capture_output=True,
                                         text=True).stdout.splitlines()
                if len(windows) != SHELLS + 1:
                    sys.exit(f"bench: tmux lists {len(windows)} windows, not {SHELLS + 1}")
                time.sleep(SETTLE)
                return (pss_kib(spid, OWN) - before_own) / SHELLS, (pss_kib(spid) - before) / SHELLS
            finally:
                side.close()

        if "mem" in PARTS:
            print(f"memory per idle shell, {SHELLS} shells, PSS in KiB (runner+holder / tmux server):")
        # Both sides are counted alike: the anonymous and shared memory of
        # their processes, what each keeps for its shells. The whole
        # proportional set, printed beside it, also counts each side's
        # share of the page cache's pages of its program and libraries. A
        # shell adds none of those, but they move between the two looks as
        # the page cache drops them under other load and faults them back
        # in, and as other processes map the same files: on a loaded
        # machine by tens of KiB a shell either way, for either side, below
        # zero at times, which says nothing of what the shells cost.
        worst = worst_whole = 0.0
        for r in range(ROUNDS if "mem" in PARTS else 0):
            if r % 2 == 0:
                (m_r, thr, w_r), (m_t, w_t) = runner_side(), tmux_side()
            else:
                m_t, w_t = tmux_side()
                m_r, thr, w_r = runner_side()
            ratio = m_r / m_t if m_t > 0 else float("inf")
            whole_ratio = w_r / w_t if w_t > 0 else float("inf")
            worst = max(worst, ratio)
            worst_whole = max(worst_whole, whole_ratio)
            print(f"  round {r + 1}: runner+holder {m_r:.1f}, tmux {m_t:.1f}, ratio {ratio:.2f} "
                  f"(threads per shell, runner+holder {thr:.2f}; whole PSS with the program and library pages, "
                  f"runner+holder {w_r:.0f}, tmux {w_t:.0f}, ratio {whole_ratio:.2f})")
        if "mem" in PARTS:
            print(f"  worst ratio {worst:.2f} (goal: at most 1.0); of the whole PSS {worst_whole:.2f}")

        # cat of the large file: the runner's shell through its holder to
        # one WebSocket viewer, beside tmux's to one attached client (in a
        # terminal of its own, whose output is read and thrown away, as an
        # emulator consumes it); the order swaps every round.
        def cat_runner(r):
            mark = f"DONE{r}"
            # A fresh shell and its first viewer each round: a viewer that
            # read nothing during tmux's round may have been let go.
            cat_sid = runner.open_shell()
            viewer = Viewer(runner.port, cat_sid)
            viewer.send(json.dumps({"cols": 80, "rows": 24}).encode(), op=1)
            viewer.quiet()
            serving = [runner.proc.pid, runner.holder_pid()]
            cpu0 = sum(cpu_seconds(p) for p in serving if p)
            # The shells are the holder's children; the one of this round
            # waits for cat, whose time it then counts.
            shells = children_of(runner.holder_pid())
            prog0 = sum(children_cpu_seconds(p) for p in shells)
            kw0 = kernel_workers()
            t0 = time.perf_counter()
            # The mark is typed split so that only the shell's echo of the
            # command's end, not the typed line, can match it.
            viewer.send(f"cat '{CAT_FILE}'; echo {mark[:2]}''{mark[2:]}\r".encode())
            if not viewer.until(mark.encode()):
                sys.exit("bench: the end of the file never reached the runner's viewer")
            took = time.perf_counter() - t0
            cpu = sum(cpu_seconds(p) for p in serving if p) - cpu0
            prog = sum(children_cpu_seconds(p) for p in shells) - prog0
            kw = kernel_worker_seconds(kw0)
            # All of it reached the viewer, not only its end: the file's
            # bytes, each line's end as the terminal writes it (CR LF).
            if viewer.output < size + lines:
                sys.exit(f"bench: the runner's viewer got {viewer.output} bytes of output, fewer than the "
                         f"{size + lines} the file makes on a terminal")
            viewer.s.close()
            runner.call("DELETE", f"/workspaces/w1/terms/{cat_sid}")
            return took, cpu, prog, kw

        def cat_tmux(r):
            sock = tempfile.mktemp(prefix="qvl-tmux-cat-")
            subprocess.run(PIN + ["tmux", "-S", sock, "-f", "/dev/null", "new-session", "-d", "-x", "80", "-y", "24",
                                  "-s", "cat", "sh"], check=True)
            try:
                pid, fd = pty.fork()
                if pid == 0:
                    os.execvp("tmux", ["tmux", "-S", sock, "attach", "-t", "cat"])
                fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
                time.sleep(0.5)
                drain(fd)
                # Its output closes when it ends, which the loop below
                # sees at once, as the runner's viewer sees the mark.
                done = subprocess.Popen(["tmux", "-S", sock, "wait-for", "done"], stdout=subprocess.PIPE)
                server = int(subprocess.run(["tmux", "-S", sock, "display-message", "-p", "#{pid}"],
                                            capture_output=True, text=True).stdout.strip())
                shell = int(subprocess.run(["tmux", "-S", sock, "display-message", "-p", "#{pane_pid}"],
                                           capture_output=True, text=True).stdout.strip())
                cpu0 = cpu_seconds(server)
                prog0 = children_cpu_seconds(shell)
                kw0 = kernel_workers()
                t0 = time.perf_counter()
                subprocess.run(["tmux", "-S", sock, "send-keys", "-t", "cat",
                                f"cat '{CAT_FILE}'; tmux -S '{sock}' wait-for -S done", "Enter"], check=True)
                # The attached client's output is read as it comes, until
                # the shell signals the end.
                while True:
                    ready = select.select([fd, done.stdout], [], [])[0]
                    if fd in ready:
                        try:
                            os.read(fd, 1 << 16)
                        except OSError:
                            break
                    if done.stdout in ready and not os.read(done.stdout.fileno(), 4096):
                        break
                took = time.perf_counter() - t0
                done.wait()
                cpu = cpu_seconds(server) - cpu0
                prog = children_cpu_seconds(shell) - prog0
                kw = kernel_worker_seconds(kw0)
                if done.returncode != 0:
                    sys.exit("bench: tmux's cat did not finish")
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                return took, cpu, prog, kw
            finally:
                kill_tmux(sock)

        # The same cat on a terminal of its own, read by a plain loop of
        # reads on the same cores and thrown away, printed beside each
        # round (BARE=0 leaves it out): a reference, not a bound, since how
        # fast cat writes depends on how its terminal is read. The bound is
        # cat's own time, printed beside it.
        def cat_bare():
            out = subprocess.run(PIN + [sys.executable, "-c", BARE_READER, CAT_FILE], capture_output=True, text=True,
                                 check=True).stdout.split()
            took, got = float(out[0]), int(out[1])
            if got < size + lines:
                sys.exit(f"bench: the bare reader got {got} bytes of output, fewer than the {size + lines} the file "
                         f"makes on a terminal")
            return took

        if "cat" in PARTS:
            print(f"cat of {size / 1e6:.0f} MB (runner+holder+viewer / tmux+attached client), goal: runner at "
                  f"least twice as fast:")
        # How much of the pinned cores the serving side and cat kept busy:
        # a round well under full ran slow waiting (the terminal's output
        # is moved by kernel workers, which run on other cores), not
        # computing.
        def busy(took, cpu, sep="; pinned cores busy "):
            if not CPUS:
                return ""
            return f"{sep}{100 * cpu / (took * core_count(CPUS)):.0f}%"

        # The first bulk write to a terminal after the machine sat idle costs
        # cat up to twice its usual kernel time, on whichever side goes
        # first (a plain reader alone shows it too): one bare run, not
        # counted, takes that cost off the first round's first side.
        if "cat" in PARTS:
            cat_bare()
        worst = float("inf")
        for r in range(ROUNDS if "cat" in PARTS else 0):
            if r % 2 == 0:
                (tr, cr, pr, kr), (tt, ct, pt, kt) = cat_runner(r), cat_tmux(r)
            else:
                tt, ct, pt, kt = cat_tmux(r)
                tr, cr, pr, kr = cat_runner(r)
            bare = f"; a plain reader of the terminal took {tb * 1000:.0f} ms, the runner {tr / tb:.2f} times that" \
                if (tb := cat_bare() if BARE else 0) else ""
            speedup = tt / tr
            worst = min(worst, speedup)
            print(f"  round {r + 1}: runner {tr * 1000:.0f} ms ({size / tr / 1048576:.0f} MiB/s), tmux "
                  f"{tt * 1000:.0f} ms ({size / tt / 1048576:.0f} MiB/s), runner speed over tmux's {speedup:.2f}; "
                  f"CPU of runner+holder {cr:.2f} s, of the tmux server {ct:.2f} s; of cat under each "
                  f"{pr:.2f} s, {pt:.2f} s (each side's time over cat's {tr / pr if pr else float('inf'):.2f}, {tt / pt if pt else float('inf'):.2f})"
                  f"{busy(tr, cr + pr)}{busy(tt, ct + pt, ' and ')}; "
                  f"unbound kernel workers, machine-wide, {kr:.2f} s and {kt:.2f} s{bare}")
        if "cat" in PARTS:
            print(f"  lowest speed ratio {worst:.2f}")
        os.kill(tpid, 9)
    finally:
        tmux.close()
        runner.close()


if __name__ == "__main__":
    main()
