#!/usr/bin/env bash
# Runs every fuzz target over its corpus, in parallel on every core, within
# one wall budget whatever their number. The targets and the libraries they
# fuzz are those of the sanitized "ci" build (clang, libFuzzer, ASan and
# UBSan), the very objects the CI tests ran: in CI they are built already.
#
# The targets share FUZZ_BUDGET (240) seconds of wall time on every core:
# each one, as it starts, gets an equal part of the time left before the
# step's deadline among the targets not yet started, at least
# FUZZ_MIN_SECONDS (1), so a target that starts or replays slowly takes
# from the ones after it and the step ends within its budget;
# FUZZ_SECONDS, when set, is every target's time instead. A target always
# replays its whole corpus first, however short its share. An input that crashes is saved into its corpus
# folder as crash-<hash>, where the package's tests replay it from then on;
# the script then fails. Inputs found along the way are not kept. Each
# target's own output goes to build/ci/fuzz/<target>.log; a failing
# target's tail is printed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=build/ci
[ -f "$build/build.ninja" ] || cmake --preset ci >/dev/null
cmake --build --preset fuzz
list=$build/fuzz/targets.txt
[ -s "$list" ] || { echo "fuzz: no fuzz targets declared" >&2; exit 1; }

jobs=$(nproc)
count=$(wc -l <"$list")
budget=${FUZZ_BUDGET:-240}
min=${FUZZ_MIN_SECONDS:-1}
# Each run's start, corpus replay and end take about a second beside its
# share: the shares leave that out.
overhead=${FUZZ_OVERHEAD_SECONDS:-1}
deadline=$(( $(date +%s) + budget ))
echo "fuzz: $count targets, $jobs at a time, within ${budget}s"

# The leak check at a target's end leaves out what cmake/lsan.supp names,
# as in the tests; its entries match function names, so the reports are
# symbolized.
export LSAN_OPTIONS="suppressions=$PWD/cmake/lsan.supp:print_suppressions=0"
symbolizer=$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)
[ -z "$symbolizer" ] || export ASAN_SYMBOLIZER_PATH="$symbolizer"

results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
export build results jobs count min overhead deadline
export FUZZ_SECONDS="${FUZZ_SECONDS:-}"
# One target, the n-th to start: its result goes to a file of its own, so
# that the runs in parallel never write into one file.
run_one() {
  local n=$1 target=$2 corpus=$3
  local scratch tmp log="$build/fuzz/$target.log" seconds
  if [ -n "$FUZZ_SECONDS" ]; then
    seconds=$FUZZ_SECONDS
  else
    # The time left, on every core, shared among this target and those
    # after it; the ones still running hold their cores meanwhile.
    local left=$(( deadline - $(date +%s) ))
    local after=$(( count - n + 1 ))
    seconds=$(( left * jobs / (after + jobs - 1) - overhead ))
    [ "$seconds" -ge "$min" ] || seconds=$min
  fi
  scratch=$(mktemp -d)
  # The target's own temporary folders go in a folder of the run's, so a
  # run that ends without tidying up (a crash, a timeout) leaves nothing;
  # not in the scratch corpus, which libFuzzer reads back as inputs.
  tmp=$(mktemp -d)
  if TMPDIR="$tmp" "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$corpus/" "$scratch" "$corpus" </dev/null >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz: $target: ${runs:-?} runs"
    touch "$results/$target.passed"
  else
    { tail -n 60 "$log"; echo "fuzz: $target failed; the input is in $corpus"; } >&2
    touch "$results/$target.failed"
  fi
  rm -rf "$scratch" "$tmp"
}
export -f run_one
nl -ba -w1 -s' ' "$list" | xargs -P "$jobs" -L 1 bash -c 'run_one "$@"' _ || true

passed=$(find "$results" -name '*.passed' | wc -l)
failed=$(( count - passed ))
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
