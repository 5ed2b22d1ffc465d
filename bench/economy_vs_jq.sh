#!/usr/bin/env bash
# GET /companion/economy of the built runner over a usage ledger of 100,000
# events (eight connections, a price table and two subscriptions), beside
# jq summing the same file per connection: runs, useful runs and the tokens
# priced as the report prices them. The runner's figure is a whole HTTP
# request: listing and decoding the ledger, loading both files, projecting
# and answering.
# Usage: bash bench/economy_vs_jq.sh [build/dev] [events]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
build=${1:-build/dev}
events=${2:-100000}
runner="$build/bin/qvl-runner"
need_built qvl-runner "$runner"
# Neither side is pinned to CPUs unless CPUS says so.
CPUS=${CPUS:-all}
work=$(mktemp -d)
trap 'stop_runner; rm -rf "$work"' EXIT
mkdir -p "$work/home/.quorvel"
ledger="$work/home/.quorvel/usage.jsonl"
python3 - "$events" > "$ledger" <<'EOF'
import datetime, json, sys
n = int(sys.argv[1])
conns = ["claude-cli", "codex-cli", "google-cli", "grok-cli", "opencode-local", "claude-cli:claude-work",
         "codex-cli:codex-work", "claude-cli:claude-home"]
models = ["claude-sonnet-5", "gpt-5.6-luna", "gemini-3.6-flash", "grok-5", "qwen-coder", "claude-sonnet-5",
          "gpt-5.6-luna", "claude-haiku-4-5"]
statuses = ["succeeded", "succeeded", "succeeded", "failed", "cancelled"]
base = datetime.datetime(2026, 12, 1, tzinfo=datetime.timezone.utc)
stamp = lambda t: t.strftime("%Y-%m-%dT%H:%M:%SZ")
out = sys.stdout
for i in range(n):
    c = i % 8
    end = base + datetime.timedelta(seconds=30 * i)
    ev = {"id": "run-%d@%d" % (i, int(end.timestamp()) * 10**9), "runId": "run-%d" % i, "connectionId": conns[c],
          "provider": "anthropic", "surface": "headless_cli", "model": models[c], "repoId": "repo-%d" % (i % 13),
          "startedAt": stamp(end - datetime.timedelta(seconds=30)), "finishedAt": stamp(end), "durationMs": 30000,
          "inputTokens": 1000 + i % 5000, "outputTokens": 200 + i % 900, "cachedInputTokens": i % 3000}
    if i % 7 == 0:
        ev["equivalentApiCostUsd"] = (i % 100) / 1000
        ev["costBasis"] = "cli_reported"
    ev.update({"resultStatus": statuses[i % 5], "source": "runtime_exact", "confidence": 1})
    out.write(json.dumps(ev, separators=(",", ":")) + "\n")
EOF
cat > "$work/home/.quorvel/prices.json" <<'EOF'
{"version":"bench","prices":{
  "claude-sonnet-5":{"inputPerMTok":3,"outputPerMTok":15,"cachedInputPerMTok":0.3},
  "claude-haiku-4-5":{"inputPerMTok":1,"outputPerMTok":5,"cachedInputPerMTok":0.1},
  "gpt-5.6-luna":{"inputPerMTok":1.25,"outputPerMTok":10,"cachedInputPerMTok":0.125},
  "gemini-3.6-flash":{"inputPerMTok":0.3,"outputPerMTok":2.5}}}
EOF
printf '{\n  "subscriptions": {\n    "claude-cli": 200,\n    "codex-cli": 20\n  }\n}\n' > "$work/home/.quorvel/economy.json"
echo "--- ledger: $(wc -l < "$ledger") events, $(du -h "$ledger" | cut -f1)"

RUNNER=$runner start_runner "$work/home" "$work/ws"
port=$RUNNER_PORT
token=tok
url="http://127.0.0.1:$port/companion/economy"
curl -sf -H "Authorization: Bearer $token" "$url" > "$work/report.json"
echo "--- the runner's report: $(wc -c < "$work/report.json") bytes, $(grep -o '"connectionId"' "$work/report.json" | wc -l) connections"

# jq: the same counts and the same estimate per connection.
cat > "$work/sum.jq" <<'EOF'
(input) as $prices | [inputs] | group_by(.connectionId) | map(
  . as $g | {connectionId: $g[0].connectionId, runs: length,
    usefulRuns: (map(select(.resultStatus == "succeeded")) | length),
    estimated: (map(if .equivalentApiCostUsd != null then .equivalentApiCostUsd
      else ($prices.prices[.model] // null) as $p
        | if $p == null or (.inputTokens == null and .outputTokens == null) then null
          else (.inputTokens // 0) / 1e6 * ($p.inputPerMTok // 0) + (.outputTokens // 0) / 1e6 * ($p.outputPerMTok // 0)
             + (.cachedInputTokens // 0) / 1e6 * ($p.cachedInputPerMTok // 0) end end)
      | map(select(. != null)) | add)})
EOF
# The two agree on every count and estimate.
jq -n -f "$work/sum.jq" "$work/home/.quorvel/prices.json" "$ledger" > "$work/jq.json"
python3 - "$work/report.json" "$work/jq.json" <<'EOF'
import json, sys
r = {c["connectionId"]: c for c in json.load(open(sys.argv[1]))["connections"]}
for j in json.load(open(sys.argv[2])):
    c = r[j["connectionId"]]
    assert (c["runs"], c["usefulRuns"]) == (j["runs"], j["usefulRuns"]), (c, j)
    a, b = c["estimatedEquivalentApiCostUsd"], j["estimated"]
    assert (a is None) == (b is None) and (a is None or abs(a - b) < 1e-6 * max(1, abs(b))), (c, j)
print("--- the runner and jq agree on %d connections" % len(r))
EOF
echo "--- GET /companion/economy (the runner) beside jq per connection"
hyperfine --warmup 2 --runs 10 \
  -n "runner GET /companion/economy" "curl -sf -H 'Authorization: Bearer $token' $url > /dev/null" \
  -n "jq per connection" "jq -n -f $work/sum.jq $work/home/.quorvel/prices.json $ledger > /dev/null" 2>&1 |
  grep -E 'Benchmark|Time|faster|±'
