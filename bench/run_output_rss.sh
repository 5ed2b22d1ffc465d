#!/usr/bin/env bash
# The runner's resident memory before and after one fleet run whose agent
# prints a flood of output, through the built runner on loopback, then
# after paging the same run back from its saved history in a new runner.
#
#   bash bench/run_output_rss.sh                    # 1 GiB, a worktree run
#   BYTES=104857600 ISOLATION=inplace bash bench/run_output_rss.sh
#
# The agent is a small script in place of Claude Code: it prints BYTES in
# lines of 1000 bytes, then a result line. Everything lives in a temporary
# folder (HOME, workspaces, the saved output) removed at the end.
set -euo pipefail
BYTES=${BYTES:-1073741824}
ISOLATION=${ISOLATION:-worktree}
RUNNER=${RUNNER:-$(cd "$(dirname "$0")/.." && pwd)/build/dev/bin/qvl-runner}
# The runner is not pinned to CPUs unless CPUS says so.
CPUS=${CPUS:-all}
source "$(dirname "$0")/lib.sh"
runner_scratch rss
mkdir -p "$TMP/ws/proj"
echo hi > "$TMP/ws/proj/README"
first_commit "$TMP/ws/proj"
cat > "$TMP/agent" <<'AGENT'
#!/bin/sh
case "$1" in --version|auth) echo "1.0.0"; exit 0 ;; esac
cat > /dev/null
line=$(head -c 999 /dev/zero | tr '\0' x)
yes "$line" | head -c "$FLOOD_BYTES"
echo '{"type":"result","result":"flooded"}'
AGENT
chmod +x "$TMP/agent"
start() {
  start_runner "$TMP/home" "$TMP/ws" CLAUDE_BIN="$TMP/agent" FLOOD_BYTES="$BYTES"
  PORT=$RUNNER_PORT
  sleep 1
}
rss() { grep -E "VmRSS|VmHWM" "/proc/$RUNNER_PID/status" | tr -s ' \t\n' ' '; }
start
echo "before:          $(rss)"
ID=$(curl -s -H "Authorization: Bearer tok" -X POST "127.0.0.1:$PORT/runs" \
  -d "{\"repoId\":\"proj\",\"scope\":{\"instruction\":\"x\"},\"isolation\":\"$ISOLATION\"}" |
  sed 's/.*"id":"\([^"]*\)".*/\1/')
while :; do
  S=$(curl -s -H "Authorization: Bearer tok" "127.0.0.1:$PORT/runs/$ID/events?since=999999999999" |
    sed 's/.*"status":"\([a-z]*\)".*/\1/')
  [ "$S" = succeeded ] || [ "$S" = failed ] && break
  sleep 1
done
echo "after the run:   $(rss)  ($S, $BYTES bytes of output)"
stop_runner
if [ "$ISOLATION" != inplace ]; then
  start
  echo "restarted:       $(rss)"
  curl -s -o /dev/null -H "Authorization: Bearer tok" "127.0.0.1:$PORT/runs/$ID/events?since=0"
  echo "after paging it: $(rss)"
  stop_runner
fi
