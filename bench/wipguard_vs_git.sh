#!/usr/bin/env bash
# One snapshot of the unpushed-work guard (bench_wipguard_snapshot) beside
# a shell script running the same git steps (copy the index, add -A,
# write-tree, commit-tree, push) on a working copy of 20,000 files with 500
# of them changed, pushing to a local bare repository; in alternating
# rounds, the 500 files given new content before each run so that every
# run pushes 500 new blobs. Prints each side's median wall time and their
# ratio.
# Usage: bash bench/wipguard_vs_git.sh [build/dev] [rounds]
set -euo pipefail
build=${1:-build/dev}
rounds=${2:-7}
bin="$(cd "$build" && pwd)/bench/bench_wipguard_snapshot"
[[ -x "$bin" ]] || { echo "build $bin first (cmake --build --preset dev --target bench_wipguard_snapshot)"; exit 1; }
tmp=$(mktemp -d /tmp/qvl-wipbench.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
repo=$tmp/work
git init -q --bare -b main "$tmp/remote.git"
git init -q -b main "$repo"
cd "$repo"
for d in $(seq 0 199); do
  mkdir -p "src/d$d"
  for f in $(seq 0 99); do printf 'package d%s\n// file %s of folder %s\nconst V = %s\n' "$d" "$f" "$d" "$f" > "src/d$d/f$f.go"; done
done
git add -A
git -c user.name=b -c user.email=b@example.com commit -qm first
git remote add origin "$tmp/remote.git"
git push -q -u origin main
echo "--- $(git ls-files | wc -l) files, 500 changed per round, remote $tmp/remote.git"
change() {  # gives the 500 files new content: $1 names the run
  for d in $(seq 0 4 199); do
    for f in $(seq 0 9); do printf 'package d%s\n// changed by %s\n' "$d" "$1" > "src/d$d/f$f.go"; done
  done
}
script_steps() {
  idx=$(mktemp "$tmp/idx.XXXXXX")
  cp "$(git rev-parse --path-format=absolute --git-path index)" "$idx"
  GIT_INDEX_FILE=$idx git add -A -- .
  tree=$(GIT_INDEX_FILE=$idx git write-tree)
  c=$(git -c user.name=b -c user.email=b@example.com commit-tree "$tree" -p HEAD -m wip)
  git push --no-verify --force --quiet origin "$c:refs/heads/wip/script"
  rm -f "$idx"
}
ms() { date +%s%N; }
guard=() shell=()
for r in $(seq "$rounds"); do
  change "guard-$r"
  t=$(QVL_BENCH_REPO=$repo "$bin" 2>/dev/null | awk '/^BM_Snapshot/ { print $2 }')
  [[ -n "$t" ]] || { echo "the snapshot failed:"; QVL_BENCH_REPO=$repo "$bin"; exit 1; }
  guard+=("${t%.*}")
  change "script-$r"
  t0=$(ms)
  script_steps
  shell+=($(( ($(ms) - t0) / 1000000 )))
  echo "round $r: guard ${guard[-1]} ms, script ${shell[-1]} ms"
done
median() { printf '%s\n' "$@" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
g=$(median "${guard[@]}") s=$(median "${shell[@]}")
echo "median: guard $g ms, script $s ms, ratio $(awk -v g="$g" -v s="$s" 'BEGIN { printf "%.2f", g / s }')"
