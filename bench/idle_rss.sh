#!/usr/bin/env bash
# The built runner's memory at rest: its resident set (and proportional
# set) five seconds after it answers /healthz, with one workspace of
# 20,000 files (a git repository of source-like text files in nested
# folders), beside the same runner with no workspace at all.
#
#   bash bench/idle_rss.sh                 # 5 rounds, the two alternating
#   ROUNDS=3 FILES=20000 SETTLE=5 bash bench/idle_rss.sh [build/dev]
#
# Each round starts a fresh runner with a temporary HOME on a free
# loopback port, pinned like the other (taskset), and checks that it lists
# the workspace (or none) before reading its memory.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
build=${1:-build/dev}
rounds=${ROUNDS:-5}
files=${FILES:-20000}
settle=${SETTLE:-5}
cpus=${CPUS:-2-5}
runner="$build/bin/qvl-runner"
[[ -x "$runner" ]] || { echo "build $runner first"; exit 1; }
work=$(mktemp -d /tmp/qvl-idle.XXXXXX)
rp=
trap '[ -n "$rp" ] && kill "$rp" 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/ws/big" "$work/none"
(
  cd "$work/ws/big"
  git init -q -b main
  python3 - "$files" <<'PY'
import os, sys
n = int(sys.argv[1])
for i in range(n):
    d = "src/m%02d/p%03d" % (i % 50, (i // 50) % 40)
    os.makedirs(d, exist_ok=True)
    with open("%s/f%05d.go" % (d, i), "w") as f:
        f.write("package p%d\n\n// F%d does one small thing.\nfunc F%d(x int) int {\n\treturn x + %d\n}\n" % (i % 40, i, i, i))
PY
  git add -A
  git -c user.email=b@example.com -c user.name=b commit -qm first
)

# One round: the runner over `dir`, $settle s after it answers; prints
# "rss_kb pss_kb workspaces".
measure() {
  local dir=$1 port home
  port=$(free_port)
  home=$(mktemp -d "$work/home.XXXXXX")
  env -i PATH="$PATH" HOME="$home" TERMINAL_ADDR=127.0.0.1:$port TERMINAL_TOKEN=tok QVL_PTYD=0 \
    WORKSPACES_DIR="$dir" RUNNER_SELF_SWAP=off QVL_WIPGUARD=0 taskset -c "$cpus" "$runner" >"$home/runner.log" 2>&1 &
  rp=$!
  for _ in $(seq 200); do curl -sf "127.0.0.1:$port/healthz" >/dev/null && break; sleep 0.05; done
  local n
  n=$(curl -sf -H "Authorization: Bearer tok" "127.0.0.1:$port/workspaces" | python3 -c 'import json,sys; v=json.load(sys.stdin); print(len(v if isinstance(v, list) else v.get("workspaces", [])))')
  sleep "$settle"
  local rss pss
  rss=$(awk '/^VmRSS/ {print $2}' /proc/$rp/status)
  pss=$(awk '/^Pss:/ {print $2}' /proc/$rp/smaps_rollup)
  kill "$rp"
  wait "$rp" 2>/dev/null || true
  rp=
  echo "$rss $pss $n"
}

printf '%5s %14s %14s %16s %16s\n' round with_rss_MB with_pss_MB without_rss_MB without_pss_MB
worst=0
for r in $(seq 1 "$rounds"); do
  if (( r % 2 )); then
    read -r a ap an < <(measure "$work/ws")
    read -r b bp bn < <(measure "$work/none")
  else
    read -r b bp bn < <(measure "$work/none")
    read -r a ap an < <(measure "$work/ws")
  fi
  if [ "$an" != 1 ] || [ "$bn" != 0 ]; then
    echo "bench: the runner listed $an and $bn workspaces (want 1 and 0)" >&2
    exit 1
  fi
  printf '%5d %14.1f %14.1f %16.1f %16.1f\n' "$r" "$(bc -l <<<"$a/1024")" "$(bc -l <<<"$ap/1024")" \
    "$(bc -l <<<"$b/1024")" "$(bc -l <<<"$bp/1024")"
  (( a > worst )) && worst=$a
done
printf 'largest resident set with the workspace: %.1f MB (goal: at most 50)\n' "$(bc -l <<<"$worst/1024")"
