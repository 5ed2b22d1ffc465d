// A stand-in for the runner in tests: runs the git command argv[2...] in
// the folder argv[1] through the git runner, as the runner runs every git
// command, so that a test can kill it while git (or what git started)
// still runs, and see what is left.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/base/context.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"

int main(int argc, char** argv) {
  using namespace qvl;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s DIR GIT-ARGS...\n", argv[0]);
    return 2;
  }
  const std::vector<std::string> args(argv + 2, argv + argc);
  gitrun::Exec e = gitrun::gitExecEnv(Context::Background(), argv[1], std::chrono::seconds(60), {}, args);
  std::printf("%s\n", e.ok() ? "ok" : e.error->Message().c_str());
  return e.ok() ? 0 : 1;
}
