#!/usr/bin/env bash
# The conversation routes on the built runner, asked with curl as a
# person's client would, beside the shell's nearest equivalents on the same
# files: GET /sessions over 2,000 Claude Code conversation files (100
# project folders of 20, each about 12 kB) beside `find` plus `head -n 1`
# of every file, and one page of a 100 MB conversation (GET .../transcript
# after all but its last items) beside `wc -l` of the file, both on a first
# read of the file (a new name linked to the same bytes, which the reader
# has kept nothing of) and read again, and the time to read every page of
# it in turn. The first
# /sessions call builds the summaries; later calls take them from the cache
# while the files keep their size and time, so both are shown. Every
# round's times and ratios (the runner's over the shell's), then medians of
# ROUNDS rounds.
#
# Fair by construction: the runner and every command beside it run on the
# same cores (CPUS, taskset), each round swaps which side goes first, and
# the answers are checked: the listing names every conversation file, and
# the page of the big conversation ends with the file's last line.
#
#   bash bench/conversations_vs_find.sh            # 5 rounds
#   ROUNDS=9 BIG_MB=200 CPUS=4-7 bash bench/conversations_vs_find.sh
set -euo pipefail
RUNNER=${RUNNER:-$(cd "$(dirname "$0")/.." && pwd)/build/dev/bin/qvl-runner}
ROUNDS=${ROUNDS:-5}
BIG_MB=${BIG_MB:-100}
CPUS=${CPUS:-2-5}
source "$(dirname "$0")/lib.sh"
pin_cmd
runner_scratch conv
APP=$TMP/ws/app
mkdir -p "$APP/.git" "$TMP/home/.claude/projects"
BIG_ID=0f0f0f0f-0000-4000-8000-000000000000
python3 - "$TMP/home/.claude/projects" "$APP" "$BIG_ID" "$BIG_MB" <<'EOF'
import json, os, sys
root, app, big_id, big_mb = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
def user(sid, text):
    return json.dumps({"type": "user", "cwd": app, "sessionId": sid, "gitBranch": "main",
                       "timestamp": "2026-12-18T05:00:00Z", "message": {"role": "user", "content": text}})
def answer(text):
    return json.dumps({"type": "assistant", "timestamp": "2026-12-18T05:00:01Z",
                       "message": {"role": "assistant", "model": "claude-bench", "content": [{"type": "text", "text": text}],
                                   "usage": {"input_tokens": 1200, "output_tokens": 300}}})
body = "the change touches the parser and its tests, " * 6
for p in range(100):
    d = os.path.join(root, f"-proj{p}")
    os.makedirs(d)
    for f in range(20):
        sid = f"{p:08x}-{f:04x}-4000-8000-000000000000"
        with open(os.path.join(d, sid + ".jsonl"), "w") as out:
            for turn in range(12):
                out.write(user(sid, f"step {turn}: {body}") + "\n" + answer(f"done {turn}: {body}") + "\n")
d = os.path.join(root, "-big")
os.makedirs(d)
with open(os.path.join(d, big_id + ".jsonl"), "w") as out:
    n, size = 0, 0
    while size < big_mb << 20:
        line = (user(big_id, f"turn {n}: {body}") if n % 2 == 0 else answer(f"answer {n}: {body}")) + "\n"
        out.write(line)
        size += len(line)
        n += 1
EOF
BIG=$TMP/home/.claude/projects/-big/$BIG_ID.jsonl
LINES=$(wc -l < "$BIG")
start_runner "$TMP/home" "$TMP/ws"
get() { get_ms "$1" "$TMP/body"; }  # path: prints the status and the milliseconds
cat "$TMP"/home/.claude/projects/*/*.jsonl > /dev/null   # the page cache holds every file
read -r code cold < <(get "/sessions")
[ "$code" = 200 ] || { echo "GET /sessions answered $code: $(head -c 300 "$TMP/body")"; exit 1; }
FILES=$(find "$TMP/home/.claude/projects" -name '*.jsonl' | wc -l)
LISTED=$(grep -o '"kind":"agent"' "$TMP/body" | wc -l)
echo "== $FILES conversation files, $LISTED listed; the first /sessions (summaries built): $cold ms"
[ "$FILES" = "$LISTED" ] || { echo "bench: the runner lists $LISTED conversations of $FILES files"; exit 1; }
echo "== $BIG: $(( $(stat -c %s "$BIG") >> 20 )) MB, $LINES lines"
AFTER=$(( LINES - 100 ))
S=(); F=(); T=(); W=(); R=()
# The big conversation's last line, by the turn it names ("answer 42303:").
LAST_TEXT=$(tail -n 1 "$BIG" | python3 -c 'import json,sys; m=json.load(sys.stdin)["message"]["content"]; print((m if isinstance(m, str) else m[0]["text"]).split(":")[0] + ":")')
for i in $(seq "$ROUNDS"); do
  list_runner() { read -r code s < <(get "/sessions"); S+=("$s"); }
  list_find() {
    t0=$(date +%s%N); "${PIN[@]}" find "$TMP/home/.claude/projects" -name '*.jsonl' -exec head -q -n 1 {} + > /dev/null
    F+=("$(ms_since "$t0")")
  }
  page_runner() {
    read -r code t < <(get "/workspaces/app/sessions/$BIG_ID/transcript?after=$AFTER"); T+=("$t")
    [ "$code" = 200 ] || { echo "the transcript answered $code: $(head -c 300 "$TMP/body")"; exit 1; }
    grep -qF "$LAST_TEXT" "$TMP/body" || { echo "bench: the last page lacks the file's last line"; exit 1; }
  }
  page_wc() { t0=$(date +%s%N); "${PIN[@]}" wc -l "$BIG" > /dev/null; W+=("$(ms_since "$t0")"); }
  if (( i % 2 )); then list_runner; list_find; page_runner; page_wc; else list_find; list_runner; page_wc; page_runner; fi
  # The same page of the same bytes under a name never read before.
  first_id=$(printf '0f0f0f0f-0000-4000-8000-%012d' "$i")
  ln "$BIG" "$(dirname "$BIG")/$first_id.jsonl"
  read -r code f < <(get "/workspaces/app/sessions/$first_id/transcript?after=$AFTER"); R+=("$f")
  rm "$(dirname "$BIG")/$first_id.jsonl"
  [ "$code" = 200 ] || { echo "the first read answered $code: $(head -c 300 "$TMP/body")"; exit 1; }
  echo "round $i: /sessions ${S[-1]} ms, find+head ${F[-1]} ms (ratio $(ratio "${S[-1]}" "${F[-1]}"));" \
    "transcript page ${T[-1]} ms, first read ${f} ms, wc -l ${W[-1]} ms (ratio $(ratio "${T[-1]}" "${W[-1]}"))"
done
# Every page of the big conversation in turn, each asked after the last
# one's `next`, as a client reads it from its start.
t0=$(date +%s%N); after=0; pages=0
while :; do
  read -r code _ < <(get "/workspaces/app/sessions/$BIG_ID/transcript?after=$after")
  next=$(grep -o '"next":[0-9]*' "$TMP/body" | head -n 1 | cut -d: -f2)
  pages=$((pages + 1))
  [ "$next" -gt "$after" ] || break
  after=$next
done
echo "all $pages pages of the big conversation: $(ms_since "$t0") ms"
echo "median: /sessions $(median "${S[@]}") ms beside find+head $(median "${F[@]}") ms;" \
  "a page of the big conversation $(median "${T[@]}") ms, on a first read $(median "${R[@]}") ms," \
  "beside wc -l $(median "${W[@]}") ms"
