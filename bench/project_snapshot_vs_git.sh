#!/usr/bin/env bash
# GET /workspaces/{id}/project and one /tree level on the built runner,
# asked with curl as a person's client would, beside `git status
# --porcelain=v2` plus `find -type f` on the same folder, in alternating
# rounds. With no REPO given, a scratch repository of the Boost headers
# (/usr/include/boost, one commit, packed) is made first. Before each GET the
# index's time is touched, so the runner's status cache cannot answer and
# git status runs every time; WARM=1 leaves the cache to do its work.
# Wall times and CPU times (user + system, git's and find's included on
# both sides; the runner's from /proc, in 10 ms ticks) are shown.
#
#   bash bench/project_snapshot_vs_git.sh              # scratch Boost repository
#   REPO=/path/to/ws/some-repo ROUNDS=9 WARM=1 bash bench/project_snapshot_vs_git.sh
set -euo pipefail
RUNNER=${RUNNER:-$(cd "$(dirname "$0")/.." && pwd)/build/dev/bin/qvl-runner}
ROUNDS=${ROUNDS:-7}
# Neither side is pinned to CPUs unless CPUS says so.
CPUS=${CPUS:-all}
source "$(dirname "$0")/lib.sh"
runner_scratch snap
if [ -z "${REPO:-}" ]; then
  REPO=$TMP/ws/boost-headers
  mkdir -p "$REPO"
  cp -r /usr/include/boost "$REPO/boost"
  first_commit "$REPO"
  git -C "$REPO" gc -q
fi
REPO=$(cd "$REPO" && pwd)
ID=$(basename "$REPO")
start_runner "$TMP/home" "$(dirname "$REPO")"
URL="http://127.0.0.1:$RUNNER_PORT/workspaces/$ID"
get() { curl -s -o "$TMP/body" -w '%{http_code} %{time_total}\n' -H "Authorization: Bearer tok" "$1"; }
check_get "GET /project" "$TMP/body" get "$URL/project"   # warm the page cache and the runner
echo "== $REPO: $(find "$REPO" -type f | wc -l) files (find -type f), answer $(wc -c < "$TMP/body") bytes"
ms() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }
# The runner's CPU time so far in ms: its own and that of the children it
# has reaped (the git runs).
cpu() { awk '{ print ($14 + $15 + $16 + $17) * 10 }' "/proc/$RUNNER_PID/stat"; }
P=() G=() T=() PC=() GC=()
for i in $(seq "$ROUNDS"); do
  T0=$(date +%s%N)
  read -r gcpu < <(cd "$REPO" && /usr/bin/time -f '%U %S' sh -c \
    'git status --porcelain=v2 > /dev/null && find . -type f > /dev/null' 2>&1 | awk '{ printf "%d\n", ($1 + $2) * 1000 }')
  G+=("$(ms "$T0")")
  GC+=("$gcpu")
  [ -n "${WARM:-}" ] || touch "$(cd "$REPO" && git rev-parse --absolute-git-dir)/index"
  C0=$(cpu)
  read -r code secs < <(get "$URL/project")
  [ "$code" = 200 ] || { echo "GET /project answered $code"; exit 1; }
  PC+=("$(( $(cpu) - C0 ))")
  P+=("$(awk -v s="$secs" 'BEGIN { printf "%d", s * 1000 }')")
  read -r code secs < <(get "$URL/tree?path=boost&depth=1")
  T+=("$(awk -v s="$secs" 'BEGIN { printf "%.1f", s * 1000 }')")
  echo "round $i: git status + find ${G[-1]} ms (cpu ${GC[-1]} ms)," \
    "GET /project ${P[-1]} ms (runner cpu ${PC[-1]} ms), GET /tree one level ($code) ${T[-1]} ms"
done
echo "== medians of $ROUNDS rounds$([ -n "${WARM:-}" ] && echo ", status cache allowed"):" \
  "git status + find $(median "${G[@]}") ms (cpu $(median "${GC[@]}") ms)," \
  "GET /project $(median "${P[@]}") ms (runner cpu $(median "${PC[@]}") ms)," \
  "GET /tree one level $(median "${T[@]}") ms; load $(cut -d' ' -f1-3 /proc/loadavg)"
