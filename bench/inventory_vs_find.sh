#!/usr/bin/env bash
# The working-copy inventory beside `find -name SKILL.md` over the same tree
# of about 100,000 entries (1,000 folders of 10 folders of 9 files, a skill
# in every hundredth folder), made in a temporary folder unless
# $QVL_BENCH_TREE names one. Usage: bash bench/inventory_vs_find.sh [build/dev]
set -euo pipefail
build=${1:-build/dev}
bench="$build/bench/bench_inventory"
[[ -x "$bench" ]] || { echo "build $bench first (cmake --build --preset dev --target bench_inventory)"; exit 1; }
tree=${QVL_BENCH_TREE:-}
if [[ -z "$tree" ]]; then
  made=$(mktemp -d)
  trap 'rm -rf "$made"' EXIT
  tree="$made/tree"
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
fi
echo "tree: $tree ($(find "$tree" | wc -l) entries)"
echo "--- find -name SKILL.md (three runs)"
for i in 1 2 3; do
  /usr/bin/time -f "find: %e s wall, %U s user, %S s sys" find "$tree" -name SKILL.md >/dev/null
done
echo "--- bench_inventory"
QVL_BENCH_TREE="$tree" "$bench" --benchmark_min_time=0.5
