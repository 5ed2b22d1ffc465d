#!/usr/bin/env bash
# Bytes per second of `cat` of one large file in a shell: the built runner
# and its shell holder to one WebSocket viewer, beside tmux to one attached
# client, at the same terminal size (80x24), both pinned to the same cores,
# in alternating rounds, every round's times and speed ratio printed
# (bench/terminal_runner_vs_tmux.py, PARTS=cat; the goal is the runner at
# least twice as fast). With INPROC=1 the figure of the terminal registry
# inside one process (bench_terminal) follows, labelled as in-process.
#
#   bash bench/terminal_vs_tmux.sh                 # a 200 MB file made in /tmp
#   QVL_BENCH_FILE=/path/to/file ROUNDS=5 CPUS=4-7 bash bench/terminal_vs_tmux.sh
set -Eeuo pipefail
trap 'echo "bench: failed (status $?) at line $LINENO: $BASH_COMMAND" >&2' ERR
cd "$(dirname "$0")/.."
command -v tmux >/dev/null 2>&1 || { echo "bench: tmux is missing (bash scripts/setup.sh)" >&2; exit 1; }
PARTS=cat python3 bench/terminal_runner_vs_tmux.py
if [ -n "${INPROC:-}" ]; then
  bench=${BENCH:-build/dev/bench/bench_terminal}
  [ -x "$bench" ] || { echo "bench: $bench is missing; build it first" >&2; exit 1; }
  echo "== the terminal registry to a WebSocket viewer (in-process)"
  QVL_BENCH_FILE=${QVL_BENCH_FILE:-/tmp/qvl-terminal-bench-200m.txt} "$bench" --benchmark_filter=CatThrough 2>/dev/null |
    grep -E "^BM_" | sed 's/^/in-process: /'
fi
