#!/usr/bin/env python3
"""The git answers of the built runner, asked as a client asks them, beside
git itself run by hand, on the same cores, in alternating rounds, with the
answers compared in every round.

  * GET /workspaces over three repositories (wrk -t2 -c32) beside /healthz
    of the same runner: requests a second and the 99th percentile, and the
    list checked against git (branch, changes, origin) every round, once
    right after a change that the status cache's rule must show at once.
  * GET .../git/log?n=50 and .../git/blame of a 5,000-line file of a
    50,000-commit history, on one kept-alive connection, beside the git
    command the runner runs.
  * GET .../files and .../search over the Boost headers (/usr/include/boost
    copied into a repository) beside `git ls-files` and `git grep` with the
    runner's arguments.
  * GET .../git/blame of a 400,000-line file beside `git blame` of it (a
    figure beside its goal; the route stops at 50,000 lines).

The runner runs on CORES (taskset), and so do this script, git beside it
and the runner's own git; wrk runs on WRK_CORES. git beside the runner
gets the environment the runner gives its own git (GIT_FLUSH=0 among it:
into a pipe git otherwise writes after every commit, which alone makes a
log of fifty commits a tenth slower), and each side is asked as plainly as
the other: git started and read to its end, the runner sent a request and
read to the answer's last byte on its kept-alive connection, with no HTTP
library's own parsing counted on one side only. Every round prints its
ratio (runner over reference; for the list, the list's rate over
/healthz's) and whether the goal held; the exit status is 1 when a goal
failed in any round.

  python3 bench/git_through_runner_vs_git.py                 # everything, 5 rounds
  ROUNDS=7 ONLY=list,history python3 bench/git_through_runner_vs_git.py
  PAIRS=400 BLAME_PAIRS=40 ONLY=history python3 bench/git_through_runner_vs_git.py  # log and blame pairs a round
  WORK=/tmp/kept python3 bench/git_through_runner_vs_git.py  # keeps the fixtures there for the next run
"""
import base64
import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RUNNER = os.environ.get("RUNNER", os.path.join(ROOT, "build/dev/bin/qvl-runner"))
ROUNDS = int(os.environ.get("ROUNDS", "5"))
CORES = os.environ.get("CORES", "2,3")
WRK_CORES = os.environ.get("WRK_CORES", "4,5")
PAIRS = int(os.environ.get("PAIRS", "20"))
BLAME_PAIRS = int(os.environ.get("BLAME_PAIRS", str(max(PAIRS // 2, 5))))
BIG_COMMITS = int(os.environ.get("BIG_COMMITS", "20"))
ONLY = set(filter(None, os.environ.get("ONLY", "list,history,boost,big").split(",")))
TOKEN = "bench-token"
GIT_ENV = {"PATH": "/usr/bin:/bin", "LC_ALL": "C", "GIT_OPTIONAL_LOCKS": "0", "GIT_TERMINAL_PROMPT": "0",
           "GIT_LITERAL_PATHSPECS": "1", "HOME": "/nonexistent", "GIT_CONFIG_NOSYSTEM": "1"}
ID_ENV = dict(GIT_ENV, GIT_AUTHOR_NAME="B", GIT_AUTHOR_EMAIL="b@example.com", GIT_COMMITTER_NAME="B",
              GIT_COMMITTER_EMAIL="b@example.com")
# What the runner sets for every git it runs, on top of its own environment;
# git beside it runs with the same (HOME: the runner's, once it is known).
RUNNER_GIT_ENV = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "GIT_TERMINAL_PROMPT": "0", "LC_ALL": "C",
                  "GIT_OPTIONAL_LOCKS": "0", "GIT_EDITOR": "true", "GIT_SEQUENCE_EDITOR": "true", "GIT_FLUSH": "0",
                  "GIT_LITERAL_PATHSPECS": "1"}
LOG_FORMAT = "--pretty=format:%h%x00%p%x00%D%x00%an%x00%cr%x00%ct%x00%s"
failures = []


def cores(spec):
    out = set()
    for part in spec.split(","):
        a, _, b = part.partition("-")
        out.update(range(int(a), int(b or a) + 1))
    return out


def git(repo, *args, env=GIT_ENV, inp=None):
    p = subprocess.run(["git", "-C", repo, *args], input=inp, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    if p.returncode != 0:
        raise SystemExit(f"git {' '.join(args)} in {repo}: {p.stderr.decode(errors='replace')}")
    return p.stdout


# git by its full path, found once, as the runner finds it (and as a shell
# remembers it): looked up on a long PATH at every start, each miss is an
# exec that fails first.
GIT = shutil.which("git", path=RUNNER_GIT_ENV["PATH"]) or "/usr/bin/git"


def timed_git(repo, args):
    """git started as a shell starts it (spawned, its output read to the
    end, waited for): subprocess.run's own work, up to 0.2 ms a run here,
    would be a client's cost on this side only."""
    here = os.getcwd()
    t = time.perf_counter()
    r, w = os.pipe()
    os.chdir(repo)
    try:
        pid = os.posix_spawn(GIT, [GIT, *args], RUNNER_GIT_ENV,
                             file_actions=[(os.POSIX_SPAWN_DUP2, w, 1), (os.POSIX_SPAWN_CLOSE, r),
                                           (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)])
    finally:
        os.chdir(here)
        os.close(w)
    parts = []
    while True:
        piece = os.read(r, 1 << 16)
        if not piece:
            break
        parts.append(piece)
    os.close(r)
    _, status = os.waitpid(pid, 0)
    return time.perf_counter() - t, os.waitstatus_to_exitcode(status), b"".join(parts)


# ---- fixtures

def fast_import(repo, stream_fn):
    os.makedirs(repo)
    git(repo, "init", "-q", "-b", "main")
    p = subprocess.Popen(["git", "-C", repo, "fast-import", "--quiet"], stdin=subprocess.PIPE, env=GIT_ENV)
    stream_fn(p.stdin)
    p.stdin.close()
    if p.wait() != 0:
        raise SystemExit("fast-import failed")
    git(repo, "checkout", "-q", "main")
    git(repo, "gc", "-q")


def history_stream(out, commits=50000, lines=5000):
    """Every 100th commit rewrites 10 lines of big.txt; the others change a small file."""
    text = [f"line {i} of the big file\n" for i in range(lines)]
    for c in range(1, commits + 1):
        out.write(b"commit refs/heads/main\nmark :%d\ncommitter Bench <bench@example.invalid> %d +0000\n" %
                  (c, 1700000000 + c))
        msg = b"change %d" % c
        out.write(b"data %d\n%s\n" % (len(msg), msg))
        if c > 1:
            out.write(b"from :%d\n" % (c - 1))
        if c % 100 == 1:
            for k in range(10):
                n = (c // 100 * 10 + k) % lines
                text[n] = f"line {n} changed by commit {c}\n"
            data = "".join(text).encode()
            out.write(b"M 100644 inline big.txt\ndata %d\n%s\n" % (len(data), data))
        else:
            data = b"%d\n" % c
            out.write(b"M 100644 inline small/%d.txt\ndata %d\n%s\n" % (c % 200, len(data), data))
        out.write(b"\n")


def big_stream(out, commits, lines=400000):
    """A 400,000-line file, 2,000 of its lines rewritten by each later commit."""
    import random
    rnd = random.Random(7)
    text = [f"line {i} of the big file: some text to make it look real {i * 7919 % 1000003}\n" for i in range(lines)]
    for c in range(1, commits + 1):
        if c > 1:
            for _ in range(2000):
                n = rnd.randrange(lines)
                text[n] = f"line {n} changed in commit {c}\n"
        data = "".join(text).encode()
        msg = b"commit %d" % c
        out.write(b"commit refs/heads/main\nmark :%d\nauthor A%d <a%d@example.com> %d +0000\n" %
                  (c, c % 5, c % 5, 1700000000 + c * 60))
        out.write(b"committer A <a@example.com> %d +0000\ndata %d\n%s\n" % (1700000000 + c * 60, len(msg), msg))
        if c > 1:
            out.write(b"from :%d\n" % (c - 1))
        out.write(b"M 100644 inline big.txt\ndata %d\n%s\n\n" % (len(data), data))


def made(path, build, say=None):
    """Builds the fixture at `path` once: in a scratch folder renamed into
    place when whole, so a run cut short leaves nothing half made behind."""
    if os.path.isdir(path):
        return
    if say:
        print(say, flush=True)
    part = path + ".part"
    shutil.rmtree(part, ignore_errors=True)
    build(part)
    os.rename(part, path)


def fixtures(work):
    ws = os.path.join(work, "ws")
    os.makedirs(ws, exist_ok=True)
    for name in os.listdir(ws):
        if os.path.islink(os.path.join(ws, name)):
            os.unlink(os.path.join(ws, name))
    for r in ("a", "b", "c"):
        def small(d, r=r):
            os.makedirs(d)
            git(d, "init", "-q", "-b", "main")
            with open(os.path.join(d, "f"), "w") as f:
                f.write(r + "\n")
            git(d, "add", "-A")
            git(d, "-c", "gc.auto=0", "commit", "-qm", "first", env=ID_ENV)
            git(d, "remote", "add", "origin", f"https://example.com/{r}.git")
        made(os.path.join(ws, r), small)
    side = os.path.join(work, "side")
    os.makedirs(side, exist_ok=True)
    if "history" in ONLY:
        made(os.path.join(side, "hist"), lambda d: fast_import(d, history_stream),
             "== making a history of 50,000 commits")

    def boost(b):
        shutil.copytree("/usr/include/boost", b, symlinks=True)
        git(b, "init", "-q", "-b", "main")
        git(b, "add", "-A")
        git(b, "-c", "gc.auto=0", "commit", "-qm", "boost", env=ID_ENV)
        git(b, "gc", "-q")
    if "boost" in ONLY:
        made(os.path.join(side, "boost"), boost, "== copying /usr/include/boost into a repository")
    if "big" in ONLY:
        made(os.path.join(side, f"big{BIG_COMMITS}"), lambda d: fast_import(d, lambda out: big_stream(out, BIG_COMMITS)),
             f"== making a 400,000-line file with {BIG_COMMITS} commits")
    return ws, side


# ---- the runner

def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def start_runner(work, ws, side):
    home = os.path.join(work, "home")
    shutil.rmtree(home, ignore_errors=True)
    os.makedirs(home)
    RUNNER_GIT_ENV["HOME"] = home
    port = free_port()
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "TERMINAL_ADDR": f"127.0.0.1:{port}",
           "TERMINAL_TOKEN": TOKEN, "QVL_PTYD": "0", "WORKSPACES_DIR": ws, "RUNNER_SELF_SWAP": "off",
           "QVL_WIPGUARD": "0"}
    log = open(os.path.join(work, "runner.log"), "wb")
    proc = subprocess.Popen(["taskset", "-c", CORES, RUNNER], env=env, stdout=log, stderr=log)
    for _ in range(300):
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
            c.request("GET", "/healthz")
            if c.getresponse().status == 200:
                break
        except OSError:
            time.sleep(0.1)
    else:
        raise SystemExit("the runner did not answer /healthz")
    return proc, port


def link_side(ws, side):
    """The other repositories enter as workspaces linked under the root,
    once the list of three has been measured."""
    for name in os.listdir(side):
        link = os.path.join(ws, name)
        if not os.path.lexists(link):
            os.symlink(os.path.join(side, name), link)


class Client:
    """One kept-alive connection, asked as curl asks: the request written in
    one piece, the answer read to its last byte (by its length, or its
    chunks), nothing else. http.client's own work, about 0.2 ms a request
    here, is no part of the runner's answer, and git beside it pays no
    such cost."""

    def __init__(self, port):
        self.port = port
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=120)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def _fill(self):
        data = self.sock.recv(1 << 20)
        if not data:
            raise SystemExit("the runner closed the connection")
        self.buf += data

    def _take(self, n):
        while len(self.buf) < n:
            self._fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def _line(self):
        while b"\r\n" not in self.buf:
            self._fill()
        line, _, self.buf = self.buf.partition(b"\r\n")
        return line

    def get(self, path):
        req = (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n"
               f"Authorization: Bearer {TOKEN}\r\n\r\n").encode()
        t = time.perf_counter()
        self.sock.sendall(req)
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        status = int(lines[0].split()[1])
        fields = {}
        for line in lines[1:]:
            k, _, v = line.partition(b":")
            fields[k.strip().lower()] = v.strip()
        if fields.get(b"transfer-encoding", b"").lower() == b"chunked":
            parts = []
            while True:
                size = int(self._line().split(b";")[0], 16)
                if size == 0:
                    while self._line():
                        pass
                    break
                parts.append(self._take(size))
                self._take(2)
            body = b"".join(parts)
        elif b"content-length" in fields:
            body = self._take(int(fields[b"content-length"]))
        elif status in (204, 304):
            body = b""
        else:
            raise SystemExit(f"GET {path}: an answer without a length on a kept-alive connection")
        return time.perf_counter() - t, status, body


def verdict(name, rnd, ratio, ok, detail):
    mark = "ok" if ok else "MISSED"
    print(f"{name} round {rnd}: {detail} ratio {ratio:.3f} [{mark}]", flush=True)
    if not ok:
        failures.append(f"{name} round {rnd}")


def same(name, a, b):
    if a != b:
        raise SystemExit(f"{name}: the runner's answer differs from git's")


# ---- the workspace list

def wrk(port, path, seconds=5):
    out = subprocess.run(["taskset", "-c", WRK_CORES, "wrk", "-t2", "-c32", f"-d{seconds}s", "--latency",
                          "-H", "Authorization: Bearer " + TOKEN, f"http://127.0.0.1:{port}{path}"],
                         stdout=subprocess.PIPE, text=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    m = re.search(r"99%\s+([\d.]+)(us|ms|s)\b", out)
    p99 = float(m.group(1)) * {"us": 1e-3, "ms": 1.0, "s": 1e3}[m.group(2)]
    bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    if bad:
        raise SystemExit(f"wrk {path}: {bad.group(1)} answers were not 200")
    return rps, p99


def list_from_git(ws):
    want = []
    for r in ("a", "b", "c"):
        d = os.path.join(ws, r)
        branch = git(d, "rev-parse", "--abbrev-ref", "HEAD").decode().strip()
        dirty = git(d, "status", "--porcelain").decode().strip() != ""
        origin = git(d, "remote", "get-url", "origin").decode().strip()
        want.append((r, branch, dirty, origin))
    return want


def list_from_runner(client):
    _, status, body = client.get("/workspaces")
    if status != 200:
        raise SystemExit(f"GET /workspaces answered {status}")
    got = []
    for w in json.loads(body):
        if w["id"] in ("a", "b", "c"):
            got.append((w["id"], w["branch"], w["dirty"], w["upstream"]))
    return got


def bench_list(port, ws):
    client = Client(port)
    wrk(port, "/workspaces", 2)  # warm
    for rnd in range(1, ROUNDS + 1):
        # The answer holds what git says, and a change to the index shows at
        # once: the status cache's rule.
        same("list", list_from_runner(client), list_from_git(ws))
        target = os.path.join(ws, "abc"[rnd % 3])
        with open(os.path.join(target, "f"), "a") as f:
            f.write(f"round {rnd}\n")
        git(target, "add", "f")
        same("list after a staged change", list_from_runner(client), list_from_git(ws))
        git(target, "-c", "gc.auto=0", "commit", "-qm", f"round {rnd}", env=ID_ENV)
        same("list after a commit", list_from_runner(client), list_from_git(ws))
        order = [("/workspaces", "list"), ("/healthz", "healthz")]
        if rnd % 2 == 0:
            order.reverse()
        got = {}
        for path, name in order:
            got[name] = wrk(port, path)
        ratio = got["list"][0] / got["healthz"][0]
        p99 = got["list"][1]
        verdict("GET /workspaces vs /healthz", rnd, ratio, ratio >= 0.2 and p99 < 5.0,
                f"list {got['list'][0]:.0f} req/s p99 {p99:.2f} ms, healthz {got['healthz'][0]:.0f} req/s "
                f"p99 {got['healthz'][1]:.2f} ms,")


# ---- kept-alive history queries

def blame_lines(porcelain):
    out = []
    for line in porcelain.split(b"\n"):
        f = line.split(b" ")
        if len(f[0]) == 40 and re.fullmatch(rb"[0-9a-f]{40}", f[0]) and len(f) >= 3:
            h = f[0].decode()
            out.append(("" if h == "0" * 40 else h, int(f[2])))
            if len(out) == 50000:
                break
    return out


def pairs(name, client, path, repo, args, check, goal, rnd, n):
    tr = tg = 0.0
    for i in range(n):
        first_runner = (i + rnd) % 2 == 0
        for side in ("runner", "git") if first_runner else ("git", "runner"):
            if side == "runner":
                t, status, body = client.get(path)
                if status != 200:
                    raise SystemExit(f"{path} answered {status}: {body[:200]}")
                tr += t
                rb = body
            else:
                t, code, out = timed_git(repo, args)
                if code != 0 and not (args[0] == "grep" and code == 1):  # grep: 1 is "nothing matched"
                    raise SystemExit(f"git {args[0]} failed")
                tg += t
                gb = out
    check(json.loads(rb), gb)
    ratio = tr / tg
    verdict(name, rnd, ratio, ratio <= goal, f"runner {tr / n * 1000:.2f} ms, git {tg / n * 1000:.2f} ms,")


def check_log(j, out):
    want = [line.split("\x00")[0] for line in out.decode().split("\n") if line]
    same("log", [c["hash"] for c in j["commits"]], want)


def check_blame(j, out):
    same("blame", [(l["hash"], l["line"]) for l in j["lines"]], blame_lines(out))


def bench_history(port, side):
    client = Client(port)
    repo = os.path.join(side, "hist")
    log = ["log", "-n", "50", LOG_FORMAT]
    blame = ["blame", "--line-porcelain", "--", "big.txt"]
    client.get("/workspaces/hist/git/log?n=50")
    for rnd in range(1, ROUNDS + 1):
        pairs("git log -n 50", client, "/workspaces/hist/git/log?n=50", repo, log, check_log, 1.05, rnd, PAIRS)
        pairs("git blame (5,000 lines)", client, "/workspaces/hist/git/blame?path=big.txt", repo, blame, check_blame,
              1.05, rnd, BLAME_PAIRS)


# ---- Boost: file list and search

def check_files(q, mx):
    def check(j, out):
        names = [p for p in out.split(b"\0") if p]
        want = [p.decode() for p in names if q.lower().encode() in p.lower()][:mx]
        same("files", j["files"], want)
    return check


def check_grep(mx):
    def check(j, out):
        want = []
        for line in out.split(b"\n"):
            if not line:
                continue
            path, _, rest = line.partition(b"\0")
            num, _, _ = rest.partition(b"\0")
            want.append((path.decode(), int(num)))
        same("search", [(h["path"], h["line"]) for h in j["hits"]], want[:mx])
    return check


def bench_boost(port, side):
    client = Client(port)
    repo = os.path.join(side, "boost")
    files = ["ls-files", "--cached", "--others", "--exclude-standard", "-z"]
    grep = lambda w: ["grep", "-nI", "--untracked", "--null", "-i", "--fixed-strings", "-e", w, "--", "."]
    client.get("/workspaces/boost/files")
    cases = [
        ("file list, filter 'spirit' (max 2000)", "/workspaces/boost/files?q=spirit&max=2000", files,
         check_files("spirit", 2000)),
        ("file list, no filter (max 2000)", "/workspaces/boost/files?max=2000", files, check_files("", 2000)),
        ("search, a rare word", "/workspaces/boost/search?q=zzyzx_not_there&max=5000", grep("zzyzx_not_there"),
         check_grep(5000)),
        ("search, 'BOOST_ASIO_DECL' (max 5000)", "/workspaces/boost/search?q=BOOST_ASIO_DECL&max=5000",
         grep("BOOST_ASIO_DECL"), check_grep(5000)),
    ]
    for rnd in range(1, ROUNDS + 1):
        for name, path, args, check in cases:
            pairs(name, client, path, repo, args, check, 1.2, rnd, max(PAIRS // 2, 5))


# ---- the 400,000-line blame

def bench_big(port, side):
    client = Client(port)
    name = f"big{BIG_COMMITS}"
    repo = os.path.join(side, name)
    blame = ["blame", "--line-porcelain", "--", "big.txt"]
    for rnd in range(1, ROUNDS + 1):
        pairs(f"git blame (400,000 lines, {BIG_COMMITS} commits)", client, f"/workspaces/{name}/git/blame?path=big.txt",
              repo, blame, check_blame, 1.1, rnd, 1)


def main():
    os.sched_setaffinity(0, cores(CORES))
    work = os.environ.get("WORK") or tempfile.mkdtemp(prefix="qvl-git-bench-")
    ws, side = fixtures(work)
    proc, port = start_runner(work, ws, side)
    try:
        print(f"== runner and git on cores {CORES}, wrk on {WRK_CORES}; load {open('/proc/loadavg').read().split()[:3]}",
              flush=True)
        if "list" in ONLY:
            bench_list(port, ws)
        link_side(ws, side)
        if "history" in ONLY:
            bench_history(port, side)
        if "boost" in ONLY:
            bench_boost(port, side)
        if "big" in ONLY:
            bench_big(port, side)
    finally:
        proc.terminate()
        proc.wait()
        if not os.environ.get("WORK"):
            shutil.rmtree(work, ignore_errors=True)
    print(f"== load {open('/proc/loadavg').read().split()[:3]}")
    if failures:
        print("== goals missed in: " + ", ".join(failures))
        sys.exit(1)
    print("== every goal held in every round")


if __name__ == "__main__":
    main()
