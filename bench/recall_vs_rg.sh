#!/usr/bin/env bash
# Recall on the built runner, as a person's client uses it, beside ripgrep
# over the same tree: the tree is a workspace of the runner (by default a
# copy of the system's whole Boost headers, more files and bytes than the
# index takes in at once), and each round times
#   - the cold index: a fresh runner with a fresh HOME, from its start until
#     GET /recall/status says it indexed and is idle, beside one `rg -l`
#     pass for the query word over the tree;
#   - a query: POST /recall {"query": WORD} with curl, beside `rg -l -i WORD` (recall ignores case).
# The runner and every command run pinned to the same cores (CPUS), the
# order swaps every round, and every round's times and ratios (runner over
# rg) are printed. The answers are compared every round: every file recall
# names holds the word (rg finds it there), recall names as many files as
# its limit allows when rg finds that many, and the status's document count
# is printed beside the number of files, so that a cap shows. A second word
# is one that only a file the capped index leaves out holds (by default the
# copied tree gets one: a line with a word of its own in a file that ranks
# last, of another kind than code and older than all others); recall must
# name that file too, from its direct search past the index.
#
#   bash bench/recall_vs_rg.sh                        # 3 rounds, query "allocator"
#   QVL_RECALL_TREE=/path QVL_RECALL_QUERY=word QVL_RECALL_RARE=word ROUNDS=5 CPUS=4-7 bash bench/recall_vs_rg.sh [build/dev]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
build=${1:-build/dev}
rounds=${ROUNDS:-3}
query=${QVL_RECALL_QUERY:-allocator}
RUNNER="$build/bin/qvl-runner"
need_built qvl-runner "$RUNNER"
work=$(mktemp -d /tmp/qvl-recall.XXXXXX)
trap 'stop_runner; rm -rf "$work"' EXIT
tree=${QVL_RECALL_TREE:-}
rare=${QVL_RECALL_RARE:-}
if [ -z "$tree" ]; then
  tree="$work/ws/boost"
  mkdir -p "$tree"
  cp -r /usr/include/boost/. "$tree/"
  git -C "$tree" init -q -b main
  # A word of its own in a file that the index takes last: not code
  # (ranked after it), and older than every other file.
  if [ -z "$rare" ]; then
    last=$(find "$tree" -name '*.ipp' | sort | head -n 1)
    rare=qvlleftoutprobe$RANDOM
    printf '\n// %s\n' "$rare" >>"$last"
    touch -d 2001-01-01 "$last"
  fi
fi
ws=$(dirname "$tree")
id=$(basename "$tree")
echo "tree: $tree, $(find "$tree" -type f | wc -l) files, $(du -sb "$tree" | cut -f1) bytes; query \"$query\"${rare:+ and \"$rare\"}; cores ${CPUS:-2-5}"

# A fresh runner over the tree, until its index is built: sets c to the
# milliseconds and leaves it running (not in a subshell: the runner is
# this shell's).
cold_index() {
  local home t0
  home=$(mktemp -d "$work/home.XXXXXX")
  t0=$(date +%s%N)
  start_runner "$home" "$ws"
  for _ in $(seq 12000); do
    get_ms /recall/status "$work/status" >/dev/null
    if python3 -c 'import json,sys; s=json.load(open(sys.argv[1])); sys.exit(0 if s.get("docs", 0) > 0 and not s.get("indexing") else 1)' "$work/status"; then
      break
    fi
    sleep 0.05
  done
  c=$(awk -v a="$t0" -v b="$(date +%s%N)" 'BEGIN { printf "%.0f\n", (b - a) / 1000000 }')
}
ask() {  # ask [WORD]: prints the milliseconds; the answer in $work/answer
  taskset -c "${CPUS:-2-5}" curl -s -o "$work/answer" -w '%{time_total}\n' -H "Authorization: Bearer tok" \
    -H 'Content-Type: application/json' -d "{\"query\":\"${1:-$query}\",\"ws\":\"$id\",\"limit\":20}" \
    "http://127.0.0.1:$RUNNER_PORT/recall" | awk '{ printf "%.1f\n", $1 * 1000 }'
}
check() {  # check [WORD]: compares the answer in $work/answer with rg's
  rg -l -i -- "${1:-$query}" "$tree" | sort >"$work/rg.txt"
  python3 - "$work/answer" "$tree" "$work/rg.txt" <<'PY'
import json, os, sys
answer, tree, rg = sys.argv[1], sys.argv[2], sys.argv[3]
v = json.load(open(answer))
hits = v.get("chunks", []) if isinstance(v, dict) else v
found = set(l.strip() for l in open(rg))
paths = []
for h in hits:
    p = h.get("ref") or ""
    if p and not os.path.isabs(p):
        p = os.path.join(tree, p)
    paths.append(p)
if not paths:
    sys.exit("bench: recall named no file for the query")
wrong = [p for p in paths if p not in found]
if wrong:
    sys.exit("bench: recall named %d files that do not hold the word, first %s" % (len(wrong), wrong[0]))
# At most two passages of one file: twenty hits name at least ten files
# when rg finds that many.
files = set(paths)
if len(files) < min(len(found), 10):
    sys.exit("bench: recall named %d files where rg finds the word in %d" % (len(files), len(found)))
degraded = v.get("degraded") if isinstance(v, dict) else None
said = ""
if degraded:
    said = "; searched %d of %d left-out documents directly" % (degraded["searched"], degraded["left_out"])
print("%d hits in %d files, all of which hold the word (rg finds it in %d files)%s" % (len(paths), len(files), len(found), said))
PY
}

for r in $(seq "$rounds"); do
  if (( r % 2 )); then
    cold_index; g=$(run_ms rg -l -i -- "$query" "$tree")
  else
    g=$(run_ms rg -l -i -- "$query" "$tree"); cold_index
  fi
  docs=$(python3 -c 'import json,sys; s=json.load(open(sys.argv[1])); print(s.get("docs"), "documents,", s.get("chunks"), "chunks", "(" + s["last_error"] + ")" if s.get("last_error") else "")' "$work/status")
  if (( r % 2 )); then q=$(ask); g2=$(run_ms rg -l -i -- "$query" "$tree"); else g2=$(run_ms rg -l -i -- "$query" "$tree"); q=$(ask); fi
  verdict=$(check)
  echo "round $r: cold index $c ms ($docs) beside rg $g ms, ratio $(ratio "$c" "$g");" \
    "query $q ms beside rg $g2 ms, ratio $(ratio "$q" "$g2"); $verdict"
  if [ -n "$rare" ]; then
    if (( r % 2 )); then q=$(ask "$rare"); g2=$(run_ms rg -l -i -- "$rare" "$tree"); else g2=$(run_ms rg -l -i -- "$rare" "$tree"); q=$(ask "$rare"); fi
    verdict=$(check "$rare")
    echo "round $r: the left-out word \"$rare\": query $q ms beside rg $g2 ms, ratio $(ratio "$q" "$g2"); $verdict"
  fi
  stop_runner
done
