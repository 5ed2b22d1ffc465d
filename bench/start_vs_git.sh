#!/usr/bin/env bash
# Start-up of the built programs as a person starts them, beside
# `git --version`: `qvl --version`, `qvl help` and `qvl-runner version`,
# each a whole process (exec, loader, static set-up, the answer, exit).
#
#   bash bench/start_vs_git.sh                 # 7 rounds of 200 starts a side, on core 3
#   ROUNDS=5 RUNS=100 CPU=5 bash bench/start_vs_git.sh [build/dev]
#
# Fair by construction: every process runs pinned to the same core
# (taskset on bench/spawn_pair.c, which starts them without a shell, with
# their output to /dev/null), the reference and the program are started in
# turns, one start each at a time, the first of each pair alternating, and
# each program's answer is checked before the first round (exit status 0
# and the text it must print). Every round's means and their ratio
# (program over git) are printed, then the worst ratio of each program.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/dev}
rounds=${ROUNDS:-7}
runs=${RUNS:-200}
cpu=${CPU:-3}
for b in qvl qvl-runner; do
  [[ -x "$build/bin/$b" ]] || { echo "build $build/bin/$b first (cmake --build $build --target qvl qvl-runner)"; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"  # the programs never see the real home
mkdir -p "$HOME"

qvl="$build/bin/qvl"
runner="$build/bin/qvl-runner"
# The answers: what each must print.
check() {  # name, pattern, command...
  local name=$1 pattern=$2
  shift 2
  local out
  if ! out=$("$@" 2>&1); then
    echo "bench: $name failed: $out" >&2
    exit 1
  fi
  if ! grep -Eq "$pattern" <<<"$out"; then
    echo "bench: $name printed something else: ${out:0:200}" >&2
    exit 1
  fi
}
check "git --version" '^git version [0-9]' git --version
check "qvl --version" '^qvl [0-9]+\.[0-9]+' "$qvl" --version
check "qvl help" '^this machine:' "$qvl" help
check "qvl-runner version" '^[0-9]+\.[0-9]+' "$runner" version
echo "answers checked; $rounds rounds of $runs starts a side, all on core $cpu"

cc -O2 -o "$work/spawn_pair" bench/spawn_pair.c
declare -A worst
for cmd in "$qvl --version" "$qvl help" "$runner version"; do
  name=${cmd#"$build/bin/"}
  echo "--- $name beside git --version"
  printf '%5s %10s %10s %7s\n' round prog_ms git_ms ratio
  w=0
  for r in $(seq 1 "$rounds"); do
    # shellcheck disable=SC2086 # the command's words
    read -r a b < <(taskset -c "$cpu" "$work/spawn_pair" "$runs" -- $cmd -- git --version)
    ratio=$(python3 -c 'import sys; print("%.3f" % (float(sys.argv[1]) / float(sys.argv[2])))' "$a" "$b")
    python3 -c 'import sys; print("%5d %10.3f %10.3f %7s" % (int(sys.argv[1]), float(sys.argv[2]) * 1e3, float(sys.argv[3]) * 1e3, sys.argv[4]))' \
      "$r" "$a" "$b" "$ratio"
    w=$(python3 -c 'import sys; print(max(float(sys.argv[1]), float(sys.argv[2])))' "$w" "$ratio")
  done
  worst[$name]=$w
done
echo "--- worst ratio of every round (goal: at most 1.2)"
for k in "${!worst[@]}"; do printf '%-22s %s\n' "$k" "${worst[$k]}"; done
