// A stand-in for the runner in tests: a debug Manager over the folder
// argv[1] starts one session of the adapter argv[2] (on its standard
// streams) for the program argv[3], prints "started" (or "failed: <why>")
// and then holds the session until its standard input ends, so that a test
// can kill it and see what it leaves running.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/base/context.hpp"
#include "runner/internal/workspaces/debug/adapters.hpp"
#include "runner/internal/workspaces/debug/session.hpp"

int main(int argc, char** argv) {
  using namespace qvl;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s ROOT ADAPTER PROGRAM\n", argv[0]);
    return 2;
  }
  const std::string adapter = argv[2];
  debug::Manager m(argv[1], debug::Timing{}, [adapter](std::string_view) -> std::optional<debug::Adapter> {
    auto a = debug::AdapterFor("python");
    a->Lang = "fake";
    a->Cmd = adapter;
    a->Args = {};
    a->Probe = {};
    a->Env = {};
    return a;
  });
  const std::string program = argv[3];
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
  auto s = m.Start(ctx, debug::StartRequest{.lang = "fake", .program = program, .cwd = "/", .root = "/"});
  cancel();
  if (!s) {
    std::printf("failed: %s\n", s.error().Message().c_str());
    return 1;
  }
  std::printf("started\n");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}
