# Shared by the benchmark scripts: `source bench/lib.sh` after cd-ing to
# the repository's root.

# The runner, curl and timed commands run on the CPUs $CPUS names (2-5
# unless set); CPUS=all leaves them where the kernel puts them, for a
# comparison whose other side is not pinned either. pin_cmd sets PIN to
# the words that go before such a command.
pin_cmd() {
  if [ "${CPUS:-}" = all ]; then PIN=(); else PIN=(taskset -c "${CPUS:-2-5}"); fi
}

# A loopback TCP port for a server of the benchmark: below the kernel's
# ephemeral range, and used by no socket at all (a client connection's
# local port blocks a listener on it too).
free_port() {
  local port
  for _ in $(seq 1 200); do
    port=$((20000 + RANDOM % 12000))
    if ! ss -Htan "sport = :$port" | grep -q .; then
      echo "$port"
      return 0
    fi
  done
  echo "bench: no free port" >&2
  return 1
}

# The built runner as a person's client meets it, for the comparisons that
# ask it over HTTP: start_runner HOME WORKSPACES_DIR [VAR=value...] starts
# build/dev's (or $RUNNER's) qvl-runner pinned to $CPUS (2-5 unless set)
# on a free loopback port with token "tok", and waits for /healthz; it sets
# RUNNER_PID and RUNNER_PORT, and the runner's log is $HOME/runner.log. stop_runner ends it (and the shell holder it
# may have started, by the process id its lock file names).
start_runner() {
  local home=$1 ws=$2
  shift 2
  RUNNER_PORT=$(free_port)
  pin_cmd
  env -i PATH="$PATH" HOME="$home" TERMINAL_ADDR=127.0.0.1:$RUNNER_PORT TERMINAL_TOKEN=tok QVL_PTYD=0 \
    WORKSPACES_DIR="$ws" RUNNER_SELF_SWAP=off QVL_WIPGUARD=0 "$@" \
    "${PIN[@]}" "${RUNNER:-build/dev/bin/qvl-runner}" >"$home/runner.log" 2>&1 &
  RUNNER_PID=$!
  local _
  for _ in $(seq 400); do
    curl -sf "127.0.0.1:$RUNNER_PORT/healthz" >/dev/null && return 0
    kill -0 "$RUNNER_PID" 2>/dev/null || break
    sleep 0.05
  done
  echo "bench: the runner did not answer; its log ends:" >&2
  tail -n 5 "$home/runner.log" >&2
  return 1
}
stop_runner() {
  [ -n "${RUNNER_PID:-}" ] || return 0
  kill "$RUNNER_PID" 2>/dev/null || true
  wait "$RUNNER_PID" 2>/dev/null || true
  RUNNER_PID=
}
# runner_scratch NAME: makes TMP, a temporary folder /tmp/qvl-NAME.XXXXXX
# with the runner's HOME ($TMP/home) in it, removed at the script's exit;
# the runner is waited for before its HOME goes, so nothing it still
# writes is left behind.
runner_scratch() {
  TMP=$(mktemp -d "/tmp/qvl-$1.XXXXXX")
  trap 'stop_runner; rm -rf "$TMP"' EXIT
  mkdir -p "$TMP/home"
}
# first_commit DIR: makes the folder DIR a git repository on main whose one
# commit, "first", holds every file in it.
first_commit() {
  git -C "$1" init -q -b main
  git -C "$1" add -A
  git -C "$1" -c gc.auto=0 -c user.email=b@example.com -c user.name=b commit -qm first
}
# get_ms PATH OUT: one GET of the runner by curl (a whole process, pinned
# like the runner) into OUT; prints the HTTP status and the milliseconds.
get_ms() {
  pin_cmd
  "${PIN[@]}" curl -s -o "$2" -w '%{http_code} %{time_total}\n' -H "Authorization: Bearer tok" \
    "http://127.0.0.1:$RUNNER_PORT$1" | awk '{ printf "%s %.1f\n", $1, $2 * 1000 }'
}
# run_ms COMMAND...: the command's wall milliseconds, pinned like the runner.
run_ms() {
  local t0
  pin_cmd
  t0=$(date +%s%N)
  "${PIN[@]}" "$@" >/dev/null
  awk -v a="$t0" -v b="$(date +%s%N)" 'BEGIN { printf "%.1f\n", (b - a) / 1000000 }'
}
# wall_ms COMMAND...: the command's wall milliseconds, whole, where the
# kernel puts it; its output and its exit status are passed over.
wall_ms() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1 || true
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# ms_since T0: the milliseconds since T0 (a `date +%s%N`), to a tenth.
ms_since() { awk -v a="$1" -v b="$(date +%s%N)" 'BEGIN { printf "%.1f", (b - a) / 1000000 }'; }
# median NUMBERS...: their median (the upper one of an even count).
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# bench_begin "$@", for a script that sources this file from its own
# folder before anything else: strict mode, a failing command named with its
# line, the repository's root as the working folder, and the script's first
# word (build/dev unless given) as $build, the folder the built programs are
# taken from.
bench_begin() {
  set -Eeuo pipefail
  trap 'echo "bench: failed (status $?) at line $LINENO: $BASH_COMMAND" >&2' ERR
  cd "$(dirname "${BASH_SOURCE[0]}")/.."
  build=${1:-build/dev}
}

# need_built TARGETS FILE...: stops the benchmark, saying what to build,
# when one of the built programs it runs is missing.
need_built() {
  local targets=$1 b
  shift
  for b in "$@"; do
    [[ -x "$b" ]] || { echo "build $b first (cmake --build --preset dev --target $targets)"; exit 1; }
  done
}

# need_tools "TOOLS" [HINT]: stops the benchmark when one of TOOLS (words
# apart) is not on PATH, saying "bench: TOOL is missing" and then HINT.
need_tools() {
  local tool
  for tool in $1; do
    command -v "$tool" >/dev/null 2>&1 || { echo "bench: $tool is missing${2:-}" >&2; exit 1; }
  done
}

# check_get WHAT BODY COMMAND...: one GET made by COMMAND (get_ms, or a
# script's get; it prints the status and the milliseconds, the body going
# to BODY); the benchmark stops unless it answered 200, saying what WHAT
# answered and how BODY begins.
check_get() {
  local what=$1 body=$2 code _
  shift 2
  read -r code _ < <("$@")
  [ "$code" = 200 ] || { echo "$what answered $code: $(head -c 300 "$body")"; exit 1; }
}

# wait_for URL [TRIES]: waits, a tenth of a second a try (100 tries unless
# given), until URL answers with a success; the benchmark stops when it
# never does.
wait_for() {
  local _
  for _ in $(seq 1 "${2:-100}"); do
    if curl -fsS -o /dev/null "$1" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "bench: $1 never answered" >&2
  exit 1
}

# bench_work: makes WORK, a temporary folder that is removed at the
# benchmark's exit, after the servers it started (their process ids added
# to STARTED) are ended and waited for, the last started first.
bench_work() {
  WORK=$(mktemp -d)
  STARTED=()
  trap _bench_end EXIT
}
_bench_end() {
  local i
  for ((i = ${#STARTED[@]} - 1; i >= 0; i--)); do
    kill "${STARTED[i]}" 2>/dev/null && wait "${STARTED[i]}" 2>/dev/null || true
  done
  rm -rf "$WORK"
}

# nginx_head DIR WORKERS CONNECTIONS: the start of an nginx configuration
# whose pid, log and temporary files live in DIR, in the foreground, with
# no access log; the caller writes the rest of its http block and closes it.
nginx_head() {
  cat <<EOF
worker_processes $2;
pid $1/nginx.pid;
error_log $1/error.log;
daemon off;
events { worker_connections $3; }
http {
  access_log off;
  client_body_temp_path $1/tmp/body;
  proxy_temp_path $1/tmp/proxy;
  fastcgi_temp_path $1/tmp/fastcgi;
  uwsgi_temp_path $1/tmp/uwsgi;
  scgi_temp_path $1/tmp/scgi;
EOF
}

# build_and_rounds [BUILD] [ROUNDS]: a comparison's two arguments: sets
# build (build/dev unless given), rounds (5 unless given) and RUNNER, the
# qvl-runner built in it.
build_and_rounds() {
  build=${1:-build/dev}
  rounds=${2:-5}
  RUNNER="$build/bin/qvl-runner"
}

# The alternating rounds of a comparison of GETs through the runner with a
# command run alone: the script defines get PATH (prints the status and the
# milliseconds, as get_ms does) and a function for one round, sets OTHER to
# the command's name in the figures, and runs them with beside_rounds.
#
# beside_rounds ROUNDS ROUND: rounds 1 to ROUNDS, each the script's
# function ROUND given the round's number (it calls get_beside), and then
# the round's line; the figures gather in the associative arrays R and G.
beside_rounds() {
  local i
  declare -gA R G
  for i in $(seq "$1"); do
    line="round $i:"
    "$2" "$i"
    echo "$line"
  done
}
# get_beside WHAT ROUND PATH COMMAND...: one pair of a round, the command
# first in even rounds; the benchmark stops unless the GET answered 200.
# The runner's milliseconds go to R[WHAT], the command's to G[WHAT], and
# both to the round's line.
get_beside() {
  local what=$1 i=$2 path=$3 t0 code r g
  shift 3
  if ((i % 2 == 0)); then
    t0=$(date +%s%N); "$@"; g=$(ms_since "$t0")
    read -r code r < <(get "$path")
  else
    read -r code r < <(get "$path")
    t0=$(date +%s%N); "$@"; g=$(ms_since "$t0")
  fi
  [ "$code" = 200 ] || { echo "GET /$path answered $code"; exit 1; }
  R[$what]+="$r "
  G[$what]+="$g "
  line+=" $what runner $r ms / $OTHER $g ms;"
}
# print_medians WHAT...: each WHAT's medians and their ratio, then the
# machine's load.
print_medians() {
  local what r g
  for what in "$@"; do
    r=$(median ${R[$what]})
    g=$(median ${G[$what]})
    echo "== $what: GET through the runner $r ms, $OTHER alone $g ms (ratio $(ratio "$r" "$g"))"
  done
  echo "== load $(cut -d' ' -f1-3 /proc/loadavg)"
}
