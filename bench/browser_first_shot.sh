#!/usr/bin/env bash
# A new browser session to its first screenshot of a loopback page, through
# the runner's routes (POST /browser/sessions, POST .../act goto, GET
# .../shot), beside Chromium's own `chromium --headless --screenshot` of the
# same page at the same window size. Each round runs both, in alternating
# order; every round's figures are printed, then the medians and their
# ratio. Both start from an empty user-data folder (the pool deletes a
# session's throwaway folder before and after it).
#
#   bash bench/browser_first_shot.sh            # 7 rounds
#   ROUNDS=11 bash bench/browser_first_shot.sh
#
# The page is a small static file that nginx serves on a free loopback
# port; the runner is the dev build with a temporary HOME.
set -Eeuo pipefail
trap 'echo "bench: failed (status $?) at line $LINENO: $BASH_COMMAND" >&2
  if [ -s "${work:-}/runner.log" ]; then tail -n 5 "$work/runner.log" >&2; fi' ERR
cd "$(dirname "$0")/.."
rounds=${ROUNDS:-7}
runner=${RUNNER:-build/dev/bin/qvl-runner}
PATH="$PATH:/usr/sbin"
source bench/lib.sh
need_tools "nginx curl chromium" " (bash scripts/setup.sh)"
[ -x "$runner" ] || { echo "bench: $runner is missing; build first: cmake --build --preset dev" >&2; exit 1; }

bench_work
work=$WORK

mkdir -p "$work/www" "$work/tmp" "$work/home"
cat >"$work/www/index.html" <<'EOF'
<!doctype html><html><head><title>Bench</title></head>
<body><h1>First shot</h1><p>A small page served on loopback.</p></body></html>
EOF
chmod -R a+rX "$work"
nginx_port=$(free_port)
cat >"$work/nginx.conf" <<EOF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
daemon off;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  default_type text/html;
  server { listen 127.0.0.1:$nginx_port; root $work/www; }
}
EOF
nginx -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!
STARTED+=("$nginx_pid")
page="http://127.0.0.1:$nginx_port/index.html"
wait_for "$page" 300

runner_port=$(free_port)
token=bench-token-0123456789abcdef
HOME="$work/home" PATH=/usr/bin:/bin TMPDIR=/tmp RUNNER_SELF_SWAP=off TERMINAL_TOKEN="$token" QVL_PTYD=0 \
  PLAYWRIGHT_BROWSERS_PATH="$work/browsers" TERMINAL_ADDR="127.0.0.1:$runner_port" \
  "$runner" >"$work/runner.log" 2>&1 &
runner_pid=$!
STARTED+=("$runner_pid")
api="http://127.0.0.1:$runner_port"
wait_for "$api/healthz" 300
call() {  # method path [body]
  curl -fsS -X "$1" -H "Authorization: Bearer $token" ${3:+-d "$3"} "$api$2"
}
call POST /browser/install '{"confirm":true}' >/dev/null

sandbox=()
[ "$(id -u)" -eq 0 ] && sandbox=(--no-sandbox)
now_ms() { echo $(($(date +%s%N) / 1000000)); }

ours() {
  local start id
  start=$(now_ms)
  id=$(call POST /browser/sessions '{"width":1280,"height":800}' | sed -n 's/.*"id":"\(s[0-9]*\)".*/\1/p')
  call POST "/browser/sessions/$id/act" "{\"kind\":\"goto\",\"url\":\"$page\"}" >/dev/null
  call GET "/browser/sessions/$id/shot" >"$work/ours.jpg"
  echo $(($(now_ms) - start))
  call DELETE "/browser/sessions/$id" >/dev/null
}

theirs() {
  local start
  rm -rf "$work/chromium-data"
  start=$(now_ms)
  chromium --headless --no-first-run "${sandbox[@]}" --user-data-dir="$work/chromium-data" \
    --window-size=1280,800 --screenshot="$work/theirs.png" "$page" >/dev/null 2>&1
  echo $(($(now_ms) - start))
}

ours >/dev/null   # warm the page cache of Chromium's own files for both
theirs >/dev/null
a=()
b=()
for i in $(seq 1 "$rounds"); do
  if [ $((i % 2)) -eq 1 ]; then
    x=$(ours)
    y=$(theirs)
  else
    y=$(theirs)
    x=$(ours)
  fi
  a+=("$x")
  b+=("$y")
  echo "round $i: runner open+goto+shot ${x} ms, chromium --screenshot ${y} ms"
done
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
ma=$(median "${a[@]}")
mb=$(median "${b[@]}")
echo "median: runner ${ma} ms, chromium ${mb} ms, ratio $(awk -v a="$ma" -v b="$mb" 'BEGIN {printf "%.2f", a / b}')"
