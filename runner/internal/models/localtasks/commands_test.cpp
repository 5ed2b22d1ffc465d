#include "runner/internal/models/localtasks/commands.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/base/text.hpp"
#include "runner/internal/models/localtasks/tools.hpp"

namespace qvl::localtasks {
namespace {

TEST(Allowlist, ShowsItsEightForms) {
  EXPECT_EQ(AllowedCommands(),
            (std::vector<std::string>{"go test|build|vet ...", "npm test ...", "npm run test|build|lint|typecheck ...",
                                      "pnpm test|build|lint|typecheck ...", "pnpm run test|build|lint|typecheck ...",
                                      "pytest ...", "python -m pytest ...", "cargo test|build|check ..."}));
}

// One table: what runs (argument list and image) and what is refused (and
// why).
TEST(Allowlist, AcceptsPlainAllowlistedLinesOnly) {
  const std::string whitelist = "Allowed: " + base::Join(AllowedCommands(), "; ");
  struct Case {
    std::string line;
    std::string argv;   // joined with blanks; empty when refused
    std::string image;  // or the refusal
  };
  const std::string plain = "command must be a plain command line: no shell operators, quotes, globs or variables";
  const std::vector<Case> cases = {
      {"go test ./...", "go test ./...", "golang:1.26-alpine"},
      {"  go   vet  ./internal/  ", "go vet ./internal/", "golang:1.26-alpine"},
      {"go test -count=1 ./...", "go test -count=1 ./...", "golang:1.26-alpine"},
      {"go test -run=TestX ./a", "go test -run=TestX ./a", "golang:1.26-alpine"},
      {"npm test", "npm test", "node:22-alpine"},
      {"npm test -- --watch=false", "npm test -- --watch=false", "node:22-alpine"},
      {"npm run lint", "npm run lint", "node:22-alpine"},
      {"pnpm run lint", "corepack pnpm run lint", "node:22-alpine"},
      {"pnpm typecheck", "corepack pnpm typecheck", "node:22-alpine"},
      {"pytest tests/unit", "pytest tests/unit", "python:3.12-slim"},
      {"python -m pytest -q", "python -m pytest -q", "python:3.12-slim"},
      {"cargo check --all", "cargo check --all", "rust:1-slim"},
      {"", "", "command is required"},
      {"   ", "", "command is required"},
      {"go", "", "command \"go\" is not on the whitelist. " + whitelist},
      {"go mod tidy", "", "command \"go mod tidy\" is not on the whitelist. " + whitelist},
      {"npm install", "", "command \"npm install\" is not on the whitelist. " + whitelist},
      {"make test", "", "command \"make test\" is not on the whitelist. " + whitelist},
      {"npm run start", "", "command \"npm run start\" is not on the whitelist. " + whitelist},
      {"python script.py", "", "command \"python script.py\" is not on the whitelist. " + whitelist},
      {"sudo go test", "", "command \"sudo go test\" is not on the whitelist. " + whitelist},
      {"go test -exec=sudo ./...", "", "flag -exec is not allowed in run_command"},
      {"go test -toolexec /bin/x", "", "flag -toolexec is not allowed in run_command"},
      {"cargo test -p core", "", "flag -p is not allowed in run_command"},
      {"pytest -c other.ini", "", "flag -c is not allowed in run_command"},
      {"pytest --rootdir=/", "", "flag --rootdir is not allowed in run_command"},
      {"npm test --config=x", "", "flag --config is not allowed in run_command"},
      {"go test ./... | tee out", "", plain},
      {"go test $HOME", "", plain},
      {"go test \"./a b\"", "", plain},
      {"go test './a'", "", plain},
      {"go test ./...; rm -rf ~", "", plain},
      {"go test `id`", "", plain},
      {"go test ./*", "", plain},
      {"go test ./...\nrm x", "", plain},
      {"go test > out", "", plain},
      {"go test (x)", "", plain},
      {"go test \\x", "", plain},
      {std::string("go test \0x", 10), "", plain},
  };
  for (const Case& c : cases) {
    auto got = ParseCommand(c.line, DefaultImages());
    if (c.argv.empty()) {
      ASSERT_FALSE(got) << c.line;
      EXPECT_TRUE(IsToolError(got.error())) << c.line;
      EXPECT_EQ(got.error().Message(), c.image) << c.line;
    } else {
      ASSERT_TRUE(got) << c.line << ": " << got.error().Message();
      EXPECT_EQ(base::Join(got->argv, " "), c.argv) << c.line;
      EXPECT_EQ(got->image, c.image) << c.line;
    }
  }
}

TEST(Sandbox, TheContainerHasExactlyItsSettings) {
  auto cmd = ParseCommand("go test ./...", DefaultImages());
  ASSERT_TRUE(cmd);
  docker::RunSpec s = CommandSpec(*cmd, "/real/repo", "/tmp/qvl-local-ai-scratch-1", "/repo/sub", false, 42);
  EXPECT_EQ(s.Name, "qvl-local-ai-cmd-42");
  EXPECT_EQ(s.Network, "none");
  EXPECT_EQ(CommandSpec(*cmd, "/r", "/s", "/repo", true, 1).Network, "bridge");
  ASSERT_EQ(s.Mounts.size(), 2u);
  EXPECT_EQ(s.Mounts[0].HostPath, "/real/repo");
  EXPECT_EQ(s.Mounts[0].ContainerPath, "/repo");
  EXPECT_FALSE(s.Mounts[0].Writable);
  EXPECT_EQ(s.Mounts[1].ContainerPath, "/scratch");
  EXPECT_TRUE(s.Mounts[1].Writable);
  EXPECT_EQ(s.WorkingDir, "/repo/sub");
  EXPECT_EQ(s.MemoryBytes, 4294967296);
  EXPECT_EQ(s.NanoCPUs, 2000000000);
  EXPECT_EQ(s.Env.size(), 11u);
  EXPECT_EQ(s.Env.at("GOFLAGS"), "-buildvcs=false");
  // Nothing added on a guess.
  EXPECT_TRUE(s.Ports.empty());
  EXPECT_TRUE(s.Volumes.empty());
  EXPECT_TRUE(s.Restart.empty());
  EXPECT_FALSE(s.GPU);
  EXPECT_EQ(base::Marshal(docker::CreateBody(s)["HostConfig"]),
            R"({"Mounts":[{"Type":"bind","Source":"/real/repo","Target":"/repo","ReadOnly":true},)"
            R"({"Type":"bind","Source":"/tmp/qvl-local-ai-scratch-1","Target":"/scratch","ReadOnly":false}],)"
            R"("NetworkMode":"none","Memory":4294967296,"NanoCpus":2000000000})");
}

TEST(Sandbox, OutputKeepsItsTailAndTimesReadAsDurations) {
  const std::string out(20000, 'x');
  const std::string clipped = clipTail(out, 12288);
  EXPECT_EQ(clipped, "[7712 earlier bytes omitted]\n" + std::string(12288, 'x'));
  EXPECT_EQ(clipTail("short", 12288), "short");
  // The tail begins at a line's start: the end of a token cut at its head
  // is nothing the mask knows, nor a value whose name was cut off.
  const std::string line = "export API_TOKEN=ghp_abcdefghijklmnopqrstuvwxyz0123\n";
  const std::string after(12263, 'y');
  const std::string kept = clipTail(line + after, 12288);
  EXPECT_EQ(kept, fmt::format("[{} earlier bytes omitted]\n", line.size()) + after);
  const std::string one =
      clipTail("echo " + std::string(30, 'x') + " password=hunter2hunter2 " + std::string(100, 'z'), 115);
  EXPECT_EQ(one.find("hunter2"), std::string::npos) << one;
  EXPECT_TRUE(one.ends_with(std::string(100, 'z'))) << one;
  using namespace std::chrono;
  EXPECT_EQ(FormatTook(milliseconds(400)), "0s");
  EXPECT_EQ(FormatTook(milliseconds(41600)), "42s");
  EXPECT_EQ(FormatTook(seconds(125)), "2m5s");
  EXPECT_EQ(FormatTook(seconds(180)), "3m0s");
  EXPECT_EQ(FormatTook(hours(1)), "1h0m0s");
}

}  // namespace
}  // namespace qvl::localtasks
