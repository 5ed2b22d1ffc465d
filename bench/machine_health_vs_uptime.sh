#!/usr/bin/env bash
# Wall time of `qvl machine health --json` (one whole snapshot: /proc,
# statfs of the root and the data folder, the power supplies) next to
# `uptime`, which reads /proc the same way, with hyperfine.
#
#   bash bench/machine_health_vs_uptime.sh
#   QVL=build/ci/bin/qvl RUNS=500 bash bench/machine_health_vs_uptime.sh
set -euo pipefail
cd "$(dirname "$0")/.."

qvl=${QVL:-build/dev/bin/qvl}
runs=${RUNS:-300}
command -v hyperfine >/dev/null 2>&1 || { echo "bench: hyperfine is missing (bash scripts/setup.sh)" >&2; exit 1; }
if [ ! -x "$qvl" ]; then
  echo "bench: $qvl is missing; build first: cmake --preset dev && cmake --build --preset dev" >&2
  exit 1
fi
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
HOME="$home" hyperfine -N --warmup 20 --runs "$runs" \
  "$qvl machine health --json" \
  "uptime"
