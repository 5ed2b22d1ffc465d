#!/usr/bin/env bash
# The build's cost: configures and builds every target into a fresh build
# folder with ccache off, then prints the CPU seconds (user plus system, of
# the build and all its children) per thousand lines of C++ (code and
# tests). Wall time is printed too, but on a shared machine only the CPU
# seconds compare from one run to the next.
#
#   bash scripts/build-cost.sh                 # what CI compiles (the ci preset)
#   bash scripts/build-cost.sh dev             # the developers' build
#   bash scripts/build-cost.sh dev -DQVL_UNITY_BUILD=OFF   # extra cmake options
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
preset=${1:-ci}
shift || true
out="$root/build/cost-$preset"

bash scripts/setup.sh

# Lines of C++: every .cpp and .hpp in the tree, outside build folders.
lines=$(find "$root" \( -name .git -o -name 'build' -o -name 'build-*' \) -prune -o \
          -type f \( -name '*.cpp' -o -name '*.hpp' \) -print0 |
        xargs -0 cat | wc -l)

# `times` prints the shell's own CPU time, then its children's, each as
# "XmY.YYYs"; the build's share is the children's time after it less before.
# It must run in this shell, not in a subshell, to see the children.
to_seconds() { awk -v t="$1" 'BEGIN { split(t, p, "m"); sub("s", "", p[2]); printf "%.2f", p[1] * 60 + p[2] }'; }
times_file=$(mktemp)
trap 'rm -f "$times_file"' EXIT

rm -rf "$out"
mkdir -p build
times >"$times_file"
read -r user0 sys0 < <(sed -n 2p "$times_file")
start=$(date +%s.%N)
(
  export CCACHE_DISABLE=1
  cmake --preset "$preset" -B "$out" "$@" >/dev/null
  cmake --build "$out" --parallel "$(nproc)"
) >"$out.log" 2>&1 || { tail -n 40 "$out.log"; echo "build-cost: the build failed (log: $out.log)" >&2; exit 1; }
end=$(date +%s.%N)
times >"$times_file"
read -r user1 sys1 < <(sed -n 2p "$times_file")

awk -v l="$lines" -v u0="$(to_seconds "$user0")" -v u1="$(to_seconds "$user1")" \
    -v s0="$(to_seconds "$sys0")" -v s1="$(to_seconds "$sys1")" -v w0="$start" -v w1="$end" -v p="$preset" 'BEGIN {
  u = u1 - u0; s = s1 - s0; cpu = u + s
  printf "preset:              %s\n", p
  printf "lines of C++:        %d\n", l
  printf "CPU seconds:         %.1f (user %.1f, system %.1f)\n", cpu, u, s
  printf "CPU s per 1000 lines: %.2f\n", cpu / (l / 1000)
  printf "wall seconds:        %.1f\n", w1 - w0
}'
