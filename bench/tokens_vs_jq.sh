#!/usr/bin/env bash
# The token report over a generated year of agent journals, as a person
# runs it (`qvl tokens --window all`, the whole process, with that year's
# journals in its HOME), beside one pass of jq summing the same token
# fields over the same files: cold (qvl's token index removed before each
# of its runs) and warm (the index kept), in alternating rounds, both
# pinned to the same cores, every round's times and ratio printed. Before
# the rounds the answers are compared: jq's total and count of usage
# records against the total and the calls qvl prints.
#
# The figures of bench_tokens that follow (the warm pass after a day of new
# lines, the warm pass in its phases) are in-process, labelled so.
#
# Usage: bash bench/tokens_vs_jq.sh [build/dev] [rounds]      CPUS=2-5 to pin elsewhere
# Generates the year once (the first call), untimed.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/dev}
rounds=${2:-5}
cpus=${CPUS:-2-5}
bin="$build/bench/bench_tokens"
qvl="$build/bin/qvl"
for b in "$bin" "$qvl"; do
  [[ -x "$b" ]] || { echo "build $b first (cmake --build --preset dev --target bench_tokens qvl)"; exit 1; }
done
inputs=$(mktemp -d)
trap 'rm -rf "$inputs"' EXIT
export QVL_BENCH_INPUTS=$inputs
"$bin" --benchmark_filter=NONE >/dev/null 2>&1 || true
"$bin" --benchmark_filter='^BM_WarmRefreshAndReport$' --benchmark_min_time=0.01 >/dev/null 2>&1
index="$inputs/.quorvel/tokens/index.json"
rm -f "$index"
files=$(find "$inputs/.claude" "$inputs/.codex" -name '*.jsonl' | wc -l)
echo "--- input: $files files, $(du -sh "$inputs" | cut -f1); pinned to cores $cpus"

jq_pass() {
  find "$inputs/.claude" "$inputs/.codex" -name '*.jsonl' -print0 | xargs -0 cat |
    taskset -c "$cpus" jq -n 'reduce (inputs | (.message.usage? // .payload.usage? // empty)) as $u ([0, 0];
             [.[0] + ($u.input_tokens // 0) + ($u.cache_creation_input_tokens // 0)
               + ($u.cache_read_input_tokens // 0) + ($u.output_tokens // 0), .[1] + 1]) | "\(.[0]) \(.[1])"' -r
}
qvl_pass() { HOME="$inputs" taskset -c "$cpus" "$qvl" tokens --window all; }

# The answers: qvl prints its total rounded (4.1G, 689.3k) and its calls.
read -r jq_total jq_calls < <(jq_pass)
report=$(qvl_pass)
qvl_total=$(awk '$1 == "total" {print $2; exit}' <<<"$report")
qvl_calls=$(grep -oE '^  [0-9]+ calls' <<<"$report" | tr -dc 0-9)
want_total=$(python3 -c 'import sys
n = int(sys.argv[1])
for unit, scale in (("G", 1e9), ("M", 1e6), ("k", 1e3)):
    if n >= scale:
        print("%.1f%s" % (n / scale, unit)); break
else:
    print(n)' "$jq_total")
if [ "$qvl_total" != "$want_total" ] || [ "$qvl_calls" != "$jq_calls" ]; then
  echo "bench: the answers differ: qvl total $qvl_total over $qvl_calls calls, jq $jq_total ($want_total) over $jq_calls" >&2
  exit 1
fi
echo "--- answers equal: $jq_total tokens ($want_total) over $jq_calls usage records"

ms() { date +%s%N; }
for kind in cold warm; do
  echo "--- $kind: qvl tokens --window all (whole process) beside jq (one pass)"
  worst=0
  for r in $(seq "$rounds"); do
    run_qvl() {
      [ "$kind" = cold ] && rm -f "$index"
      local t0; t0=$(ms); qvl_pass >/dev/null; echo $(( ($(ms) - t0) / 1000000 ))
    }
    run_jq() { local t0; t0=$(ms); jq_pass >/dev/null; echo $(( ($(ms) - t0) / 1000000 )); }
    if (( r % 2 )); then a=$(run_qvl); b=$(run_jq); else b=$(run_jq); a=$(run_qvl); fi
    ratio=$(python3 -c 'import sys; print("%.3f" % (int(sys.argv[1]) / int(sys.argv[2])))' "$a" "$b")
    worst=$(python3 -c 'import sys; print(max(float(sys.argv[1]), float(sys.argv[2])))' "$worst" "$ratio")
    echo "round $r: qvl $a ms, jq $b ms, qvl/jq $ratio"
  done
  echo "$kind: worst qvl/jq $worst"
done
"$bin" --benchmark_filter='^BM_AfterADayAppended' 2>/dev/null | grep -E '^BM_' | sed 's/^/tokens after a day appended (in-process): /'
# Where the warm pass's time goes (builds that have the phase benchmarks).
"$bin" --benchmark_filter='^BM_WarmPhase' 2>/dev/null | grep -E '^BM_' | sed 's/^/tokens warm phase (in-process): /' || true
