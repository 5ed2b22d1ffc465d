// What a repository tells the runner about running one task of it in a
// world of its own: the recipe `.quorvel/world.yml` (the services to put on
// host ports, the variables of every process, the reset and install
// commands), the world's `docker compose` stack, the override file that puts
// the services on loopback ports of their own, the rule that picks those
// ports, and the install plan with the step that runs it.
//
//   auto recipe = worlds::ReadRecipe(worktree);            // missing file: empty recipe
//   if (!recipe) return Fail(recipe.error());               // ".quorvel/world.yml: ..."
//   auto ports = worlds::FreePorts(2, 15400);                // {15400, 15401} on a quiet machine
//   (void)worlds::WriteOverride(worktree, {{"db", 15400}}, recipe->Expose);
//   worlds::InstallPlan plan = worlds::PlanInstall(worktree, *recipe);
//   std::map<std::string, std::string> env = recipe->Env({{"db", 15400}});
//
// No function here keeps state between calls. Every command (docker, the
// recipe's reset commands, the install) is an argument vector run through
// the child-process layer, with the runner's environment stripped of its
// credentials, under the caller's context.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace qvl::worlds {

struct World;

// The world's worktree has no compose file, so it has no stack.
inline constexpr Sentinel ErrNoStack{"this project has no compose file, so its world has no stack"};
// Docker answered that it does not know the compose command.
inline constexpr Sentinel ErrComposeMissing{
    "docker compose is not available on this machine (the compose plugin lives in $HOME/.docker/cli-plugins)"};

// Where the recipe lies in a worktree, and the override file the runner
// writes beside it.
inline constexpr std::string_view kRecipePath = ".quorvel/world.yml";
inline constexpr std::string_view kOverridePath = ".quorvel/compose.override.yml";

// The first host port a world gets, and the last one ever tried.
inline constexpr int kFirstPort = 15400;
inline constexpr int kLastPort = 65534;

// The largest recipe read; a bigger file is refused rather than parsed.
inline constexpr size_t kMaxRecipeBytes = size_t{1} << 20;

// One command: the program, then its arguments (no shell).
using CommandLine = std::vector<std::string>;

// The recipe in memory. Every key of the file is optional.
struct Recipe {
  // Service name to the port it listens on inside its container.
  std::map<std::string, int64_t> Expose;
  // Variable name to its raw value (may hold `${port:NAME}`).
  std::map<std::string, std::string> EnvRaw;
  // Run after a reset rebuilt the stack (migrations, seed data).
  std::vector<CommandLine> Reset;
  // The install commands; with `InstallSet` they replace the detection by
  // lock files (an empty list: no install step at all).
  std::vector<CommandLine> Install;
  bool InstallSet = false;

  // The variables of a world whose services got `ports`: every `${port:S}`
  // of a service S in `ports` replaced by its host port; exactly the names
  // of `env`.
  [[nodiscard]] std::map<std::string, std::string> Env(const std::map<std::string, int64_t>& ports) const;
  // The names under `expose`, ascending.
  [[nodiscard]] std::vector<std::string> Services() const;
};

// Reads `<folder>/.quorvel/world.yml`. A missing file is an empty recipe;
// another read failure is the system's error; text that does not parse, or
// a value of the wrong kind, is ".quorvel/world.yml: " and what was wrong.
[[nodiscard]] Result<Recipe> ReadRecipe(const std::string& folder);
// Parses the recipe's text (what ReadRecipe does after reading the file).
[[nodiscard]] Result<Recipe> ParseRecipe(std::string_view text);

// The compose file of a worktree ("compose.yaml", "compose.yml",
// "docker-compose.yaml", "docker-compose.yml", the first that exists), as a
// name relative to the folder; "" when there is none.
[[nodiscard]] std::string FindCompose(const std::string& folder);

// `count` ports at or above `start` (below 1024: 15400) on which a TCP
// listener on 127.0.0.1 opens now, ascending; "no free ports left above %d"
// when 65534 is passed first.
[[nodiscard]] Result<std::vector<int64_t>> FreePorts(int count, int64_t start);

// The override file's text for these host ports and container ports: a
// service is mapped when both are set and not 0.
[[nodiscard]] std::string OverrideText(const std::map<std::string, int64_t>& ports,
                                       const std::map<std::string, int64_t>& expose);
// Writes the override file into `folder` (the `.quorvel` folder made 0700,
// the file 0600, replaced whole).
[[nodiscard]] Result<> WriteOverride(const std::string& folder, const std::map<std::string, int64_t>& ports,
                                     const std::map<std::string, int64_t>& expose);

// Runs one `docker compose` command in a folder: the combined output and
// the error.
using Runner = std::function<std::pair<std::string, std::optional<Error>>(
    const Context& ctx, const std::string& folder, const std::vector<std::string>& args)>;

// The default Runner: `docker compose <args>` with `docker` found on PATH,
// in `folder`, killed when `ctx` ends. Docker without the compose command
// gives ErrComposeMissing; another failure "docker compose <args>: <error>:
// <output>".
[[nodiscard]] std::pair<std::string, std::optional<Error>> execCompose(const Context& ctx, const std::string& folder,
                                                                      const std::vector<std::string>& args);

// The compose stack of worlds: one compose project per world.
struct Stack {
  Runner Run = execCompose;

  // `-p <project> -f <compose> -f .quorvel/compose.override.yml up -d` in the
  // world's worktree; ErrNoStack without a compose file.
  [[nodiscard]] Result<> Up(const Context& ctx, const World& w) const;
  // Down with its volumes, up again, then the recipe's reset commands with
  // the world's variables; the first failing step ends it.
  [[nodiscard]] Result<> Reset(const Context& ctx, const Recipe& recipe, const World& w) const;
};

// What the install step of a world runs.
struct InstallPlan {
  // For display: the tools joined by "+", or "recipe"; "" without steps.
  std::string Tool;
  std::vector<CommandLine> Steps;
  // Why there is nothing to run; "" when there are steps.
  std::string Reason;
};

// The plan for `folder`: the recipe's own commands, else one command per
// ecosystem from the lock files found.
[[nodiscard]] InstallPlan PlanInstall(const std::string& folder, const Recipe& recipe);

// Runs the plan's commands in order in `folder`, each program found by the
// tool finder, with the runner's environment and then `vars`; the first
// failure ends it ("<program> is not installed on this machine (or the
// runner cannot see it)", or "<command>: <error>: <tail of the output>").
[[nodiscard]] Result<> Install(const Context& ctx, const std::string& folder, const InstallPlan& plan,
                               const std::map<std::string, std::string>& vars);

// The runner's child environment with `vars` laid over it: an entry of a
// name that `vars` sets is dropped and `vars` follow in name order.
[[nodiscard]] std::vector<std::string> OverlayEnv(std::vector<std::string> env,
                                                  const std::map<std::string, std::string>& vars);

}  // namespace qvl::worlds
