#!/usr/bin/env bash
# GET /chats of the built runner over 1,000 stored chats of 200 messages
# each, beside `jq -c .` reading the same files, in alternating rounds. The
# runner's figure is a whole HTTP request: opening every chat file, reading
# its header and every message, and answering the summaries.
# Usage: bash bench/chats_list_vs_jq.sh [build/dev] [chats] [messages] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
build=${1:-build/dev}
chats=${2:-1000}
messages=${3:-200}
rounds=${4:-10}
runner="$build/bin/qvl-runner"
need_built qvl-runner "$runner"
command -v jq >/dev/null || { echo "jq is not on this machine"; exit 1; }
# Neither side is pinned to CPUs unless CPUS says so.
CPUS=${CPUS:-all}
work=$(mktemp -d)
trap 'stop_runner; rm -rf "$work"' EXIT
dir="$work/home/.quorvel/chats"
mkdir -p "$dir"
chmod 700 "$work/home/.quorvel" "$dir"
python3 - "$dir" "$chats" "$messages" <<'PY'
import json, os, sys
folder, n, m = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
words = "the runner keeps <every> chat & its messages as lines of json in one folder".split()
dump = lambda v: json.dumps(v, separators=(",", ":"), ensure_ascii=False)
for i in range(n):
    cid = "chat-%016x" % (i * 7919)
    head = {"v": 1, "id": cid, "title": "chat %d about <code> & tests" % i, "project": "app",
            "created": "2026-12-%02dT10:00:00Z" % (1 + i % 28),
            "updated": "2026-12-%02dT10:%02d:%02d.5Z" % (1 + i % 28, i % 60, (i * 7) % 60), "sync": "local"}
    lines = [dump(head)]
    for k in range(m):
        text = " ".join(words[(k + j) % len(words)] for j in range(30))
        msg = {"role": "user" if k % 2 == 0 else "assistant", "text": text, "at": 1797570000000 + k * 1000}
        if k % 2:
            msg["model"] = "local/qwen-coder"
        lines.append(dump(msg))
    path = os.path.join(folder, cid + ".jsonl")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    os.chmod(path, 0o600)
PY
echo "--- $chats chats of $messages messages: $(du -sh "$dir" | cut -f1)"

RUNNER=$runner start_runner "$work/home" "$work/ws"
port=$RUNNER_PORT
token=tok
url="http://127.0.0.1:$port/chats"
curl -sf -H "Authorization: Bearer $token" "$url" > "$work/list.json"
python3 - "$work/list.json" "$chats" "$messages" <<'PY'
import json, sys
got = json.load(open(sys.argv[1]))["chats"]
assert len(got) == int(sys.argv[2]), len(got)
assert all(c["count"] == int(sys.argv[3]) for c in got)
print("--- the runner lists %d chats, each with %s messages" % (len(got), sys.argv[3]))
PY
runner_cmd=(curl -sf -H "Authorization: Bearer $token" "$url" -o /dev/null)
jq_cmd() { jq -c . "$dir"/*.jsonl > /dev/null; }
# One warm-up each, then alternating rounds, so that both meet the same
# page cache and the same load.
"${runner_cmd[@]}"; jq_cmd
r_times=(); j_times=()
for _ in $(seq "$rounds"); do
  t0=$(date +%s%N); "${runner_cmd[@]}"; t1=$(date +%s%N); jq_cmd; t2=$(date +%s%N)
  r_times+=($(( (t1 - t0) / 1000 ))); j_times+=($(( (t2 - t1) / 1000 )))
done
python3 - "${r_times[*]}" "${j_times[*]}" <<'PY'
import statistics, sys
r = [int(x) / 1000 for x in sys.argv[1].split()]
j = [int(x) / 1000 for x in sys.argv[2].split()]
print("--- %d alternating rounds, milliseconds (median, min, max)" % len(r))
print("runner GET /chats  %8.1f %8.1f %8.1f" % (statistics.median(r), min(r), max(r)))
print("jq -c . the files  %8.1f %8.1f %8.1f" % (statistics.median(j), min(j), max(j)))
print("the runner is %.2fx as fast as jq (medians)" % (statistics.median(j) / statistics.median(r)))
PY
