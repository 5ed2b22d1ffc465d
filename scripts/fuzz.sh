#!/usr/bin/env bash
# Builds the fuzz targets (the "fuzz" preset: clang, libFuzzer, ASan and
# UBSan) and runs each for a bounded time, FUZZ_SECONDS (20) apiece, over
# its corpus folder. An input that crashes is saved into that folder as
# crash-<hash>, where the package's tests replay it from then on; the
# script then fails. Inputs found along the way are not kept.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
seconds=${FUZZ_SECONDS:-20}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
list=build/fuzz/fuzz/targets.txt
[ -s "$list" ] || { echo "fuzz: no fuzz targets declared" >&2; exit 1; }
status=0
while read -r target corpus; do
  scratch=$(mktemp -d)
  echo "fuzz: $target for ${seconds}s over $corpus"
  if ! "build/fuzz/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$corpus/crash-" "$scratch" "$corpus" </dev/null; then
    echo "fuzz: $target failed; the input is in $corpus" >&2
    status=1
  fi
  rm -rf "$scratch"
done <"$list"
exit $status
