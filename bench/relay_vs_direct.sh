#!/usr/bin/env bash
# The built runner in node mode, reached through its relay (a hub played on
# loopback by bench_relay) beside the same calls sent straight to its
# loopback listener: GET /healthz one request at a time, and a plain shell
# printing 4 MB per iteration. The two roads alternate round after round,
# the order swapped every round; every round's figure is printed, then the
# medians and the ratios.
#
#   bash bench/relay_vs_direct.sh             # 5 rounds, dev build
#   ROUNDS=9 bash bench/relay_vs_direct.sh
set -Eeuo pipefail
cd "$(dirname "$0")/.."
bin=${BENCH:-build/dev/bench/bench_relay}
if [ ! -x "$bin" ] || [ ! -x build/dev/bin/qvl-runner ]; then
  cmake --preset dev >/dev/null
  cmake --build --preset dev -j4 --target bench_relay qvl-runner >/dev/null
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$bin" --benchmark_out="$out" --benchmark_out_format=json
python3 - "$out" <<'PY'
import json, statistics, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
by = {}
for b in runs:
    name = b["name"].split("/round:")[0]
    by.setdefault(name, []).append(b)
def med(name, key):
    return statistics.median(b[key] for b in by[name])
hd = med("healthz/direct", "real_time"); hr = med("healthz/relayed", "real_time")
sd = med("shell/direct", "bytes_per_second"); sr = med("shell/relayed", "bytes_per_second")
unit = by["healthz/direct"][0]["time_unit"]
print(f"healthz direct  {hd:10.1f} {unit}/request   relayed {hr:10.1f} {unit}/request   relayed/direct {hr/hd:5.2f}x")
print(f"shell   direct  {sd/1e6:10.1f} MB/s          relayed {sr/1e6:10.1f} MB/s          relayed/direct {sr/sd:5.2f}")
PY
