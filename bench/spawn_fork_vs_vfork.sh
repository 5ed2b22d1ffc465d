#!/usr/bin/env bash
# The cost of starting a child from a large, many-threaded process, the
# way the runner is: fork and exec beside vfork and exec (what the
# child-process layer uses), each starting /bin/true 200 times from a
# process with 1 GiB resident and 8 threads writing to it.
#
#   bash bench/spawn_fork_vs_vfork.sh
set -euo pipefail
TMP=$(mktemp -d /tmp/qvl-spawn.XXXXXX)
trap 'rm -rf "$TMP"' EXIT
cat > "$TMP/spawn.cpp" <<'CPP'
// fork+exec vs vfork+exec of /bin/true from a process with 1 GiB resident and 8 threads touching memory.
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>
int main() {
  std::vector<char> big(size_t{1} << 30); memset(big.data(), 1, big.size());
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) ts.emplace_back([&, t] { size_t i = t * 4096; while (!stop) { big[i] ^= 1; i = (i + 4096 * 8) % big.size(); } });
  char* argv[] = {(char*)"/bin/true", nullptr};
  for (int mode = 0; mode < 2; ++mode) {
    auto t0 = std::chrono::steady_clock::now();
    const int n = 200;
    for (int i = 0; i < n; ++i) {
      pid_t p = mode == 0 ? fork() : vfork();
      if (p == 0) { execv(argv[0], argv); _exit(127); }
      int st; waitpid(p, &st, 0);
    }
    double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / n;
    printf("%s+exec of /bin/true, 1 GiB resident, 8 busy threads: %.0f us per start\n", mode == 0 ? "fork" : "vfork", us);
  }
  stop = true; for (auto& t : ts) t.join();
}
CPP
g++ -O2 -std=c++20 -pthread "$TMP/spawn.cpp" -o "$TMP/spawn"
"$TMP/spawn"
