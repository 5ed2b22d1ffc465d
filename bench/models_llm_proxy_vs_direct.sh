#!/usr/bin/env bash
# A streamed chat reply through the runner's /models/llm/ proxy beside the
# same request sent straight to the engine: the stand-in llama-server of
# the tests (tests/fixtures/models/llama-server) streaming N events of S
# bytes, in alternating rounds so that load from elsewhere falls on both
# alike. Prints the median throughput of each, their ratio, and the median
# time to the first byte of each.
#
#   bash bench/models_llm_proxy_vs_direct.sh [build/dev]   # ROUNDS=9 N=20000 S=100
source "$(dirname "$0")/lib.sh"
bench_begin "$@"
runner="$build/bin/qvl-runner"
need_built qvl-runner "$runner"
need_tools "curl python3 ss"
rounds=${ROUNDS:-9}
n=${N:-20000}
size=${S:-100}


bench_work
work=$WORK

home="$work/home"
model_dir="$home/.qvl/models/llm/bench-chat"
mkdir -p "$model_dir" "$home/.qvl/engines/llama-server"
cp tests/fixtures/models/llama-server "$home/.qvl/engines/llama-server/llama-server"
echo "model bytes" >"$model_dir/bench.gguf"
cat >"$model_dir/manifest.json" <<JSON
{"id":"bench-chat","kind":"llm","label":"bench","repo":"","file":"bench.gguf","size":12,"sha256":"00",
 "verified":"catalog","engine":"llama-server","path":"$model_dir/bench.gguf","installedAt":"2026-12-19T10:00:00Z"}
JSON
port=$(free_port)
llama_port=$(free_port)
token=bench-token
env -i HOME="$home" PATH=/usr/bin:/bin TMPDIR=/tmp TERMINAL_ADDR="127.0.0.1:$port" TERMINAL_TOKEN=$token \
  QVL_LLAMA_PORT="$llama_port" QVL_WIPGUARD=0 RUNNER_SELF_SWAP=off QVL_PTYD=0 \
  "$runner" >"$work/runner.log" 2>&1 &
runner_pid=$!
STARTED+=("$runner_pid")
for _ in $(seq 1 300); do
  curl -fs "http://127.0.0.1:$port/healthz" >/dev/null && break
  sleep 0.1
done
curl -fs -H "Authorization: Bearer $token" -d '{"id":"bench-chat"}' "http://127.0.0.1:$port/models/run" >/dev/null

body="{\"stream_n\":$n,\"stream_size\":$size}"
# One request: "<bytes> <total seconds> <seconds to the first byte>".
fetch() {
  curl -fs -o /dev/null -H "Authorization: Bearer $token" -H 'Content-Type: application/json' -d "$body" \
    -w '%{size_download} %{time_total} %{time_starttransfer}\n' "$1"
}
direct="http://127.0.0.1:$llama_port/v1/chat/completions"
proxied="http://127.0.0.1:$port/models/llm/v1/chat/completions"
fetch "$direct" >/dev/null
fetch "$proxied" >/dev/null
: >"$work/direct" && : >"$work/proxied"
for _ in $(seq 1 "$rounds"); do
  fetch "$direct" >>"$work/direct"
  fetch "$proxied" >>"$work/proxied"
done
python3 - "$work/direct" "$work/proxied" "$n" "$size" <<'PY'
import statistics, sys
def load(p):
    rows = [tuple(map(float, l.split())) for l in open(p) if l.strip()]
    return [r[0] / r[1] / 1e6 for r in rows], [(r[2]) * 1000 for r in rows], rows[0][0]
d_mb, d_first, d_bytes = load(sys.argv[1])
p_mb, p_first, p_bytes = load(sys.argv[2])
assert d_bytes == p_bytes, (d_bytes, p_bytes)
md, mp = statistics.median(d_mb), statistics.median(p_mb)
fd, fp = statistics.median(d_first), statistics.median(p_first)
print(f"events {sys.argv[3]} x {sys.argv[4]} B, {int(d_bytes)} bytes, {len(d_mb)} rounds each")
print(f"direct : {md:8.1f} MB/s, first byte {fd:6.2f} ms")
print(f"proxied: {mp:8.1f} MB/s, first byte {fp:6.2f} ms")
print(f"throughput direct/proxied {md / mp:.3f}x (goal <= 1.1x); first byte later by {fp - fd:.2f} ms (goal <= 50 ms)")
PY
