#!/usr/bin/env bash
# Bytes per second of `cat` of one large file in a shell, through the
# runner's terminal registry to one WebSocket viewer (bench_terminal), beside
# the same file through tmux to one attached client, on this machine, at the
# same terminal size (80x24), one after the other.
#
#   bash bench/terminal_vs_tmux.sh                 # a 200 MB file made in /tmp
#   QVL_BENCH_FILE=/path/to/file bash bench/terminal_vs_tmux.sh
#
# The tmux client runs attached in a pseudo-terminal of its own (script),
# whose output is thrown away, as a terminal emulator would consume it.
set -Eeuo pipefail
# A step that fails says which one, rather than ending the script silently.
trap 'echo "bench: failed (status $?) at line $LINENO: $BASH_COMMAND" >&2' ERR
cd "$(dirname "$0")/.."

bench=${BENCH:-build/dev/bench/bench_terminal}
file=${QVL_BENCH_FILE:-/tmp/qvl-terminal-bench-200m.txt}
for tool in tmux script; do
  command -v "$tool" >/dev/null 2>&1 || { echo "bench: $tool is missing (bash scripts/setup.sh)" >&2; exit 1; }
done
if [ ! -x "$bench" ]; then
  echo "bench: $bench is missing; build first: cmake --build --preset dev --target bench_terminal" >&2
  exit 1
fi
if [ ! -s "$file" ]; then
  line="QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAxMjM0NTY3"
  # yes ends on SIGPIPE when head has enough, which pipefail would count as
  # a failure: only head's status matters here.
  (set +o pipefail; yes "$line" | head -c 200000016) > "$file.tmp"
  mv "$file.tmp" "$file"
fi
size=$(stat -c %s "$file")

echo "== registry -> WebSocket viewer"
if [ -z "${SKIP_REGISTRY:-}" ]; then
  out=$(QVL_BENCH_FILE="$file" "$bench" --benchmark_filter=CatThrough 2>"$file.err") || {
    echo "bench: $bench failed:" >&2
    cat "$file.err" >&2
    exit 1
  }
  rm -f "$file.err"
  printf '%s\n' "$out" | grep -E "^BM_" || { echo "bench: $bench printed no result:" >&2; printf '%s\n' "$out" >&2; exit 1; }
fi

echo "== tmux -> attached client"
sock=$(mktemp -u /tmp/qvl-tmux-bench.XXXXXX)
cleanup() { tmux -S "$sock" kill-server >/dev/null 2>&1 || true; rm -f "$sock"; }
trap cleanup EXIT
for run in 1 2 3; do
  tmux -S "$sock" -f /dev/null new-session -d -x 80 -y 24 -s bench "sh"
  # The client's input stays open and silent (an ended input would type
  # ^D): a fifo this script holds open until the run is over.
  fifo=$(mktemp -u /tmp/qvl-tmux-bench-in.XXXXXX)
  mkfifo "$fifo"
  script -qfc "stty cols 80 rows 24; tmux -S $sock attach -t bench" /dev/null < "$fifo" > /dev/null 2>&1 &
  client=$!
  exec 3> "$fifo"
  sleep 0.5
  start=$(date +%s%N)
  tmux -S "$sock" send-keys -t bench "cat '$file'; tmux -S '$sock' wait-for -S done" Enter
  tmux -S "$sock" wait-for done
  end=$(date +%s%N)
  ns=$((end - start))
  awk -v b="$size" -v ns="$ns" -v r="$run" 'BEGIN { printf "tmux run %d: %.0f ms, %.1f MB/s\n", r, ns / 1e6, b / (ns / 1e9) / 1048576 }'
  tmux -S "$sock" kill-server >/dev/null 2>&1 || true
  exec 3>&-
  rm -f "$fifo"
  wait "$client" 2>/dev/null || true
done
