#!/usr/bin/env bash
# Requests per second of the runner's /healthz (through its whole guard)
# and of its guarded JSON route GET /stop (token checked, use tally, stop
# verdict, the stop state's view) next to nginx serving a static file of
# the same size as each, measured the same way on this machine with wrk on
# loopback.
#
# nginx is tuned as people who serve small static answers with it tune it:
# an open-file cache (the file is not opened and stat'ed again for every
# request), no sendfile (for a reply of a few hundred bytes sendfile and
# TCP_NOPUSH add a system call each, sendfile itself and the cork's
# release, to the read and the write they would save: nginx answers about
# a quarter faster without them here), and keep-alive connections that are
# not closed after a thousand requests. NGINX_SERVES=memory has nginx answer
# from its configuration instead (`return 200 "..."`), with no file at all;
# NGINX_SENDFILE=on puts sendfile and TCP_NOPUSH back.
#
#   bash bench/healthz_vs_nginx.sh            # servers on the top quarter of the cores, wrk on the rest
#   SERVER_CPUS=10 CLIENT_CPUS=7-9 ROUNDS=5 bash bench/healthz_vs_nginx.sh
#   ROUNDS=3 SLICES=3 WRK_ARGS="-t2 -c64 -d5s" bash bench/healthz_vs_nginx.sh
#   CLIENT_RT=0 bash bench/healthz_vs_nginx.sh   # wrk at normal priority
#   NGINX_SERVES=memory bash bench/healthz_vs_nginx.sh   # nginx answers from its configuration
#   SHELLS=2 bash bench/healthz_vs_nginx.sh   # GET /stop with two live shells to list
#
# What it measures is the servers only while wrk keeps up with them. On
# loopback the client's side of every request (its send, the kernel's
# delivery, its receive and parse) costs about as much CPU as the server's,
# so wrk on as many cores as the servers runs out of CPU at the same time
# as they do, and the ratio then moves with whatever else runs on wrk's
# cores, not with the servers. Hence:
#   - wrk gets more cores than the servers (by default three quarters of
#     them against a quarter) and one thread per core, 16 connections a
#     thread;
#   - wrk runs at the lowest real-time priority (chrt -f 1) where that is
#     allowed, so that other work on its cores (a build) neither slows it
#     nor varies its pace: its idle time is then time spent waiting for the
#     server;
#   - every round prints the share of its cores each side used. A round in
#     which wrk used nearly all of its cores (CLIENT_BOUND, 85% unless set)
#     measured wrk: it is marked, and the run says how many there were.
#
# Fair by construction: both servers get the same cores (nginx runs as many
# workers as the runner runs event loops: one per core it may use), the
# same client, cores and load, the file nginx serves is exactly as long as
# the runner's reply body, and the two are measured in alternation: a
# round is SLICES (5) turns of wrk's -d (2 s) on each, the order swapped
# every turn, so that load from elsewhere on the machine, which moves
# either server's rate by a third from one ten seconds to the next on a
# shared virtual machine, falls on both alike. Before the rounds each server's
# answer is checked (status and body), and a round fails on any non-2xx
# answer or socket error. Every round's figures are printed, then the
# medians, each with the CPU time the server used per request (its own
# threads; for nginx its master and workers), which a loaded machine blurs
# less than the rate. The runner's event loops look for work for a moment
# before they sleep, so its share of its cores says less than nginx's
# about how close to its limit it ran; wrk's idle share says that.
#
# nginx runs with a temporary prefix and config; the runner serves its
# local API (TERMINAL_ADDR) from the dev build with a temporary HOME. Both
# listen on free ports of 127.0.0.1 and are stopped at the end; a runner
# that ends early shows the end of its log.
set -Eeuo pipefail
# A step that fails says which one, rather than ending the script silently.
trap 'echo "bench: failed (status $?) at line $LINENO: $BASH_COMMAND" >&2
  if [ -s "${work:-}/runner.log" ]; then tail -n 5 "$work/runner.log" >&2; fi' ERR
cd "$(dirname "$0")/.."

rounds=${ROUNDS:-5}
all_cores=$(nproc)
# By default the servers get the top quarter of the cores (at least one)
# and wrk the rest (see above).
server_share=$((all_cores / 4 > 0 ? all_cores / 4 : 1))
if [ "$all_cores" -ge 4 ]; then
  server_cpus=${SERVER_CPUS-"$((all_cores - server_share))-$((all_cores - 1))"}
  client_cpus=${CLIENT_CPUS-"0-$((all_cores - server_share - 1))"}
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
# The cores the servers may use, as each counts them (its affinity), and
# wrk's.
cores=$("${pin[@]}" nproc)
client_cores=$("${client_pin[@]}" nproc)
nginx_workers=${NGINX_WORKERS:-$cores}
# One wrk thread per core of its own, 16 connections each.
wrk_threads=$((client_cores < 16 ? client_cores : 16))
wrk_args=${WRK_ARGS:-"-t$wrk_threads -c$((16 * wrk_threads)) -d2s"}
# A round is this many slices of each server (wrk's -d each), in turns.
slices=${SLICES:-5}
client_bound=${CLIENT_BOUND:-85}
# wrk at the lowest real-time priority where that is allowed (CLIENT_RT=1
# insists, CLIENT_RT=0 leaves it at normal priority).
client_rt=${CLIENT_RT:-auto}
if [ "$client_rt" = auto ]; then
  if command -v chrt >/dev/null 2>&1 && chrt -f 1 true 2>/dev/null; then client_rt=1; else client_rt=0; fi
fi
if [ "$client_rt" = 1 ]; then
  chrt -f 1 true || { echo "bench: CLIENT_RT=1 but chrt -f 1 is not allowed here" >&2; exit 1; }
  client_pin=(chrt -f 1 "${client_pin[@]}")
fi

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
nginx_sendfile=${NGINX_SENDFILE:-off}
nginx_serves=${NGINX_SERVES:-file}
nginx_locations=""
case "$nginx_serves" in
  file) ;;
  memory)
    nginx_locations="    location = /healthz { return 200 '$(cat "$work/nginx/www/healthz")'; }
    location = /stop { return 200 '$(cat "$work/nginx/www/stop")'; }"
    ;;
  *) echo "bench: NGINX_SERVES is file or memory" >&2; exit 1 ;;
esac
nginx_head "$work/nginx" "$nginx_workers" 4096 >"$work/nginx/nginx.conf"
cat >>"$work/nginx/nginx.conf" <<EOF
  default_type application/json;
  sendfile ${nginx_sendfile};
  tcp_nopush ${nginx_sendfile};
  open_file_cache max=1000 inactive=60s;
  open_file_cache_valid 60s;
  open_file_cache_min_uses 1;
  open_file_cache_errors on;
  keepalive_requests 1000000;
  keepalive_timeout 65s;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/nginx/www;
$nginx_locations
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

# Sets WAITED to the CPU time, in clock ticks, of the children this shell
# has waited for (fields 16 and 17 of its /proc/PID/stat), read in this
# shell itself: a command substitution would read its own.
waited_ticks() {
  local stat
  read -r stat </proc/$BASHPID/stat
  # shellcheck disable=SC2086
  set -- ${stat##*) }
  WAITED=$((${14} + ${15}))
}

# One slice of a round: "pids" url [wrk args...] -> the requests wrk made,
# the seconds it made them in, the servers' CPU ticks meanwhile, wrk's own
# CPU ticks and the microseconds the slice took.
slice() {
  local pids=$1 url=$2 out r n t0 t1 c0 c1 w0 w1
  shift 2
  # shellcheck disable=SC2086
  t0=$(cpu_ticks $pids)
  waited_ticks
  c0=$WAITED
  w0=${EPOCHREALTIME/./}
  # shellcheck disable=SC2086
  out=$("${client_pin[@]}" wrk $wrk_args "$@" "$url")
  w1=${EPOCHREALTIME/./}
  waited_ticks
  c1=$WAITED
  # shellcheck disable=SC2086
  t1=$(cpu_ticks $pids)
  r=$(printf '%s\n' "$out" | awk '/^Requests\/sec:/ { print $2 }')
  n=$(printf '%s\n' "$out" | awk '/ requests in / { print $1 }')
  # wrk prints "Socket errors: ..." only when there were some (refused or
  # reset connections, timeouts): such a slice is no clean figure either.
  if [ -z "$r" ] || [ -z "$n" ] || [ "$n" -eq 0 ] || printf '%s\n' "$out" | grep -q -e "Non-2xx" -e "Socket errors"; then
    echo "bench: wrk on $url gave no clean figure:" >&2
    printf '%s\n' "$out" >&2
    exit 1
  fi
  awk -v r="$r" -v n="$n" 'BEGIN { printf "%s %.6f ", n, n / r }'
  echo "$((t1 - t0)) $((c1 - c0)) $((w1 - w0))"
}

median() {  # numbers... -> their median
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Each answers as it should before it is measured: 200 and the body of
# its kind.
answer_check() {  # label url body-test [curl args...]
  local label=$1 url=$2 test=$3 body
  shift 3
  body=$(curl -fsS "$@" "$url") || { echo "bench: $label did not answer 200" >&2; exit 1; }
  if ! printf '%s' "$body" | grep -q -e "$test"; then
    echo "bench: $label answered an unexpected body: $(printf '%s' "$body" | head -c 200)" >&2
    exit 1
  fi
}
answer_check "nginx /healthz" "$nginx_url/healthz" "^x\{$body_bytes\}$"
answer_check "nginx /stop" "$nginx_url/stop" "^x\{$stop_bytes\}$"
answer_check "runner /healthz" "$runner_url/healthz" '"ok":true'
answer_check "runner /stop" "$runner_url/stop" '^{.*}$' -H "Authorization: Bearer $token"

# A short warm-up of each, then the measured rounds.
"${client_pin[@]}" wrk -t2 -c32 -d2s "$nginx_url/healthz" >/dev/null
"${client_pin[@]}" wrk -t2 -c32 -d2s "$runner_url/healthz" >/dev/null
"${client_pin[@]}" wrk -t2 -c32 -d2s -H "Authorization: Bearer $token" "$runner_url/stop" >/dev/null

# add_slice ARRAY: adds the slice in `got` (see slice) to the totals in
# the array named ARRAY.
add_slice() {
  local -n tot=$1
  tot[0]=$((tot[0] + got[0]))
  tot[1]=$(awk -v a="${tot[1]}" -v b="${got[1]}" 'BEGIN { printf "%.6f", a + b }')
  tot[2]=$((tot[2] + got[2]))
  tot[3]=$((tot[3] + got[3]))
  tot[4]=$((tot[4] + got[4]))
}
# side_figures TOTALS... -> requests per second, the server's CPU
# microseconds per request, and the share of their cores the server and wrk
# used (in %), over a round's slices.
side_figures() {
  awk -v n="$1" -v secs="$2" -v d="$3" -v c="$4" -v wall="$5" -v hz="$ticks_per_second" -v sc="$cores" -v cc="$client_cores" \
    'BEGIN { s = wall / 1e6
      printf "%.0f %.1f %.0f %.0f\n", n / secs, d / hz * 1e6 / n, 100 * d / hz / s / sc, 100 * c / hz / s / cc }'
}

bound_rounds=0
compare() {  # label path bytes [runner wrk args...]
  local label=$1 path=$2 bytes=$3 round n r nm rm_ nc rc nu ru nw rw mark
  shift 3
  echo "-- $label: wrk $wrk_args on ${client_cpus:-every core} ($client_cores cores$([ "$client_rt" = 1 ] && echo ", real-time priority")), $rounds rounds of $slices slices each;" \
    "servers on ${server_cpus:-every core} ($cores cores): nginx $nginx_workers workers ($nginx_serves, sendfile $nginx_sendfile), runner $cores event loops; body $bytes bytes"
  local nginx_all=() runner_all=() nginx_cpu=() runner_cpu=() i first side
  for round in $(seq 1 "$rounds"); do
    local -a ns=(0 0 0 0 0) rs=(0 0 0 0 0)
    # The round's slices, the two servers in turns, the one that goes
    # first swapped every turn (and every round).
    for i in $(seq 1 "$slices"); do
      first=$(((round + i) % 2))
      for side in "$first" $((1 - first)); do
        if [ "$side" -eq 1 ]; then
          read -r -a got < <(slice "$nginx_pids" "$nginx_url$path")
          add_slice ns
        else
          read -r -a got < <(slice "$runner_pid" "$runner_url$path" "$@")
          add_slice rs
        fi
      done
    done
    read -r n nc nu nw <<<"$(side_figures "${ns[@]}")"
    read -r r rc ru rw <<<"$(side_figures "${rs[@]}")"
    if [ -z "$n" ] || [ -z "$r" ]; then
      echo "bench: a round of $label gave no figure" >&2
      exit 1
    fi
    nginx_all+=("$n")
    runner_all+=("$r")
    nginx_cpu+=("$nc")
    runner_cpu+=("$rc")
    mark=""
    if [ "$nw" -ge "$client_bound" ] || [ "$rw" -ge "$client_bound" ]; then
      mark="  client-bound"
      bound_rounds=$((bound_rounds + 1))
    fi
    awk -v i="$round" -v r="$r" -v n="$n" -v rc="$rc" -v nc="$nc" -v nu="$nu" -v ru="$ru" -v nw="$nw" -v rw="$rw" -v mark="$mark" \
      'BEGIN { printf "round %d: nginx %7.0f  runner %7.0f req/s  runner/nginx %.2fx  CPU per request: nginx %5.1f  runner %5.1f us  cores used (server/wrk): nginx %3d%%/%3d%%  runner %3d%%/%3d%%%s\n", i, n, r, (n > 0 ? r / n : 0), nc, rc, nu, nw, ru, rw, mark }'
  done
  nm=$(median "${nginx_all[@]}")
  rm_=$(median "${runner_all[@]}")
  echo "nginx  static answer ($nginx_serves), median: $nm req/s, $(median "${nginx_cpu[@]}") us of CPU per request"
  echo "runner $label, median: $rm_ req/s, $(median "${runner_cpu[@]}") us of CPU per request"
  awk -v r="$rm_" -v n="$nm" 'BEGIN { if (n > 0) printf "runner / nginx (medians): %.2fx\n", r / n }'
}

compare "/healthz" /healthz "$body_bytes"
compare "GET /stop (guarded)" /stop "$stop_bytes" -H "Authorization: Bearer $token"
if [ "$bound_rounds" -gt 0 ]; then
  echo "bench: in $bound_rounds rounds wrk used ${client_bound}% or more of its cores: those measured wrk more than the servers (give it more cores, CLIENT_CPUS)" >&2
fi
