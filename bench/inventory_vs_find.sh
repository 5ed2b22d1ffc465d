#!/usr/bin/env bash
# The working-copy inventory as a person's client asks the built runner for
# it (GET /workspaces/{id}/inventory with curl), beside `find -name
# SKILL.md` over the same tree of about 100,000 entries (1,000 folders of
# 10 folders of 9 files, a skill in every hundredth folder), made in a
# temporary folder, in alternating rounds, the runner and every command
# pinned to the same cores (CPUS), every round's times and ratio printed.
# The answers are checked first: the runner's inventory names every skill
# find finds. bench_inventory's figure over the same tree is printed last,
# labelled as in-process.
# Usage: bash bench/inventory_vs_find.sh [build/dev] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
build_and_rounds "$@"
need_built qvl-runner "$RUNNER"
made=$(mktemp -d)
trap 'stop_runner; rm -rf "$made"' EXIT
tree="$made/ws/tree"
python3 - "$tree" <<'PY'
import os, sys
root = sys.argv[1]
for a in range(1000):
    for b in range(10):
        d = os.path.join(root, f"p{a}", f"m{b}")
        os.makedirs(d)
        for f in range(8):
            open(os.path.join(d, f"f{f}.ts"), "w").write("x")
        last = "SKILL.md" if b == 0 and a % 10 == 0 else "f8.ts"
        open(os.path.join(d, last), "w").write("---\nname: s\n---\n")
PY
git -C "$tree" init -q -b main
mkdir -p "$made/home"
echo "tree: $tree ($(find "$tree" | wc -l) entries); pinned to cores ${CPUS:-2-5}"
start_runner "$made/home" "$made/ws"
check_get "bench: the inventory" "$made/body" get_ms "/workspaces/tree/inventory" "$made/body"
skills=$(grep -o 'SKILL.md' "$made/body" | wc -l)
found=$(find "$tree" -name SKILL.md | wc -l)
[ "$skills" -ge "$found" ] && [ "$found" -gt 0 ] ||
  { echo "bench: the inventory names $skills skills, find finds $found"; exit 1; }
echo "--- answers checked: find finds $found skills, the inventory names them all"
for r in $(seq "$rounds"); do
  runner_side() { read -r code a < <(get_ms "/workspaces/tree/inventory" "$made/body"); }
  find_side() { b=$(run_ms find "$tree" -name SKILL.md); }
  if (( r % 2 )); then runner_side; find_side; else find_side; runner_side; fi
  echo "round $r: runner GET inventory $a ms, find $b ms, runner/find $(ratio "$a" "$b")"
done
if [[ -x "$build/bench/bench_inventory" ]]; then
  QVL_BENCH_TREE="$tree" "$build/bench/bench_inventory" --benchmark_min_time=0.5 2>&1 | grep -E '^BM_' |
    sed 's/^/in-process: /'
fi
