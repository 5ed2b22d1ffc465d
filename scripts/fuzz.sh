#!/usr/bin/env bash
# Builds the fuzz targets (the "fuzz" preset: clang, libFuzzer, ASan and
# UBSan, the libraries they fuzz built the same way) and runs each for a
# bounded time, FUZZ_SECONDS (20) apiece, over its corpus folder. An input
# that crashes is saved into that folder as crash-<hash>, where the
# package's tests replay it from then on; the script then fails. Inputs
# found along the way are not kept. Each target's own output goes to
# build/fuzz/fuzz/<target>.log; a failing target's tail is printed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
seconds=${FUZZ_SECONDS:-20}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
list=build/fuzz/fuzz/targets.txt
[ -s "$list" ] || { echo "fuzz: no fuzz targets declared" >&2; exit 1; }
passed=0
failed=0
while read -r target corpus; do
  scratch=$(mktemp -d)
  log="build/fuzz/fuzz/$target.log"
  echo "fuzz: $target for ${seconds}s over $corpus"
  if "build/fuzz/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$corpus/" "$scratch" "$corpus" </dev/null >"$log" 2>&1; then
    grep -E '^stat::number_of_executed_units' "$log" | sed "s/^/fuzz: $target: /" || true
    passed=$((passed + 1))
  else
    tail -n 60 "$log" >&2
    echo "fuzz: $target failed; the input is in $corpus" >&2
    failed=$((failed + 1))
  fi
  rm -rf "$scratch"
done <"$list"
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
