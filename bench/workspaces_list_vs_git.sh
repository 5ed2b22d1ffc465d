#!/usr/bin/env bash
# A warm GET /workspaces over three small repositories on the built runner,
# with one client and with eight (wrk on loopback), beside the git commands
# a listing would run for them (rev-parse, status and remote per
# repository), run by hand from one shell and from eight at once.
#
#   bash bench/workspaces_list_vs_git.sh
set -euo pipefail
RUNNER=${RUNNER:-$(cd "$(dirname "$0")/.." && pwd)/build/dev/bin/qvl-runner}
# Neither side is pinned to CPUs unless CPUS says so.
CPUS=${CPUS:-all}
source "$(dirname "$0")/lib.sh"
runner_scratch list
for r in a b c; do
  mkdir -p "$TMP/ws/$r"
  echo $r > "$TMP/ws/$r/f"
  first_commit "$TMP/ws/$r"
  git -C "$TMP/ws/$r" remote add origin "https://example.com/$r.git"
done
start_runner "$TMP/home" "$TMP/ws"
PORT=$RUNNER_PORT
curl -s -o /dev/null -H "Authorization: Bearer tok" "127.0.0.1:$PORT/workspaces"   # warm
for c in 1 8; do
  echo "== GET /workspaces, $c client(s): wrk -t$c -c$c -d5s"
  wrk -t$c -c$c -d5s --latency -H "Authorization: Bearer tok" "http://127.0.0.1:$PORT/workspaces" |
    grep -E "Requests/sec|50%|99%|Socket errors|Non-2xx"
done
listing() { for r in a b c; do
  git -C "$TMP/ws/$r" rev-parse --abbrev-ref HEAD > /dev/null
  git -C "$TMP/ws/$r" status --porcelain > /dev/null
  git -C "$TMP/ws/$r" remote get-url origin > /dev/null
done; }
T0=$(date +%s%N)
for _ in $(seq 20); do listing; done
echo "== by hand, one shell: $(( ($(date +%s%N) - T0) / 20000 )) us per listing's git"
T0=$(date +%s%N)
SHELLS=()
for _ in 1 2 3 4 5 6 7 8; do (for _ in $(seq 20); do listing; done) & SHELLS+=($!); done
wait "${SHELLS[@]}"
echo "== by hand, eight shells: 160 listings' git in $(( ($(date +%s%N) - T0) / 1000000 )) ms"
