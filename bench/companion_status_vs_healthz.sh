#!/usr/bin/env bash
# Requests per second of the routes clients poll for the agents' state,
# GET /companion/status and GET /companion/capacity (both behind the token
# guard), next to the runner's own /healthz, measured with wrk on loopback
# against one runner of the dev build with a temporary HOME. The goal is
# for each to stay within three times the cost of /healthz.
#
#   bash bench/companion_status_vs_healthz.sh          # wrk -t2 -c32 -d5s, 3 rounds
#   ROUNDS=5 WRK_ARGS="-t2 -c64 -d10s" bash bench/companion_status_vs_healthz.sh
#
# The three routes are measured in alternation, the order turned every
# round, so load from elsewhere on the machine falls on all alike; every
# round's figures are printed, then the medians and each route's cost as a
# multiple of /healthz's.
set -Eeuo pipefail
trap 'echo "bench: failed (status $?) at line $LINENO: $BASH_COMMAND" >&2
  if [ -s "${work:-}/runner.log" ]; then tail -n 5 "$work/runner.log" >&2; fi' ERR
cd "$(dirname "$0")/.."

wrk_args=${WRK_ARGS:-"-t2 -c32 -d5s"}
rounds=${ROUNDS:-3}
runner=${RUNNER:-build/dev/bin/qvl-runner}
source bench/lib.sh
need_tools "wrk ss curl"
if [ ! -x "$runner" ]; then
  echo "bench: $runner is missing; build first: cmake --preset dev && cmake --build --preset dev" >&2
  exit 1
fi

bench_work
work=$WORK

token=bench-token
port=$(free_port)
mkdir -p "$work/home" "$work/workspaces"
HOME="$work/home" PATH=/usr/bin:/bin TMPDIR=/tmp RUNNER_SELF_SWAP=off TERMINAL_TOKEN="$token" \
  WORKSPACES_DIR="$work/workspaces" QVL_PTYD=0 QVL_WIPGUARD=0 SHELL=/bin/sh TERMINAL_ADDR="127.0.0.1:$port" \
  "$runner" >"$work/runner.log" 2>&1 &
runner_pid=$!
STARTED+=("$runner_pid")
for _ in $(seq 1 300); do
  curl -fsS "http://127.0.0.1:$port/healthz" >/dev/null 2>&1 && break
  sleep 0.1
done
url="http://127.0.0.1:$port"
auth=(-H "Authorization: Bearer $token")
# The first status read starts the probe sweep; wait until it has landed.
for _ in $(seq 1 300); do
  curl -fsS "${auth[@]}" "$url/companion/status" | grep -q '"agentsAgeMs":-1' || break
  sleep 0.1
done

rate() {  # path -> requests per second
  local out r
  # shellcheck disable=SC2086
  out=$(wrk $wrk_args "${auth[@]}" "$url$1")
  r=$(printf '%s\n' "$out" | awk '/^Requests\/sec:/ { print $2 }')
  if [ -z "$r" ] || printf '%s\n' "$out" | grep -q "Non-2xx"; then
    echo "bench: wrk on $1 gave no clean figure:" >&2
    printf '%s\n' "$out" >&2
    exit 1
  fi
  echo "$r"
}
median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

paths=(/healthz /companion/status /companion/capacity)
for p in "${paths[@]}"; do wrk -t2 -c32 -d1s "${auth[@]}" "$url$p" >/dev/null; done
declare -A got
for round in $(seq 1 "$rounds"); do
  order=("${paths[@]}")
  if [ $((round % 2)) -eq 0 ]; then order=(/companion/capacity /companion/status /healthz); fi
  line="round $round:"
  for p in "${order[@]}"; do
    r=$(rate "$p")
    got[$p]="${got[$p]:-} $r"
    line="$line $p $r/s"
  done
  echo "$line"
done
# shellcheck disable=SC2086
h=$(median ${got[/healthz]})
for p in "${paths[@]}"; do
  # shellcheck disable=SC2086
  m=$(median ${got[$p]})
  awk -v p="$p" -v m="$m" -v h="$h" 'BEGIN { printf "%-22s %10.0f req/s   cost %.2fx of /healthz\n", p, m, h / m }'
done
