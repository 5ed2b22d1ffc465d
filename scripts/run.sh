#!/usr/bin/env bash
# Sets up the machine, builds the runner and starts it on its loopback
# default (127.0.0.1:7681) in node mode. Extra arguments go to "qvl-runner node".
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset dev >/dev/null
cmake --build --preset dev --target qvl-runner qvl
exec build/dev/bin/qvl-runner node "$@"
