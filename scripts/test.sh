#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test, two for each
# core at a time: most tests spend much of their time waiting on the
# programs, git and sockets they drive. CI (CI=true) builds the "ci"
# preset: clang with ASan and UBSan, warnings as errors, the fuzz targets
# beside the tests. Each step's wall time is printed as it ends.
set -euo pipefail
cd "$(dirname "$0")/.."
step() {
  local name=$1 start=$SECONDS
  shift
  "$@"
  echo "step: $name took $((SECONDS - start)) s"
}
preset=dev
[ "${CI:-}" = "true" ] && preset=ci
step setup bash scripts/setup.sh
step build eval 'cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset"'
step tests ctest --preset "$preset" --parallel "$((2 * $(nproc)))" "$@"
