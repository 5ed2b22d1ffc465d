#!/usr/bin/env bash
# The token report over a generated year of agent journals beside one pass
# of jq summing the same token fields over the same files, in alternating
# rounds; then the warm pass (nothing changed), the pass after a day of
# new lines and the warm pass in its phases. The tokens figures are
# in-process (bench_tokens runs the library's refresh, price table and
# report as `qvl tokens` will).
# Usage: bash bench/tokens_vs_jq.sh [build/dev] [rounds]
set -euo pipefail
build=${1:-build/dev}
rounds=${2:-3}
bin="$build/bench/bench_tokens"
[[ -x "$bin" ]] || { echo "build $bin first (cmake --build --preset dev --target bench_tokens)"; exit 1; }
inputs=$(mktemp -d)
trap 'rm -rf "$inputs"' EXIT
export QVL_BENCH_INPUTS=$inputs
# Generates the year once (the first call), untimed.
"$bin" --benchmark_filter=NONE >/dev/null 2>&1 || true
"$bin" --benchmark_filter='^BM_WarmRefreshAndReport$' --benchmark_min_time=0.01 >/dev/null 2>&1
rm -f "$inputs/.quorvel/tokens/index.json"
files=$(find "$inputs/.claude" "$inputs/.codex" -name '*.jsonl' | wc -l)
lines=$(cat $(find "$inputs/.claude" "$inputs/.codex" -name '*.jsonl') | grep -c -e '"usage"' -e '"token_usage_record"')
echo "--- input: $files files, $lines usage lines, $(du -sh "$inputs" | cut -f1)"
jq_pass() {
  find "$inputs/.claude" "$inputs/.codex" -name '*.jsonl' -print0 | xargs -0 cat |
    jq -n 'reduce (inputs | (.message.usage? // .payload.usage? // empty)) as $u (0;
             . + ($u.input_tokens // 0) + ($u.cache_creation_input_tokens // 0)
               + ($u.cache_read_input_tokens // 0) + ($u.output_tokens // 0))' >/dev/null
}
ms() { date +%s%N; }
for r in $(seq "$rounds"); do
  t0=$(ms)
  "$bin" --benchmark_filter='^BM_ColdRefreshAndReport' 2>/dev/null | grep -E '^BM_' | sed 's/^/tokens cold (in-process, 3 passes): /'
  t1=$(ms)
  jq_pass
  t2=$(ms)
  echo "round $r: jq one pass $(( (t2 - t1) / 1000000 )) ms"
done
"$bin" --benchmark_filter='^BM_WarmRefreshAndReport$' 2>/dev/null | grep -E '^BM_' | sed 's/^/tokens warm (in-process): /'
"$bin" --benchmark_filter='^BM_AfterADayAppended' 2>/dev/null | grep -E '^BM_' | sed 's/^/tokens after a day appended (in-process): /'
# Where the warm pass's time goes (builds that have the phase benchmarks).
"$bin" --benchmark_filter='^BM_WarmPhase' 2>/dev/null | grep -E '^BM_' | sed 's/^/tokens warm phase (in-process): /' || true
