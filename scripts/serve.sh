#!/usr/bin/env bash
# The runner step of scripts/run.sh, without the set-up and the build: it
# starts the built qvl-runner from QVL_BIN_DIR (default build/dev/bin).
#
#   bash scripts/serve.sh               the local runner on TERMINAL_ADDR
#                                       (default 127.0.0.1:7681) until Ctrl-C
#   bash scripts/serve.sh node [...]    node mode: "qvl-runner node [...]",
#                                       for a machine paired with a control
#                                       plane (--pair <code> the first time)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${QVL_BIN_DIR:-$root/build/dev/bin}"
runner="$bin/qvl-runner"
if [ ! -x "$runner" ]; then
  echo "serve: no qvl-runner in $bin: build it first (bash scripts/run.sh builds and serves)" >&2
  exit 1
fi
if [ "${1:-}" = "node" ]; then
  shift
  exec "$runner" node "$@"
fi
if [ $# -gt 0 ]; then
  echo "usage: bash scripts/serve.sh            serve the local runner until Ctrl-C" >&2
  echo "       bash scripts/serve.sh node ...   node mode (qvl-runner node ...)" >&2
  exit 2
fi
export TERMINAL_ADDR="${TERMINAL_ADDR:-127.0.0.1:7681}"
# The runner keeps its token, and here its pid, in the desktop app's folder;
# `qvl onboard` offers that token only to the runner the pid file names.
home="${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}"
desktop="$home/Library/Application Support/com.quorvel.desktop"
export RUNNER_PID_FILE="${RUNNER_PID_FILE:-$desktop/runner.pid}"
echo "serving the local runner at http://$TERMINAL_ADDR until Ctrl-C"
if [[ "${TERMINAL_TOKEN:-}" =~ [^[:space:]] ]]; then
  echo "token: the value of TERMINAL_TOKEN"
else
  echo "token file: $desktop/runner-token"
fi
exec "$runner"
