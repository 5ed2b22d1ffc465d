#!/usr/bin/env bash
# Requests per second of the runner's /healthz (through its whole guard)
# and of its guarded JSON route GET /stop (token checked, use tally, stop
# verdict, the stop state's view) next to nginx serving a static file of
# the same size as each, measured the same way on this machine with wrk on
# loopback.
#
# nginx is tuned as people who serve static files with it tune it: an
# open-file cache (the file is not opened and stat'ed again for every
# request), sendfile, and keep-alive connections that are not closed after
# a thousand requests.
#
#   bash bench/healthz_vs_nginx.sh            # wrk -t2 -c32 -d10s, 5 rounds, twice, both routes
#   ROUNDS=3 WRK_ARGS="-t2 -c64 -d5s" bash bench/healthz_vs_nginx.sh
#   SERVER_CPUS=2-7 CLIENT_CPUS=0-1 bash bench/healthz_vs_nginx.sh   # one run
#   SERVER_CPUS= CLIENT_CPUS= bash bench/healthz_vs_nginx.sh   # all share every core
#   SHELLS=2 bash bench/healthz_vs_nginx.sh   # GET /stop with two live shells to list
#
# Fair by construction: both servers get the same cores (nginx runs as many
# workers as the runner runs event loops: one per core it may use), the
# file nginx serves is exactly as long as the runner's reply body, and the
# two are measured in alternation, round after round, the order swapped
# every round, so that load from elsewhere on the machine falls on both
# alike. Every round's figures are printed, then the medians, each with
# the CPU time the server used per request (its own threads; for nginx its
# master and workers), which a loaded machine blurs less than the rate.
#
# By default the servers run on the upper half of the cores and wrk on the
# lower half: when they share cores, wrk's two threads are what saturates
# (they run flat out), and the figure then measures how the scheduler
# shares cores between client and server more than the server itself.
# On four cores each, though, both servers answer faster than wrk's two
# threads can ask, so that run shows where the client's limit lies; a
# second run gives the servers only the top two cores, where they, not
# wrk, are what saturates, and so compares the servers themselves.
#
# nginx runs with a temporary prefix and config; the runner serves its
# local API (TERMINAL_ADDR) from the dev build with a temporary HOME. Both
# listen on free ports of 127.0.0.1 and are stopped at the end; a runner
# that ends early shows the end of its log.
set -Eeuo pipefail
# A step that fails says which one, rather than ending the script silently.
trap 'echo "bench: failed (status $?) at line $LINENO: $BASH_COMMAND" >&2
  if [ -s "${work:-}/runner.log" ]; then tail -n 5 "$work/runner.log" >&2; fi' ERR
self="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"
cd "$(dirname "$0")/.."

wrk_args=${WRK_ARGS:-"-t2 -c32 -d10s"}
rounds=${ROUNDS:-5}
all_cores=$(nproc)
half=$((all_cores / 2))
if [ -z "${SERVER_CPUS+set}${CLIENT_CPUS+set}" ] && [ "$all_cores" -ge 4 ]; then
  echo "=== servers on the upper half of the cores (wrk saturates first)"
  SERVER_CPUS="$half-$((all_cores - 1))" CLIENT_CPUS="0-$((half - 1))" bash "$self"
  echo "=== servers on the top two cores (the servers saturate first)"
  SERVER_CPUS="$((all_cores - 2))-$((all_cores - 1))" CLIENT_CPUS="0-$((half - 1))" bash "$self"
  exit 0
fi
if [ "$all_cores" -ge 4 ]; then
  server_cpus=${SERVER_CPUS-"$half-$((all_cores - 1))"}
  client_cpus=${CLIENT_CPUS-"0-$((half - 1))"}
else
  server_cpus=${SERVER_CPUS-}
  client_cpus=${CLIENT_CPUS-}
fi
runner=${RUNNER:-build/dev/bin/qvl-runner}

for tool in nginx wrk ss curl nproc; do
  command -v "$tool" >/dev/null 2>&1 || PATH="$PATH:/usr/sbin"
  command -v "$tool" >/dev/null 2>&1 || { echo "bench: $tool is missing (bash scripts/setup.sh)" >&2; exit 1; }
done
if [ ! -x "$runner" ]; then
  echo "bench: $runner is missing; build first: cmake --preset dev && cmake --build --preset dev" >&2
  exit 1
fi

pin=()
client_pin=()
if [ -n "$server_cpus$client_cpus" ]; then
  command -v taskset >/dev/null 2>&1 || { echo "bench: SERVER_CPUS and CLIENT_CPUS need taskset" >&2; exit 1; }
fi
[ -n "$server_cpus" ] && pin=(taskset -c "$server_cpus")
[ -n "$client_cpus" ] && client_pin=(taskset -c "$client_cpus")
# The cores the servers may use, as each counts them (its affinity).
cores=$("${pin[@]}" nproc)
nginx_workers=${NGINX_WORKERS:-$cores}

source bench/lib.sh

bench_work
work=$WORK

mkdir -p "$work/nginx/www" "$work/nginx/tmp" "$work/home" "$work/workspaces/w1"
runner_port=$(free_port)
token=bench-token-0123456789abcdef
HOME="$work/home" PATH=/usr/bin:/bin TMPDIR=/tmp RUNNER_SELF_SWAP=off TERMINAL_TOKEN="$token" \
  WORKSPACES_DIR="$work/workspaces" QVL_PTYD=0 SHELL=/bin/sh TERMINAL_ADDR="127.0.0.1:$runner_port" \
  "${pin[@]}" "$runner" >"$work/runner.log" 2>&1 &
runner_pid=$!
STARTED+=("$runner_pid")
wait_for "http://127.0.0.1:$runner_port/healthz"
# Live shells for the stop view to list (SHELLS, default none).
for _ in $(seq 1 "${SHELLS:-0}"); do
  curl -fsS -o /dev/null -H "Authorization: Bearer $token" -d '{"cmd":"shell"}' \
    "http://127.0.0.1:$runner_port/workspaces/w1/terms"
done

# nginx: a file exactly as long as each reply body of the runner.
body_bytes=$(curl -fsS "http://127.0.0.1:$runner_port/healthz" | wc -c)
head -c "$body_bytes" /dev/zero | tr '\0' 'x' >"$work/nginx/www/healthz"
stop_bytes=$(curl -fsS -H "Authorization: Bearer $token" "http://127.0.0.1:$runner_port/stop" | wc -c)
head -c "$stop_bytes" /dev/zero | tr '\0' 'x' >"$work/nginx/www/stop"
chmod -R a+rX "$work"
nginx_port=$(free_port)
nginx_head "$work/nginx" "$nginx_workers" 4096 >"$work/nginx/nginx.conf"
cat >>"$work/nginx/nginx.conf" <<EOF
  default_type application/json;
  sendfile on;
  tcp_nopush on;
  open_file_cache max=1000 inactive=60s;
  open_file_cache_valid 60s;
  open_file_cache_min_uses 1;
  open_file_cache_errors on;
  keepalive_requests 1000000;
  keepalive_timeout 65s;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/nginx/www;
  }
}
EOF
"${pin[@]}" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
STARTED+=("$nginx_pid")
wait_for "http://127.0.0.1:$nginx_port/healthz"
# nginx's CPU is its master's and its workers'.
nginx_pids="$nginx_pid $(pgrep -P "$nginx_pid" | tr '\n' ' ')"

nginx_url="http://127.0.0.1:$nginx_port"
runner_url="http://127.0.0.1:$runner_port"

# The CPU time, in clock ticks, the processes `pids...` have used so far
# (their own threads, not children they waited for).
cpu_ticks() {
  local t=0 p v
  for p in "$@"; do
    # Fields 14 and 15 of /proc/PID/stat, counted after the command's
    # closing parenthesis (the command may hold spaces).
    v=$(sed 's/.*) //' "/proc/$p/stat" 2>/dev/null | awk '{ print $12 + $13 }') || v=""
    if [ -n "$v" ]; then t=$((t + v)); fi
  done
  echo "$t"
}
ticks_per_second=$(getconf CLK_TCK)

rate() {  # "pids" url [wrk args...] -> requests per second, the servers' CPU microseconds per request
  local pids=$1 url=$2 out r n t0 t1
  shift 2
  # shellcheck disable=SC2086
  t0=$(cpu_ticks $pids)
  # shellcheck disable=SC2086
  out=$("${client_pin[@]}" wrk $wrk_args "$@" "$url")
  # shellcheck disable=SC2086
  t1=$(cpu_ticks $pids)
  r=$(printf '%s\n' "$out" | awk '/^Requests\/sec:/ { print $2 }')
  n=$(printf '%s\n' "$out" | awk '/ requests in / { print $1 }')
  if [ -z "$r" ] || [ -z "$n" ] || printf '%s\n' "$out" | grep -q "Non-2xx"; then
    echo "bench: wrk on $url gave no clean figure:" >&2
    printf '%s\n' "$out" >&2
    exit 1
  fi
  awk -v r="$r" -v n="$n" -v d="$((t1 - t0))" -v hz="$ticks_per_second" \
    'BEGIN { printf "%s %.1f\n", r, (n > 0 ? d / hz * 1e6 / n : 0) }'
}

median() {  # numbers... -> their median
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# A short warm-up of each, then the measured rounds.
"${client_pin[@]}" wrk -t2 -c32 -d2s "$nginx_url/healthz" >/dev/null
"${client_pin[@]}" wrk -t2 -c32 -d2s "$runner_url/healthz" >/dev/null
"${client_pin[@]}" wrk -t2 -c32 -d2s -H "Authorization: Bearer $token" "$runner_url/stop" >/dev/null

compare() {  # label path bytes [runner wrk args...]
  local label=$1 path=$2 bytes=$3 round n r nm rm_
  shift 3
  echo "-- $label: wrk $wrk_args on ${client_cpus:-every core}, $rounds rounds; servers on ${server_cpus:-every core}" \
    "($cores cores): nginx $nginx_workers workers, runner $cores event loops; body $bytes bytes"
  local nginx_all=() runner_all=() nginx_cpu=() runner_cpu=() nc rc
  for round in $(seq 1 "$rounds"); do
    if [ $((round % 2)) -eq 1 ]; then
      read -r n nc < <(rate "$nginx_pids" "$nginx_url$path")
      read -r r rc < <(rate "$runner_pid" "$runner_url$path" "$@")
    else
      read -r r rc < <(rate "$runner_pid" "$runner_url$path" "$@")
      read -r n nc < <(rate "$nginx_pids" "$nginx_url$path")
    fi
    if [ -z "$n" ] || [ -z "$r" ]; then
      echo "bench: a round of $label gave no figure" >&2
      exit 1
    fi
    nginx_all+=("$n")
    runner_all+=("$r")
    nginx_cpu+=("$nc")
    runner_cpu+=("$rc")
    awk -v i="$round" -v r="$r" -v n="$n" -v rc="$rc" -v nc="$nc" \
      'BEGIN { printf "round %d: nginx %10.0f  runner %10.0f req/s  runner/nginx %.2fx   CPU per request: nginx %5.1f  runner %5.1f us\n", i, n, r, (n > 0 ? r / n : 0), nc, rc }'
  done
  nm=$(median "${nginx_all[@]}")
  rm_=$(median "${runner_all[@]}")
  echo "nginx  static file, median: $nm req/s, $(median "${nginx_cpu[@]}") us of CPU per request"
  echo "runner $label, median: $rm_ req/s, $(median "${runner_cpu[@]}") us of CPU per request"
  awk -v r="$rm_" -v n="$nm" 'BEGIN { if (n > 0) printf "runner / nginx (medians): %.2fx\n", r / n }'
}

compare "/healthz" /healthz "$body_bytes"
compare "GET /stop (guarded)" /stop "$stop_bytes" -H "Authorization: Bearer $token"
