#!/usr/bin/env bash
# Requests per second of the runner's /healthz (through its whole guard)
# next to nginx serving a small static file, measured the same way on this
# machine, one after the other, with wrk on loopback.
#
#   bash bench/healthz_vs_nginx.sh            # wrk -t2 -c32 -d10s
#   WRK_ARGS="-t2 -c64 -d5s" bash bench/healthz_vs_nginx.sh
#   NGINX_WORKERS=1 bash bench/healthz_vs_nginx.sh
#
# nginx runs with a temporary prefix and config, its workers as many as the
# machine has cores (its stock setting) unless NGINX_WORKERS says otherwise;
# the runner runs in node mode from the dev build with a temporary HOME.
# Both listen on free ports of 127.0.0.1 and are stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

wrk_args=${WRK_ARGS:-"-t2 -c32 -d10s"}
nginx_workers=${NGINX_WORKERS:-auto}
runner=${RUNNER:-build/dev/bin/qvl-runner}

for tool in nginx wrk ss curl; do
  command -v "$tool" >/dev/null 2>&1 || PATH="$PATH:/usr/sbin"
  command -v "$tool" >/dev/null 2>&1 || { echo "bench: $tool is missing (bash scripts/setup.sh)" >&2; exit 1; }
done
if [ ! -x "$runner" ]; then
  echo "bench: $runner is missing; build first: cmake --preset dev && cmake --build --preset dev" >&2
  exit 1
fi

free_port() {
  local port
  for _ in $(seq 1 200); do
    port=$((20000 + RANDOM % 40000))
    if ! ss -Htln "sport = :$port" | grep -q .; then
      echo "$port"
      return
    fi
  done
  echo "bench: no free port" >&2
  exit 1
}

work=$(mktemp -d)
nginx_pid=""
runner_pid=""
cleanup() {
  [ -n "$runner_pid" ] && kill "$runner_pid" 2>/dev/null && wait "$runner_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

wait_for() {  # url
  for _ in $(seq 1 100); do
    if curl -fsS -o /dev/null "$1" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "bench: $1 never answered" >&2
  exit 1
}

# nginx: a file about the size of the runner's /healthz reply.
mkdir -p "$work/nginx/www" "$work/nginx/tmp" "$work/home"
head -c 189 /dev/zero | tr '\0' 'x' >"$work/nginx/www/healthz"
chmod -R a+rX "$work"
nginx_port=$(free_port)
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes $nginx_workers;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
daemon off;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  default_type application/json;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/nginx/www;
  }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
wait_for "http://127.0.0.1:$nginx_port/healthz"

runner_port=$(free_port)
HOME="$work/home" PATH=/usr/bin:/bin TMPDIR=/tmp RUNNER_SELF_SWAP=off \
  "$runner" node --listen "127.0.0.1:$runner_port" >"$work/runner.log" 2>&1 &
runner_pid=$!
wait_for "http://127.0.0.1:$runner_port/healthz"

rate() {  # url -> requests per second
  # shellcheck disable=SC2086
  wrk $wrk_args "$1" | awk '/^Requests\/sec:/ { print $2 }'
}

# A short warm-up of each, then the measured runs side by side.
WRK_WARM="-t2 -c32 -d2s"
# shellcheck disable=SC2086
wrk $WRK_WARM "http://127.0.0.1:$nginx_port/healthz" >/dev/null
# shellcheck disable=SC2086
wrk $WRK_WARM "http://127.0.0.1:$runner_port/healthz" >/dev/null

nginx_rps=$(rate "http://127.0.0.1:$nginx_port/healthz")
runner_rps=$(rate "http://127.0.0.1:$runner_port/healthz")

echo "wrk $wrk_args, nginx workers: $nginx_workers"
echo "nginx  static file: $nginx_rps req/s"
echo "runner /healthz:    $runner_rps req/s"
awk -v r="$runner_rps" -v n="$nginx_rps" 'BEGIN { if (n > 0) printf "runner / nginx:     %.2fx\n", r / n }'
