#!/usr/bin/env bash
# Time from SIGTERM to the runner to the restarted runner taking input on a
# shell that the shell holder kept: a shell tab is opened, the runner is
# stopped and started again on the same address with the same HOME, and the
# input route is tried every 5 ms until it answers 200, then the terminal's
# log until the shell's answer to that input shows. Five runs.
#
#   bash bench/terminal_restart.sh
set -euo pipefail
cd "$(dirname "$0")/.."

runner=${RUNNER:-build/dev/bin/qvl-runner}
[ -x "$runner" ] || { echo "bench: $runner is missing; build first" >&2; exit 1; }
command -v curl >/dev/null || { echo "bench: curl is missing" >&2; exit 1; }

home=$(mktemp -d /tmp/qvl-restart-bench.XXXXXX)
mkdir -p "$home/ws/w1"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
token=bench-token
start_runner() {
  env -i HOME="$home" PATH=/usr/bin:/bin SHELL=/bin/sh TERMINAL_ADDR="127.0.0.1:$port" TERMINAL_TOKEN=$token \
    WORKSPACES_DIR="$home/ws" QVL_WIPGUARD=0 RUNNER_SELF_SWAP=off "$runner" 2>>"$home/runner.log" &
  pid=$!
  until curl -fs "http://127.0.0.1:$port/healthz" >/dev/null; do sleep 0.01; done
}
cleanup() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  if [ -f "$home/.quorvel/ptyd.lock" ]; then
    holder=$(sed -n 's/^pid=\([0-9]*\).*/\1/p' "$home/.quorvel/ptyd.lock")
    [ -n "$holder" ] && kill -9 "$holder" 2>/dev/null || true
  fi
  rm -rf "$home"
}
trap cleanup EXIT

start_runner
sid=$(curl -fs -X POST -H "Authorization: Bearer $token" -d '{"cmd":"shell"}' \
  "http://127.0.0.1:$port/workspaces/w1/terms" | python3 -c 'import json,sys; print(json.load(sys.stdin)["sid"])')
for run in 1 2 3 4 5; do
  t0=$(date +%s%N)
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  start_runner
  until [ "$(curl -s -o /dev/null -w '%{http_code}' -X POST -H "Authorization: Bearer $token" \
      -d "{\"input\":\"echo run$run-\$((40+2))\\r\"}" "http://127.0.0.1:$port/workspaces/w1/terms/$sid/input")" = 200 ]; do
    sleep 0.005
  done
  t1=$(date +%s%N)
  # The shell's answer, as the terminal's log shows it.
  until curl -fs -H "Authorization: Bearer $token" "http://127.0.0.1:$port/workspaces/w1/terms/$sid/log" |
      grep -q "run$run-42"; do
    sleep 0.005
  done
  t2=$(date +%s%N)
  echo "run $run: $(( (t1 - t0) / 1000000 )) ms from SIGTERM to input taken on the held shell," \
    "$(( (t2 - t0) / 1000000 )) ms to its answer"
done
