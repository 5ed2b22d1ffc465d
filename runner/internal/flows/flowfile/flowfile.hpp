// Flow pairs: a flow kept on disk as two YAML files sharing one name, the
// contract `<name>.flow.yaml` (the flows engine's `Flow`) and the run file
// `<name>.run.yaml` (the lane table, one body per step, and where the
// editor draws each step).
//
//   flowfile::Pair pair{.Name = "triage", .Flow = flow, .Run = run};
//   if (auto issues = flowfile::Check(pair); !issues.empty()) ...  // laws
//   if (auto ok = flowfile::Save(dir, pair); !ok) ...               // both files
//   auto back = flowfile::Load(dir, "triage");                       // equal pair
//
// Files are written by our own YAML writer with a fixed key order, block
// style, two-space indentation, literal blocks for multi-line text and
// quotes on exactly the strings that would read back as another type.
// Reading is strict: unknown keys are refused at any depth.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/lane/lane.hpp"
#include "core/schema/schema.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::flowfile {

using base::Json;

// The pattern every flow name matches.
inline constexpr std::string_view kNamePattern = "^[a-z0-9][a-z0-9-]*$";

// Whether `name` matches kNamePattern.
[[nodiscard]] bool ValidName(std::string_view name);

// The step this body waits on, and how that step must have ended.
struct When {
  std::string Step{};  // JSON "step": another step of the flow
  std::string Is{};    // JSON "is": "ok" or "failed"

  friend bool operator==(const When&, const When&) = default;
};

// How one step runs. Every field but `Lane` is left out of files when empty.
struct Body {
  std::string Lane{};  // the id of an offer of the lane table; its kind is the text before the first "."
  std::string Run{};   // shell: the command line
  std::string Cwd{};   // shell: the working folder, absolute or under the run's folder
  std::string Agent{};  // agent: the name of an agent definition
  std::string Ask{};    // agent and human: what the step asks for
  std::vector<std::string> Paths{};  // repository paths the step will touch
  std::string Go{};     // navigate: where the guide leads
  std::string At{};     // navigate: what to click
  std::string Say{};    // navigate: what the guide says
  std::string Until{};  // navigate: "ack" or "click"
  std::optional<flowfile::When> When{};

  friend bool operator==(const Body&, const Body&) = default;
};

// Where the editor draws a step.
struct Spot {
  double X = 0;
  double Y = 0;

  friend bool operator==(const Spot&, const Spot&) = default;
};

// The run file.
struct RunFile {
  lane::Registry Lanes{};
  std::map<std::string, Body> Bodies{};
  std::map<std::string, Spot> Board{};  // left out of files when empty

  friend bool operator==(const RunFile&, const RunFile&) = default;
};

// One flow as a whole: the name both files share, the contract, the run file.
struct Pair {
  std::string Name{};
  schema::Flow Flow{};
  RunFile Run{};

  friend bool operator==(const Pair&, const Pair&) = default;
};

// JSON forms (keys "name", "flow", "run"; "lanes", "bodies", "board"; ...).
[[nodiscard]] Json ToJSON(const When& w);
[[nodiscard]] Json ToJSON(const Body& b);
[[nodiscard]] Json ToJSON(const Spot& s);
[[nodiscard]] Json ToJSON(const RunFile& r);
[[nodiscard]] Json ToJSON(const Pair& p);
// Strict readers of the same forms (the engine's document rules).
[[nodiscard]] Result<> FromJSON(const Json& v, When& out);
[[nodiscard]] Result<> FromJSON(const Json& v, Body& out);
[[nodiscard]] Result<> FromJSON(const Json& v, Spot& out);
[[nodiscard]] Result<> FromJSON(const Json& v, Pair& out);

// The YAML text of a JSON value with the files' key order and layout.
[[nodiscard]] std::string ToYAML(const Json& v);

// Checks `pair` and writes both files into `dir`, which must exist. Fails
// with "flow name %q must match ^[a-z0-9][a-z0-9-]*$" or "unlawful flow:
// <issues joined by "; ">" and writes nothing; when the run file cannot be
// written the contract is put back as it was (or removed when it was new).
[[nodiscard]] Result<> Save(const std::string& dir, const Pair& pair);

// Reads the pair `name` of `dir`. Failures: "contract: %w" (a missing
// contract included), "contract does not parse: %w", "run file: %w", and
// those of ParseRun. A missing run file gives an empty run file. A name
// that is not a flow name is refused before any file is read.
[[nodiscard]] Result<Pair> Load(const std::string& dir, std::string_view name);

// The names of the pairs of `dir` in the order of their contracts' file
// names; a missing folder lists nothing.
[[nodiscard]] Result<std::vector<std::string>> List(const std::string& dir);

// The same three beneath a working copy: the folder `rel` (".quorvel/flows")
// and every file in it are reached under `root` one component at a time, so
// a link that leads out of the working copy, at the folder or at a file,
// is refused (ErrOutsideRoot: "open \".quorvel/flows/x.flow.yaml\": path
// escapes from parent") and nothing outside is read or written. Links that
// stay inside are followed. SaveBeneath makes the folder (0755) and its
// parents; a file a link held is replaced whole, never written through.
[[nodiscard]] Result<> SaveBeneath(const std::string& root, std::string_view rel, const Pair& pair);
[[nodiscard]] Result<Pair> LoadBeneath(const std::string& root, std::string_view rel, std::string_view name);
[[nodiscard]] Result<std::vector<std::string>> ListBeneath(const std::string& root, std::string_view rel);

// Reads a run file: "run file does not parse: %w", or the lane table's own
// "lane table does not parse..." error.
[[nodiscard]] Result<RunFile> ParseRun(std::string_view data);

// The broken laws of a pair as sentences; empty when lawful.
[[nodiscard]] std::vector<std::string> Check(const Pair& pair);

}  // namespace qvl::flowfile
