#!/usr/bin/env bash
# A model download (fetched into its .part, size and SHA-256 checked,
# renamed into place) beside `curl -o` followed by `sha256sum` of the same
# file, both against nginx serving a 1 GiB file on loopback, in alternating
# rounds so that load from elsewhere falls on both alike.
#
#   bash bench/model_download_vs_curl.sh [build/dev]     # SIZE_MIB=1024 ROUNDS=3
source "$(dirname "$0")/lib.sh"
bench_begin "$@"
bench="$build/bench/bench_model_download"
need_built bench_model_download "$bench"
need_tools "nginx curl sha256sum ss" ": run scripts/setup.sh"
size_mib=${SIZE_MIB:-1024}
rounds=${ROUNDS:-3}


bench_work
work=$WORK
mkdir -p "$work/nginx/www" "$work/nginx/tmp" "$work/out"
head -c "$((size_mib << 20))" /dev/urandom >"$work/nginx/www/model.gguf"
sum=$(sha256sum "$work/nginx/www/model.gguf" | cut -d' ' -f1)
chmod -R a+rX "$work"
port=$(free_port)
nginx_head "$work/nginx" 1 64 >"$work/nginx/nginx.conf"
cat >>"$work/nginx/nginx.conf" <<CONF
  sendfile on;
  server {
    listen 127.0.0.1:$port;
    root $work/nginx/www;
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
STARTED+=("$nginx_pid")
url="http://127.0.0.1:$port/model.gguf"
for _ in $(seq 1 100); do
  curl -fsS -o /dev/null -r 0-0 "$url" 2>/dev/null && break
  sleep 0.1
done

now() { date +%s.%N; }
echo "file: $size_mib MiB, sha256 $sum"
for r in $(seq 1 "$rounds"); do
  t0=$(now)
  curl -fsS -o "$work/out/curl.gguf" "$url"
  tc=$(now)
  sha256sum "$work/out/curl.gguf" >/dev/null
  t1=$(now)
  rm -f "$work/out/curl.gguf"
  QVL_BENCH_URL="$url" QVL_BENCH_SHA256="$sum" QVL_BENCH_SIZE="$((size_mib << 20))" \
    QVL_BENCH_DEST="$work/out/model.gguf" "$bench" --benchmark_format=json >"$work/out/bench.json"
  ours=$(awk -F': ' '/"real_time"/ { gsub(",", "", $2); print $2 + 0; exit }' "$work/out/bench.json")
  grep -q '"error_occurred": true' "$work/out/bench.json" && { grep error_message "$work/out/bench.json" >&2; exit 1; }
  awk -v r="$r" -v t0="$t0" -v tc="$tc" -v t1="$t1" -v o="$ours" \
    'BEGIN { c = (t1 - t0) * 1000; printf "round %d: curl -o %.0f ms + sha256sum %.0f ms = %.0f ms   download and verify (mean of 3) %.0f ms   ratio %.2fx\n", r, (tc - t0) * 1000, (t1 - tc) * 1000, c, o, o / c }'
done
