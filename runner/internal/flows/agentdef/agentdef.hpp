// Agent definitions: a project names its agents in `.quorvel/agents`, one
// file `<name>.yaml` per agent holding its standing prompt and how it runs.
//
//   auto def = agentdef::Load(repo + "/.quorvel/agents", "reviewer");
//   if (!def) show(def.error().Message());   // "agent \"reviewer\" has no prompt (...)"
//   auto names = agentdef::List(repo + "/.quorvel/agents");  // sorted, unchecked
//
// Keys match exactly as written: `Prompt:` is an unknown key, not a prompt.
// Nothing is cached; every Load reads the file again.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::agentdef {

// One agent.
struct Def {
  std::string Name{};    // "name": always the file's stem once loaded
  std::string Prompt{};  // "prompt": the standing instruction; never blank once loaded
  std::string Model{};   // "model"
  std::vector<std::string> Tools{};  // "tools"
  bool ReadOnly = false;             // "readOnly"
  std::string Isolation{};           // "isolation": "worktree" (default) or "inplace"
  std::string Description{};         // "description"
  std::string Rail{};                // "rail": "auto" (default), "sdk", "subscription" or "byok"

  friend bool operator==(const Def&, const Def&) = default;
};

// The JSON form: "name" and "prompt" always, the rest left out when empty.
[[nodiscard]] base::Json ToJSON(const Def& d);

// Refuses a name that cannot name a file of the folder: "the agent name is
// empty", "the agent name %q is not a single file name".
[[nodiscard]] Result<> ValidName(std::string_view name);

// The checked definition `name` of folder `dir`, defaults filled in.
[[nodiscard]] Result<Def> Load(const std::string& dir, std::string_view name);

// Reads and checks the text of a definition file (what Load does after
// reading); `path` only names the file in messages.
[[nodiscard]] Result<Def> Parse(std::string_view name, const std::string& path, std::string_view text);

// The agent names of `dir` (files ending exactly ".yaml"), in byte order,
// neither opened nor checked; a missing folder lists nothing.
[[nodiscard]] Result<std::vector<std::string>> List(const std::string& dir);

}  // namespace qvl::agentdef
