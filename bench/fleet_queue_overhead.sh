#!/usr/bin/env bash
# The cost of a background run beside its agent, through the built runner:
# 50 worktree runs are posted at once to a runner with 3 slots, each with a
# stand-in agent that takes AGENT_SECONDS (default 1) and prints one result
# line; the time from the first POST until the last run has succeeded is
# set beside the ideal, ceil(50/3) agent times one after another on each
# slot. The overhead per run is (wall - ideal) / ceil(50/3): what each run
# adds to the slot it holds (its worktree, its checkpoints, its agent's
# start and end, its commit). ROUNDS rounds (default 3), each on a fresh
# home; every round must finish all 50 runs as "succeeded".
#
#   bash bench/fleet_queue_overhead.sh
#   RUNNER=build/ci/bin/qvl-runner ROUNDS=5 bash bench/fleet_queue_overhead.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

runner=${RUNNER:-build/dev/bin/qvl-runner}
[ -x "$runner" ] || { echo "bench: $runner is missing; build first" >&2; exit 1; }
command -v curl >/dev/null || { echo "bench: curl is missing" >&2; exit 1; }
runs=${RUNS:-50}
slots=3
agent_seconds=${AGENT_SECONDS:-1}
rounds=${ROUNDS:-3}
token=bench-token
pid=""
home=""

cleanup() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  [ -n "$home" ] && rm -rf "$home"
  pid=""
  home=""
}
trap cleanup EXIT

one_round() {
  home=$(mktemp -d /tmp/qvl-fleet-bench.XXXXXX)
  mkdir -p "$home/ws/proj" "$home/bin"
  git -C "$home/ws/proj" init -q -b main
  echo hi >"$home/ws/proj/README"
  git -C "$home/ws/proj" -c user.name=B -c user.email=b@example.com add -A
  git -C "$home/ws/proj" -c user.name=B -c user.email=b@example.com commit -q -m first
  # The stand-in agent: answers a probe at once; a run reads its prompt,
  # works for the agent time, changes one file and prints its result.
  cat >"$home/bin/claude" <<EOF
#!/bin/sh
case "\$1" in --version|-v|auth|doctor) echo "2.0.0 (Claude Code)"; exit 0;; esac
cat >/dev/null
sleep $agent_seconds
echo "\$\$" >"agent-\$\$.txt"
echo '{"type":"result","result":"ok"}'
EOF
  chmod +x "$home/bin/claude"
  local port
  port=$(free_port)
  env -i HOME="$home" PATH=/usr/bin:/bin TERMINAL_ADDR="127.0.0.1:$port" TERMINAL_TOKEN=$token \
    WORKSPACES_DIR="$home/ws" CLAUDE_BIN="$home/bin/claude" FLEET_SLOTS=$slots QVL_WIPGUARD=0 QVL_PTYD=0 \
    RUNNER_SELF_SWAP=off "$runner" 2>>"$home/runner.log" &
  pid=$!
  until curl -fs "http://127.0.0.1:$port/healthz" >/dev/null; do sleep 0.01; done
  local base="http://127.0.0.1:$port"
  local start end
  start=$(date +%s.%N)
  local posts=()
  for i in $(seq 1 "$runs"); do
    curl -fs -X POST -H "Authorization: Bearer $token" \
      -d "{\"repoId\":\"proj\",\"scope\":{\"instruction\":\"task $i\"}}" "$base/runs" >/dev/null &
    posts+=($!)
  done
  for p in "${posts[@]}"; do wait "$p" || { echo "bench: a POST /runs failed" >&2; exit 1; }; done
  while :; do
    local counts
    counts=$(curl -fs -H "Authorization: Bearer $token" "$base/runs" |
      python3 -c 'import json,sys; r=json.load(sys.stdin); print(len(r), sum(x["status"]=="succeeded" for x in r), sum(x["status"] in ("failed","cancelled") for x in r))')
    read -r total ok bad <<<"$counts"
    if [ "$bad" -gt 0 ]; then
      echo "bench: $bad run(s) did not succeed" >&2
      exit 1
    fi
    [ "$total" -eq "$runs" ] && [ "$ok" -eq "$runs" ] && break
    sleep 0.02
  done
  end=$(date +%s.%N)
  python3 - "$start" "$end" "$runs" "$slots" "$agent_seconds" <<'PY'
import math, sys
start, end, runs, slots, agent = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
waves = math.ceil(runs / slots)
ideal = waves * agent
wall = end - start
print(f"wall {wall:.2f} s, ideal {ideal:.2f} s ({waves} x {agent:g} s), overhead per run {(wall - ideal) / waves:.3f} s")
PY
  cleanup
}

echo "$runs runs, $slots slots, agent $agent_seconds s, runner $runner"
for round in $(seq 1 "$rounds"); do
  printf 'round %d: ' "$round"
  one_round
done
