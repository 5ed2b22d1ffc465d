#!/usr/bin/env bash
# Sets up the machine, builds the programs and serves the local runner on
# its loopback default (127.0.0.1:7681) until Ctrl-C; it says where the
# runner's token file is. "bash scripts/run.sh node --pair <code>" starts
# node mode instead, for a machine paired with a control plane. The last
# step is scripts/serve.sh, which starts the built runner on its own.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset dev >/dev/null
cmake --build --preset dev --target qvl-runner qvl qvl-stop
QVL_BIN_DIR="$PWD/build/dev/bin" exec bash scripts/serve.sh "$@"
