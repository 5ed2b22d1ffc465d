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
