#!/usr/bin/env bash
# A warm GET /workspaces over three small repositories on the built runner,
# with one client and with eight (wrk on loopback), beside the git commands
# a listing would run for them (rev-parse, status and remote per
# repository), run by hand from one shell and from eight at once.
#
#   bash bench/workspaces_list_vs_git.sh
set -euo pipefail
RUNNER=${RUNNER:-$(cd "$(dirname "$0")/.." && pwd)/build/dev/bin/qvl-runner}
TMP=$(mktemp -d /tmp/qvl-list.XXXXXX)
trap 'kill $RP 2>/dev/null || true; rm -rf "$TMP"' EXIT
mkdir -p "$TMP/home" "$TMP/ws"
for r in a b c; do
  mkdir "$TMP/ws/$r"
  (cd "$TMP/ws/$r" && git init -q -b main && echo $r > f && git add -A &&
    git -c user.email=b@example.com -c user.name=b commit -qm first &&
    git remote add origin "https://example.com/$r.git")
done
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
env -i PATH="$PATH" HOME="$TMP/home" TERMINAL_ADDR=127.0.0.1:$PORT TERMINAL_TOKEN=tok QVL_PTYD=0 \
  WORKSPACES_DIR="$TMP/ws" RUNNER_SELF_SWAP=off QVL_WIPGUARD=0 "$RUNNER" > "$TMP/runner.log" 2>&1 &
RP=$!
for _ in $(seq 100); do curl -sf "127.0.0.1:$PORT/healthz" > /dev/null && break; sleep 0.1; done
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
