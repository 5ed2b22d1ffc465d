// The state of Quorvel mode (the mod: the system's plugin for Claude Code)
// on this machine: which Claude Code is here, whether Claude Code lists the
// mod, where the mod's files are, whether the `qvl` on PATH can serve the
// mod's hooks, and where each session's record goes. `Lines` says it in a
// few lines, the second always the single next step.
//
//   auto st = mode::Read(mode::Live());
//   if (!st) std::cerr << "claude: " << mode::Explain(st.error()) << "\n";
//   else for (const auto& l : mode::Lines(*st)) std::cout << l << "\n";
//
// Every reach into the machine is one of the six live operations, so the
// runner and tests pass their own.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"

namespace qvl::journal {
struct Event;
}

namespace qvl::mode {

// The first Claude Code version that loads mods.
inline constexpr std::string_view kMinClaude = "2.1.287";
// The marker of a missing Claude Code.
inline constexpr Sentinel ErrNoClaude{"claude code is not on this machine"};
// The marker of missing mod files.
inline constexpr Sentinel ErrNoSource{"no .claude-plugin/marketplace.json on this machine"};
// The marker of a Claude Code too old to load mods.
inline constexpr Sentinel ErrOldClaude{"claude code is too old for mods"};

// How the sessions of the last 7 days used the doors.
struct Usage {
  int Sessions = 0;
  int Calls = 0;
  int DoorCalls = 0;
  int WithDoors = 0;
};

// Where each session's record goes: "local", "cloud" or "nowhere".
struct TraceHome {
  std::string Where{};
  // The sentence `Lines` prints for it.
  [[nodiscard]] std::string Sentence() const;
};

struct State {
  std::string ClaudeVersion{};
  bool IsOldClaude = false;
  bool IsInstalled = false;
  std::string ModVersion{};
  bool IsEnabled = false;
  std::string Source{};
  std::string SourceVersion{};
  // Which rung of the search found Source ("env", "program", "home",
  // "cwd"); never serialised. A source found only by walking up from the
  // working folder may come with a cloned repository.
  std::string SourceRung{};
  bool IsDoorAsked = false;
  std::string DoorPath{};
  bool IsDoorReady = false;
  mode::Usage Usage{};
  mode::TraceHome TraceHome{};
};

// The state as `qvl claude --format json` writes it (IsDoorAsked never).
[[nodiscard]] base::Json ToJSON(const State& s);

// The six live operations; the last three may be empty.
struct Ops {
  // Runs `claude` with `args`: its standard output, or the run's error.
  std::function<Result<std::string>(const std::vector<std::string>& args)> RunClaude;
  // The path of `claude` on PATH.
  std::function<Result<std::string>()> FindClaude;
  // The mod's marketplace folder; `rung` (never null) gets how it was found.
  std::function<Result<std::string>(std::string* rung)> Source;
  // The `qvl` on PATH and whether it answers the brief hook.
  std::function<std::pair<std::string, bool>()> DoorOnPath;
  std::function<mode::Usage()> DoorUse;
  std::function<mode::TraceHome()> TraceHome;
};

// The operations on this machine.
[[nodiscard]] Ops Live();

// The state through `ops`; ErrNoClaude when Claude Code cannot be run.
[[nodiscard]] Result<State> Read(const Ops& ops);
// The state line, the next step, and up to three more.
[[nodiscard]] std::vector<std::string> Lines(const State& s);
// Installs the mod from its source, or updates the one Claude Code has,
// through Claude Code's own plugin commands: the lines to show. Refuses a
// Claude Code older than kMinClaude (ErrOldClaude) and missing mod files
// (ErrNoSource); the errors of Read pass through.
[[nodiscard]] Result<std::vector<std::string>> Install(const Ops& ops);
// Uninstalls the mod when Claude Code has it: the lines to show.
[[nodiscard]] Result<std::vector<std::string>> Remove(const Ops& ops);
// The sentence for an error of Read, Install or Remove ("" for none).
[[nodiscard]] std::string Explain(const std::optional<Error>& err);

// The mod source for this user: QUORVEL_MODE_SOURCE, the running program's
// folder upward, ~/.quorvel/mode, the working folder upward. `rung` gets
// which of these found it ("env", "program", "home", "cwd").
[[nodiscard]] Result<std::string> DefaultSource(std::string* rung = nullptr);
// The same with every input given.
[[nodiscard]] Result<std::string> FindSource(std::string_view env_source, std::string_view program,
                                             std::string_view home, std::string_view cwd, std::string* rung);

// The first version-looking word of `text` ("v" and brackets stripped).
[[nodiscard]] std::string ParseVersion(std::string_view text);
[[nodiscard]] bool LooksLikeVersion(std::string_view text);
// Whether a is an older version than b (false unless both are versions).
[[nodiscard]] bool Older(std::string_view a, std::string_view b);

struct Plugin {
  std::string ID{};
  std::string Version{};
  bool Enabled = false;
};
// The row of `name` in `claude plugin list --json` output.
[[nodiscard]] std::optional<Plugin> FindPlugin(std::string_view text, std::string_view name);
// The version of the "quorvel" plugin of a marketplace folder; "".
[[nodiscard]] std::string MarketVersion(std::string_view folder);
// The same from a marketplace.json's text (at most 1 MiB; "" past it).
[[nodiscard]] std::string ParseMarketVersion(std::string_view text);

// "local" when the runner answers, else "cloud" with a cloud token, else
// "nowhere".
[[nodiscard]] TraceHome WhereTrace(bool runner_up, const std::function<std::string(std::string_view)>& env);
// Whether the local runner answered GET /healthz within 300 ms.
[[nodiscard]] bool RunnerAnswers();
// The door use of the mod's session events of the last 7 days.
[[nodiscard]] Usage CountUsage(const std::vector<journal::Event>& events, base::Time now);

}  // namespace qvl::mode
