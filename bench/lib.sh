# Shared by the benchmark scripts: `source bench/lib.sh` after cd-ing to
# the repository's root.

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
# RUNNER_PID and RUNNER_PORT. stop_runner ends it (and the shell holder it
# may have started, by the process id its lock file names).
start_runner() {
  local home=$1 ws=$2
  shift 2
  RUNNER_PORT=$(free_port)
  env -i PATH="$PATH" HOME="$home" TERMINAL_ADDR=127.0.0.1:$RUNNER_PORT TERMINAL_TOKEN=tok QVL_PTYD=0 \
    WORKSPACES_DIR="$ws" RUNNER_SELF_SWAP=off QVL_WIPGUARD=0 "$@" \
    taskset -c "${CPUS:-2-5}" "${RUNNER:-build/dev/bin/qvl-runner}" >"$home/runner.log" 2>&1 &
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
# get_ms PATH OUT: one GET of the runner by curl (a whole process, pinned
# like the runner) into OUT; prints the HTTP status and the milliseconds.
get_ms() {
  taskset -c "${CPUS:-2-5}" curl -s -o "$2" -w '%{http_code} %{time_total}\n' -H "Authorization: Bearer tok" \
    "http://127.0.0.1:$RUNNER_PORT$1" | awk '{ printf "%s %.1f\n", $1, $2 * 1000 }'
}
# run_ms COMMAND...: the command's wall milliseconds, pinned like the runner.
run_ms() {
  local t0
  t0=$(date +%s%N)
  taskset -c "${CPUS:-2-5}" "$@" >/dev/null
  awk -v a="$t0" -v b="$(date +%s%N)" 'BEGIN { printf "%.1f\n", (b - a) / 1000000 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
