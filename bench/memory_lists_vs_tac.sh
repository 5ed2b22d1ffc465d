#!/usr/bin/env bash
# Listing the local memory store's newest facts and the web archive's
# sources through the built runner, as a client asks for them (one curl per
# request), beside `tac | head -n 100` on the same ledger and `cat` of the
# same page files, in alternating rounds. The ledger holds 100,000 facts,
# the archive 5,000 pages.
#
# Every figure is the wall time of one whole request or process, not
# in-process. The GET columns give two figures: a fresh curl process making
# the one request, and (after the slash) the same request on a connection
# the client already holds, as the companion app asks (curl's own
# time_total of a second request in the same process, so curl's start-up
# is left out). The last column is `curl` asking for /healthz, which the
# runner answers at once: what one curl process costs on this machine, the
# floor under the first GET figures.
#
# Usage: bash bench/memory_lists_vs_tac.sh [build/dev/bin/qvl-runner]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
runner=${1:-build/dev/bin/qvl-runner}
need_built qvl-runner "$runner"
rounds=${ROUNDS:-5}
home=$(mktemp -d)
pid=""
cleanup() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$home"
}
trap cleanup EXIT
ledger=$home/.quorvel/memory.jsonl
mkdir -p "$home/.quorvel" "$home/ws" "$home/know/web"
awk 'BEGIN { for (i = 0; i < 100000; i++)
  printf "{\"id\":\"mem-%024x\",\"orgTag\":\"\",\"kind\":\"fact\",\"fact\":\"fact %d about the deploy lane\",\"source\":\"bench\",\"learnedAt\":\"2026-01-02T03:04:05Z\"}\n", i, i }' > "$ledger"
python3 - "$home/know/web" <<'PY'
import hashlib, json, sys
d = sys.argv[1]
for i in range(5000):
    url = "https://docs.example/page/%d" % i
    pid = hashlib.sha256(url.encode()).hexdigest()[:20]
    page = {"id": pid, "url": url, "title": "Page %d" % i, "markdown": ("Text of page %d. " % i) * 200,
            "kind": "crawl", "query": "https://docs.example/", "retrieved_at": 1760000000}
    with open("%s/%s.json" % (d, pid), "w") as f:
        f.write(json.dumps(page, indent=2) + "\n")
PY
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
HOME=$home TERMINAL_ADDR=127.0.0.1:$port TERMINAL_TOKEN=bench WORKSPACES_DIR=$home/ws KNOWLEDGE_DIR=$home/know \
  RECALL_DIR=$home/recall RUNNER_SELF_SWAP=off QVL_WIPGUARD=0 QVL_PTYD=0 "$runner" 2> "$home/runner.log" &
pid=$!
for _ in $(seq 1 200); do curl -fs "http://127.0.0.1:$port/healthz" > /dev/null && break; sleep 0.1; done
get() { curl -fs -H "Authorization: Bearer bench" "http://127.0.0.1:$port$1"; }
facts() { get /companion/memory; }
tail100() { tac "$ledger" | head -n 100; }
sources() { get /knowledge/sources; }
catpages() { cat "$home"/know/web/*.json; }
floor() { curl -fs "http://127.0.0.1:$port/healthz"; }
# The second of two requests on one connection, in milliseconds.
held() {
  local u="http://127.0.0.1:$port$1"
  curl -fs -H "Authorization: Bearer bench" -w '%{time_total}\n' -o /dev/null "$u" -o /dev/null "$u" |
    tail -n 1 | awk '{ printf "%.1f", $1 * 1000 }'
}
echo "facts: $(wc -l < "$ledger") lines; pages: $(ls "$home/know/web" | wc -l) files, $(du -sh "$home/know/web" | cut -f1)"
printf '%-6s %-22s %-22s %-22s %-22s %-22s\n' round "GET /companion/memory" "tac | head -n 100" "GET /knowledge/sources" "cat pages" "curl /healthz"
[[ $(get /companion/memory | head -c 300) == *entries* ]] || { echo "the runner did not list the facts"; exit 1; }
[[ $(get /knowledge/sources | head -c 300) == *sources* ]] || { echo "the runner did not list the pages"; exit 1; }
for r in $(seq 1 "$rounds"); do
  printf '%-6s %-22s %-22s %-22s %-22s %-22s\n' "$r" "$(wall_ms facts) / $(held /companion/memory) ms" "$(wall_ms tail100) ms" \
    "$(wall_ms sources) / $(held /knowledge/sources) ms" "$(wall_ms catpages) ms" "$(wall_ms floor) ms"
done
